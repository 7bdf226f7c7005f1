/* api.cpp - the registry functions (Reg*) of the POSIX platform layer, over the
 * SQLite store of this folder's modules.
 *
 * Every function follows the same order, so that a fault raised by bad caller
 * memory never unwinds out of SQLite or out of a held lock:
 *  1. caller data (path, value name, data bytes, the in sizes) is copied into
 *     this thread's own scratch memory;
 *  2. the handle is looked up (under the handle lock, which guards nothing but
 *     the handle table and is never held while caller memory is touched);
 *  3. the store work runs, on the copies only, and every statement is reset;
 *  4. the results are copied out to caller memory.
 * A fault in step 1 or 4 simply travels on to the fault barrier: nothing is held
 * then. Scratch memory is thread_local and reused, so nothing on the stack needs
 * a destructor when the barrier jumps out. */
#include "cache.h"
#include "connection.h"
#include "handles.h"
#include "name.h"
#include "path.h"
#include "record.h"
#include "seam.h"
#include "state.h"
#include "transaction.h"

#include <string.h>

#include <string>

#include "kosched_registry.h"

using namespace ksreg;

namespace {

const size_t kMaxValueName = 16383;
/* SQLite's own limit on one value's bytes. */
const DWORD kMaxValueBytes = 1000000000;
/* Scratch buffers that grew past this are given back at the next call. */
const size_t kScratchKeep = 1 << 20;

thread_local Scratch scratch;
/* The address of this thread's scratch memory: one load, where reaching scratch
 * itself goes through its initialisation check each time. */
thread_local Scratch *scratchAddress = nullptr;

inline Scratch &ThisScratch()
{
    return ThreadLocalAt(scratchAddress, []() -> Scratch & { return scratch; });
}

void TrimScratch(Scratch &s)
{
    if (s.data.capacity() > kScratchKeep)
        std::string().swap(s.data);
    if (s.query.capacity() > kScratchKeep) {
        std::string().swap(s.query);
        s.queryLength = 0;
    }
}

/* ---- store work (inside a transaction, on copies only) ---- */

/* The key the handle names must still be in this store. */
LONG CheckKey(const KeyRef &ref)
{
    if (ref.root)
        return ERROR_SUCCESS;
    ThreadState &state = State();
    if (!(ref.store == state.connection.store))
        return ERROR_KEY_DELETED;
    /* Keys found before stay found while nobody else wrote. */
    LONG checked = CheckCache();
    if (checked != ERROR_SUCCESS)
        return checked;
    if (IsKnownKey(state.connection, ref.id))
        return ERROR_SUCCESS;
    sqlite3_stmt *statement = Prepared(kKeyExists);
    sqlite3_bind_int64(statement, 1, ref.id);
    int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (rc == SQLITE_ROW) {
        NoteKnownKey(state.connection, ref.id);
        return ERROR_SUCCESS;
    }
    if (rc == SQLITE_DONE)
        return ERROR_KEY_DELETED;
    return StatementFailed(rc);
}

/* The values of the key the handle names, which must still be in this store. */
LONG ValuesOf(const KeyRef &ref, bool countSteps, CachedKey **out)
{
    if (!ref.root && !(ref.store == State().connection.store))
        return ERROR_KEY_DELETED;
    return KeyValues(ref.id, countSteps, out);
}

LONG OpenOrCreate(Op op, HKEY parent, LPCSTR path, PHKEY out)
{
    LONG status;
    if (SeamFires(op, &status)) {
        if (out != NULL)
            *out = NULL;
        return status;
    }
    if (out == NULL)
        return ERROR_INVALID_PARAMETER;
    *out = NULL;
    Scratch &s = ThisScratch();
    TrimScratch(s);
    status = CopyPath(path, s);
    if (status != ERROR_SUCCESS)
        return status;

    KeyRef ref;
    status = LookupKey(parent, &ref);
    if (status != ERROR_SUCCESS)
        return status;
    bool create = op == kOpCreate;
    sqlite3_int64 id = 0;
    StoreId store;
    status = BeginOperation(create);
    if (status == ERROR_SUCCESS)
        status = CheckKey(ref);
    if (status == ERROR_SUCCESS) {
        status = Walk(s, ref.id, create, &id);
        store = State().connection.store;
    }
    status = EndOperation(status);
    if (status != ERROR_SUCCESS)
        return status;
    HKEY key = NewHandle(id, store);
    if (key == NULL)
        return ERROR_NOT_ENOUGH_MEMORY;
    *out = key;
    return ERROR_SUCCESS;
}

/* Copies the fold of a value name to look up into s.query (NULL is the
 * unnamed value, "") and its hash, in one pass over the caller's string. */
void CopyQueryName(LPCSTR name, size_t length, Scratch &s)
{
    if (s.query.size() < length)
        s.query.resize(length < 64 ? 64 : length);
    s.queryLength = length;
    s.foldHash = FoldAndHash(name, length, s.query.data());
}

/* The position of the value named name (length bytes) in values, or -1, in
 * *at: the name's fold and hash are made in s.query first. */
LONG FindQueriedValue(CachedKey &values, LPCSTR name, size_t length, Scratch &s, long *at)
{
    try {
        CopyQueryName(name, length, s);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *at = FindValue(values, s.query.data(), s.queryLength, s.foldHash);
    return ERROR_SUCCESS;
}

/* Copies the fold of a value name (NULL is the unnamed value, "") and its
 * hash, in one pass over the caller's string; with keepName the name too. */
void CopyValueName(LPCSTR name, Scratch &s, bool keepName = false)
{
    size_t length = name == NULL ? 0 : strlen(name);
    s.fold.resize(length);
    s.foldHash = FoldAndHash(name, length, s.fold.data());
    if (keepName)
        s.name.assign(length ? name : "", length);
}

} // namespace

extern "C" {

KOSCHED_API LONG RegOpenKeyA(HKEY parent, LPCSTR path, PHKEY out)
{
    return OpenOrCreate(kOpOpen, parent, path, out);
}

KOSCHED_API LONG RegCreateKeyA(HKEY parent, LPCSTR path, PHKEY out)
{
    return OpenOrCreate(kOpCreate, parent, path, out);
}

KOSCHED_API LONG RegCloseKey(HKEY key)
{
    if (key == HKEY_LOCAL_MACHINE)
        return ERROR_SUCCESS;
    if (key == NULL)
        return ERROR_INVALID_HANDLE;
    return CloseHandle(key);
}

KOSCHED_API LONG RegDeleteKeyA(HKEY parent, LPCSTR path)
{
    LONG status;
    if (SeamFires(kOpDeleteKey, &status))
        return status;
    Scratch &s = ThisScratch();
    TrimScratch(s);
    status = CopyPath(path, s);
    if (status != ERROR_SUCCESS)
        return status;
    KeyRef ref;
    status = LookupKey(parent, &ref);
    if (status != ERROR_SUCCESS)
        return status;

    sqlite3_int64 id = 0;
    status = BeginOperation(true);
    if (status == ERROR_SUCCESS)
        status = CheckKey(ref);
    if (status == ERROR_SUCCESS)
        status = Walk(s, ref.id, false, &id);
    if (status == ERROR_SUCCESS && id == kRootId)
        status = ERROR_ACCESS_DENIED;
    if (status == ERROR_SUCCESS) {
        /* Values changed in memory are written first (a key outside the subtree
         * keeps them), then the subtree goes with its values in one statement. */
        ForgetKnownKeys(State().connection);
        status = StoreChangedKeys();
        if (status == ERROR_SUCCESS) {
            sqlite3_stmt *statement = Prepared(kSubtreeDeleteKeys);
            sqlite3_bind_int64(statement, 1, id);
            int rc = sqlite3_step(statement);
            sqlite3_reset(statement);
            if (rc != SQLITE_DONE)
                status = StatementFailed(rc);
            else
                DropValueCache(State().connection); /* nothing in it is changed */
        }
        /* A failed write leaves the changed keys in memory, for the commit. */
    }
    return EndOperation(status);
}

KOSCHED_API LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData)
{
    LONG status;
    if (SeamFires(kOpQuery, &status))
        return status;
    if (reserved != NULL || (data != NULL && cbData == NULL))
        return ERROR_INVALID_PARAMETER;
    Scratch &s = ThisScratch();
    TrimScratch(s);
    /* The name is read whole here, before the store is touched (a name that
     * cannot be read faults now); it is folded only when the value after the
     * one found last is not the one asked for. */
    size_t nameLength = name == NULL ? 0 : strlen(name);
    DWORD offered = cbData != NULL ? *cbData : 0;
    KeyRef ref;
    status = LookupKey(key, &ref);
    if (status != ERROR_SUCCESS)
        return status;

    DWORD storedType = 0;
    DWORD size = 0;
    bool copied = false;
    const char *bytes = nullptr; /* what is copied out */
    CachedKey *values = nullptr;
    status = BeginOperation(false);
    if (status == ERROR_SUCCESS)
        status = ValuesOf(ref, false, &values);
    if (status == ERROR_SUCCESS) {
        long at = NextValueNamed(*values, name, nameLength);
        if (at < 0)
            status = FindQueriedValue(*values, name, nameLength, s, &at);
        if (status == ERROR_SUCCESS && at < 0)
            status = ERROR_FILE_NOT_FOUND;
        if (status == ERROR_SUCCESS) {
            const RecordValue &value = ValueAt(*values, (size_t)at);
            storedType = value.type;
            size = (DWORD)value.data.size();
            /* Inside a call or a group the transaction, and so the key's values
             * in memory, outlast this operation: the caller's buffer is filled
             * from them. A standalone operation ends its transaction first, so
             * the bytes go through scratch memory. */
            ThreadState &state = State();
            if (data != NULL && size <= offered && (state.callDepth > 0 || state.grouped)) {
                bytes = value.data.data();
                copied = true;
            } else if (data != NULL && size <= offered) {
                try {
                    s.data.assign(value.data);
                    bytes = s.data.data();
                    copied = true;
                } catch (...) {
                    status = ERROR_NOT_ENOUGH_MEMORY;
                }
            }
        }
    }
    status = EndOperation(status);
    if (status != ERROR_SUCCESS)
        return status;

    if (data != NULL && !copied)
        status = ERROR_MORE_DATA;
    else if (data != NULL)
        memcpy(data, bytes, size);
    if (type != NULL)
        *type = storedType;
    if (cbData != NULL)
        *cbData = size;
    return status;
}

KOSCHED_API LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE *data, DWORD cbData)
{
    LONG status;
    (void)reserved;
    if (SeamFires(kOpSet, &status))
        return status;
    if (data == NULL && cbData != 0)
        return ERROR_INVALID_PARAMETER;
    if (cbData > kMaxValueBytes)
        return ERROR_NOT_ENOUGH_MEMORY;
    Scratch &s = ThisScratch();
    TrimScratch(s);
    CopyValueName(name, s, true);
    if (s.name.size() > kMaxValueName)
        return ERROR_INVALID_PARAMETER;
    try {
        s.data.resize(cbData);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (cbData != 0)
        memcpy(s.data.data(), data, cbData);
    KeyRef ref;
    status = LookupKey(key, &ref);
    if (status != ERROR_SUCCESS)
        return status;

    /* The write goes to the key's values in memory; the key's record is written
     * when the transaction commits (at once for a call outside any exported
     * call). */
    CachedKey *values = nullptr;
    status = BeginOperation(true);
    if (status == ERROR_SUCCESS)
        status = ValuesOf(ref, false, &values);
    if (status == ERROR_SUCCESS)
        status = SetValue(*values, s.name, s.fold, type, s.data);
    return EndOperation(status);
}

KOSCHED_API LONG RegDeleteValueA(HKEY key, LPCSTR name)
{
    LONG status;
    if (SeamFires(kOpDeleteValue, &status))
        return status;
    Scratch &s = ThisScratch();
    TrimScratch(s);
    CopyValueName(name, s);
    KeyRef ref;
    status = LookupKey(key, &ref);
    if (status != ERROR_SUCCESS)
        return status;

    CachedKey *values = nullptr;
    status = BeginOperation(true);
    if (status == ERROR_SUCCESS)
        status = ValuesOf(ref, false, &values);
    if (status == ERROR_SUCCESS) {
        long at = FindValue(*values, s.fold, s.foldHash);
        if (at < 0)
            status = ERROR_FILE_NOT_FOUND;
        else
            RemoveValue(*values, (size_t)at);
    }
    return EndOperation(status);
}

/* Keeps the rows after the first that statement (kChildAfter) brings, the
 * subkeys of parent the next steps answer; the first row, answered now, is
 * row 0 (its folded name in s.fold). Returns the statement's last result
 * (SQLITE_ROW or SQLITE_DONE as for one row, or its failure). */
static int ReadStepsAhead(sqlite3_stmt *statement, sqlite3_int64 parent, const Scratch &s)
{
    ValueCache &cache = State().connection.cache;
    cache.aheadParent = 0;
    size_t count = 1;
    int rc = SQLITE_ROW;
    try {
        cache.ahead[0].uname.assign(s.fold);
        while (count < ValueCache::kStepsAhead && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
            ValueCache::AheadChild &child = cache.ahead[count];
            const unsigned char *text = sqlite3_column_text(statement, 0);
            child.name.assign(reinterpret_cast<const char *>(text), (size_t)sqlite3_column_bytes(statement, 0));
            text = sqlite3_column_text(statement, 1);
            child.uname.assign(reinterpret_cast<const char *>(text), (size_t)sqlite3_column_bytes(statement, 1));
            child.id = sqlite3_column_int64(statement, 2);
            const void *record = sqlite3_column_blob(statement, 3);
            child.record.assign(static_cast<const char *>(record ? record : ""),
                                record ? (size_t)sqlite3_column_bytes(statement, 3) : 0);
            count++;
        }
    } catch (...) {
        return SQLITE_ROW; /* nothing kept: the next step reads again */
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return rc;
    cache.aheadParent = parent;
    cache.aheadCount = count;
    cache.aheadNext = 1;
    return SQLITE_ROW;
}

/* Each handle (and, for HKEY_LOCAL_MACHINE, each thread) remembers the last
 * index it answered and the name there; the next index is the first name after
 * it (one index seek), so enumerating n subkeys costs O(n). Any other index
 * counts from the start. */
KOSCHED_API LONG RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD cchName)
{
    LONG status;
    if (SeamFires(kOpEnumKey, &status))
        return status;
    if (name == NULL)
        return ERROR_INVALID_PARAMETER;
    Scratch &s = ThisScratch();
    TrimScratch(s);
    KeyRef ref;
    status = LookupKey(key, &ref);
    if (status != ERROR_SUCCESS)
        return status;
    Statement which = kChildAt;
    bool found = false;
    status = BeginOperation(false);
    if (status == ERROR_SUCCESS)
        status = CheckKey(ref);
    ValueCache &cache = State().connection.cache;
    CursorMatch match = kCursorNone;
    if (status == ERROR_SUCCESS) {
        match = MatchKeyCursor(key, ref.root, index, &s.cursor);
        if (match == kCursorNext)
            which = kChildAfter;
        else if (match == kCursorSame)
            which = kChildFrom;
    }
    /* The step after the name a step before answered, from what that step
     * read ahead. */
    bool answered = false;
    if (status == ERROR_SUCCESS && which == kChildAfter && cache.aheadParent == ref.id && cache.aheadNext > 0 &&
        cache.aheadNext <= cache.aheadCount && cache.ahead[cache.aheadNext - 1].uname == s.cursor) {
        answered = true;
        if (cache.aheadNext == cache.aheadCount && cache.aheadCount < ValueCache::kStepsAhead) {
            status = ERROR_NO_MORE_ITEMS; /* the rows read ahead were the last */
        } else if (cache.aheadNext == cache.aheadCount) {
            answered = false; /* read further */
        } else {
            const ValueCache::AheadChild &child = cache.ahead[cache.aheadNext++];
            found = true;
            s.outName.assign(child.name);
            s.fold.assign(child.uname);
            NoteEnumeratedChild(ref.id, s.fold, child.id);
            PrefetchValues(child.id, child.record.data(), child.record.size());
        }
    }
    if (status == ERROR_SUCCESS && !answered) {
        sqlite3_stmt *statement = Prepared(which);
        sqlite3_bind_int64(statement, 1, ref.id);
        if (which == kChildAt)
            sqlite3_bind_int64(statement, 2, index);
        else
            BindText(statement, 2, s.cursor.data(), s.cursor.size());
        int rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            found = true;
            const unsigned char *text = sqlite3_column_text(statement, 0);
            s.outName.assign(reinterpret_cast<const char *>(text), (size_t)sqlite3_column_bytes(statement, 0));
            text = sqlite3_column_text(statement, 1);
            s.fold.assign(reinterpret_cast<const char *>(text), (size_t)sqlite3_column_bytes(statement, 1));
            /* The subkey found is mostly opened and read next: its values come
             * with the step. */
            sqlite3_int64 child = sqlite3_column_int64(statement, 2);
            NoteEnumeratedChild(ref.id, s.fold, child);
            PrefetchValues(child, sqlite3_column_blob(statement, 3), (size_t)sqlite3_column_bytes(statement, 3));
            if (which == kChildAfter)
                rc = ReadStepsAhead(statement, ref.id, s);
        }
        CountEnumerationSteps(statement);
        sqlite3_reset(statement);
        if (rc == SQLITE_DONE)
            status = ERROR_NO_MORE_ITEMS;
        else if (rc != SQLITE_ROW)
            status = StatementFailed(rc);
    }
    if (found || status == ERROR_NO_MORE_ITEMS)
        NoteKeyCursor(key, ref.root, found, index, s.fold);
    status = EndOperation(status);
    if (status != ERROR_SUCCESS)
        return status;
    if (s.outName.size() + 1 > cchName)
        return ERROR_MORE_DATA;
    memcpy(name, s.outName.c_str(), s.outName.size() + 1);
    return ERROR_SUCCESS;
}

