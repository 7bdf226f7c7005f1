/* path.cpp - a caller's key path: copied and split into its components, then
 * followed through the store from a key, the missing keys made on request. */
#include "cache.h"
#include "connection.h"
#include "path.h"
#include "state.h"
#include "transaction.h"

#include <string.h>

#include <string>

namespace ksreg {

namespace {

const size_t kMaxKeyName = 255;

/* Copies a zero-terminated caller string; a fault while reading it travels on. */
void CopyString(LPCSTR source, std::string &target)
{
    target.assign(source, strlen(source));
}

void FoldInto(const char *text, size_t length, std::string &target)
{
    target.resize(length);
    char *out = target.data();
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        out[i] = (char)(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
    }
}

int RunControl(Statement which)
{
    sqlite3_stmt *statement = Prepared(which);
    int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

/* Ends a savepoint around one operation's writes: kept, or undone. */
void EndSavepoint(bool keep)
{
    ThreadState &state = State();
    if (!state.transaction || sqlite3_get_autocommit(state.connection.db))
        return;
    if (!keep)
        RunControl(kRollbackTo);
    RunControl(kRelease);
}

} // namespace

/* Copies and splits a caller path: a leading backslash is ERROR_BAD_PATHNAME,
 * empty components (a trailing backslash, doubled ones) are skipped, a name over
 * 255 characters is ERROR_INVALID_PARAMETER. NULL or "" give no components. */
LONG CopyPath(LPCSTR path, Scratch &s)
{
    s.parts.clear();
    s.path.clear();
    if (path == NULL)
        return ERROR_SUCCESS;
    CopyString(path, s.path);
    if (!s.path.empty() && s.path[0] == '\\')
        return ERROR_BAD_PATHNAME;
    size_t start = 0;
    while (start <= s.path.size()) {
        size_t end = s.path.find('\\', start);
        if (end == std::string::npos)
            end = s.path.size();
        if (end > start) {
            if (end - start > kMaxKeyName)
                return ERROR_INVALID_PARAMETER;
            s.parts.push_back(Part{start, end - start});
        }
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

/* Follows the path's components from key `from`; with create, makes the
 * missing ones (inside a savepoint, so that a failure leaves none behind). */
LONG Walk(Scratch &s, sqlite3_int64 from, bool create, sqlite3_int64 *result)
{
    sqlite3_int64 id = from;
    bool savepoint = false;
    LONG status = s.parts.empty() ? ERROR_SUCCESS : CheckCache();
    if (status != ERROR_SUCCESS)
        return status;
    for (const Part &part : s.parts) {
        const char *name = s.path.data() + part.offset;
        FoldInto(name, part.length, s.fold);
        /* A key found before (in this transaction, or in an earlier one while
         * nobody else wrote) is not looked up again. */
        sqlite3_int64 known = 0;
        if (FindChild(id, s.fold, &known)) {
            id = known;
            continue;
        }
        /* Below the key a step answered, one statement lists its few subkeys
         * (an enumerated key is mostly read with its subkeys). */
        ListedChild listed = FindListedChild(id, s.fold, &known);
        if (listed == kNotListed && !create && id == State().connection.cache.enumChild) {
            status = ListChildren(id);
            if (status != ERROR_SUCCESS)
                break;
            listed = FindListedChild(id, s.fold, &known);
        }
        if (listed == kListedFound) {
            id = known;
            continue;
        }
        if (listed == kListedAbsent && !create) {
            status = ERROR_FILE_NOT_FOUND;
            break;
        }
        /* The key made last has no subkeys to look up. */
        bool none = create && id == State().connection.cache.madeLast;
        sqlite3_stmt *find = Prepared(kChildFind);
        int rc = SQLITE_DONE;
        if (!none) {
            sqlite3_bind_int64(find, 1, id);
            BindText(find, 2, s.fold.data(), s.fold.size());
            rc = sqlite3_step(find);
        }
        if (rc == SQLITE_ROW) {
            known = sqlite3_column_int64(find, 0);
            /* The key a walk ends at is mostly read next: its values come with
             * the look-up. */
            if (&part == &s.parts.back())
                PrefetchValues(known, sqlite3_column_blob(find, 1), (size_t)sqlite3_column_bytes(find, 1));
        }
        sqlite3_reset(find);
        if (rc == SQLITE_ROW) {
            NoteChild(id, s.fold, known);
            id = known;
            continue;
        }
        if (rc != SQLITE_DONE) {
            status = StatementFailed(rc);
            break;
        }
        if (!create) {
            status = ERROR_FILE_NOT_FOUND;
            break;
        }
        /* A walk that makes more than its last key makes them inside a
         * savepoint; the last one alone is one statement, which fails whole. */
        if (!savepoint && &part != &s.parts.back()) {
            rc = RunControl(kSavepoint);
            if (rc != SQLITE_OK) {
                status = StatementFailed(rc);
                break;
            }
            savepoint = true;
        }
        sqlite3_stmt *insert = Prepared(kChildInsert);
        sqlite3_bind_int64(insert, 1, id);
        BindText(insert, 2, name, part.length);
        BindText(insert, 3, s.fold.data(), s.fold.size());
        rc = sqlite3_step(insert);
        sqlite3_reset(insert);
        if (rc != SQLITE_DONE) {
            status = StatementFailed(rc);
            break;
        }
        sqlite3_int64 made = sqlite3_last_insert_rowid(State().connection.db);
        State().connection.cache.madeLast = made;
        ForgetListed(id);
        NoteChild(id, s.fold, made);
        if (&part == &s.parts.back())
            NoteMadeKey(State().connection, made);
        id = made;
    }
    if (savepoint) {
        /* Keys made by a walk that failed are undone: so is what was noted. */
        if (status != ERROR_SUCCESS)
            ForgetChildren();
        EndSavepoint(status == ERROR_SUCCESS);
    }
    /* The key the walk ended at exists in this state: a handle of it is not
     * looked up again while nobody else writes. */
    if (status == ERROR_SUCCESS && !s.parts.empty() && !IsKnownKey(State().connection, id))
        NoteKnownKey(State().connection, id);
    if (status == ERROR_SUCCESS)
        *result = id;
    return status;
}

} // namespace ksreg