/* Values enumerate in creation order, by position in the key's record (which a
 * transaction reads once; later steps are answered from memory while nobody
 * writes to the store). */
KOSCHED_API LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD reserved, LPDWORD type,
                               LPBYTE data, LPDWORD cbData)
{
    LONG status;
    if (SeamFires(kOpEnumValue, &status))
        return status;
    if (name == NULL || cchName == NULL || reserved != NULL || (data != NULL && cbData == NULL))
        return ERROR_INVALID_PARAMETER;
    Scratch &s = ThisScratch();
    TrimScratch(s);
    DWORD nameRoom = *cchName;
    DWORD offered = cbData != NULL ? *cbData : 0;
    KeyRef ref;
    status = LookupKey(key, &ref);
    if (status != ERROR_SUCCESS)
        return status;
    bool copied = false;
    DWORD storedType = 0, size = 0;
    CachedKey *values = nullptr;
    status = BeginOperation(false);
    if (status == ERROR_SUCCESS)
        status = ValuesOf(ref, true, &values);
    if (status == ERROR_SUCCESS) {
        if (index >= ValueCount(*values)) {
            status = ERROR_NO_MORE_ITEMS;
        } else {
            const RecordValue &value = ValueAt(*values, index);
            try {
                s.outName.assign(value.name);
                storedType = value.type;
                size = (DWORD)value.data.size();
                if (data != NULL && size <= offered) {
                    s.data.assign(value.data);
                    copied = true;
                }
            } catch (...) {
                status = ERROR_NOT_ENOUGH_MEMORY;
            }
        }
    }
    status = EndOperation(status);
    if (status != ERROR_SUCCESS)
        return status;
    /* A name that does not fit: ERROR_MORE_DATA and nothing written. */
    if (s.outName.size() + 1 > nameRoom)
        return ERROR_MORE_DATA;
    memcpy(name, s.outName.c_str(), s.outName.size() + 1);
    *cchName = (DWORD)s.outName.size();
    if (type != NULL)
        *type = storedType;
    if (data != NULL && !copied)
        status = ERROR_MORE_DATA;
    else if (data != NULL)
        memcpy(data, s.data.data(), size);
    if (cbData != NULL)
        *cbData = size;
    return status;
}

} // extern "C"
