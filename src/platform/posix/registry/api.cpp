/* registry.cpp - the registry functions of the POSIX platform layer, over the
 * SQLite store of registry_store.cpp, and the registry test seams.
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
#include "internal.h"

#include <sched.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "kosched_registry.h"
#include "platform/seams.h"

using namespace ksreg;

/* A key handle: the key's id in one store file, and the enumeration cursors. */
struct KsKey {
    sqlite3_int64 id = 0;
    StoreId store;
    bool keyCursor = false; /* RegEnumKeyA answered keyIndex with keyUname */
    DWORD keyIndex = 0;
    std::string keyUname;
};

namespace {

const sqlite3_int64 kRootId = 1;
const size_t kMaxKeyName = 255;
const size_t kMaxValueName = 16383;
/* SQLite's own limit on one value's bytes. */
const DWORD kMaxValueBytes = 1000000000;
/* Scratch buffers that grew past this are given back at the next call. */
const size_t kScratchKeep = 1 << 20;

struct Part {
    size_t offset;
    size_t length;
};

struct Scratch {
    std::string path; /* the caller's path */
    std::vector<Part> parts; /* its non-empty components */
    std::string fold; /* a name folded to upper case */
    uint32_t foldHash = 0; /* NameHash of a value name's fold */
    std::string name; /* the caller's value name */
    std::string data; /* value bytes in or out */
    std::string outName; /* a name to hand out */
    std::string cursor; /* a copy of a handle's key cursor */
};

thread_local Scratch scratch;

/* The live handles. Never destroyed, so that handles left open at exit are
 * neither a crash nor a leak. */
/* Guards the handle table only, for a few instructions at a time: a lock of
 * one atomic flag, which costs a tenth of a mutex when nobody else holds it (it
 * is taken once or twice by every registry operation). A thread that finds it
 * held yields until it is free. */
class HandleLock {
public:
    void lock()
    {
        while (held_.exchange(true, std::memory_order_acquire))
            while (held_.load(std::memory_order_relaxed))
                sched_yield();
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};
HandleLock handleLock;
std::unordered_set<KsKey *> *handles = new std::unordered_set<KsKey *>;

struct KeyRef {
    sqlite3_int64 id = 0;
    bool root = false;
    StoreId store;
};

/* ---- seams ---- */

enum Op {
    kOpOpen,
    kOpCreate,
    kOpDeleteKey,
    kOpQuery,
    kOpSet,
    kOpDeleteValue,
    kOpEnumKey,
    kOpEnumValue,
    kOpCommit,
    kOpCount
};

const char *const kOpNames[kOpCount] = {
    "RegOpenKeyA",    "RegCreateKeyA",   "RegDeleteKeyA", "RegQueryValueExA",
    "RegSetValueExA", "RegDeleteValueA", "RegEnumKeyA",   "RegEnumValueA",
    "Commit", /* the commit that ends a transaction */
};

struct Plan {
    bool active = false;
    bool firing = false; /* failing every call now */
    LONG status = 0;
    long countdown = 0;
    bool repeat = false;
};

std::mutex seamLock;
Plan plans[kOpCount];
std::atomic<bool> anyPlan{false}; /* written under seamLock */

/* Whether this call of op is planned to fail, and with which status. */
bool SeamFires(Op op, LONG *status)
{
    if (!anyPlan.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> hold(seamLock);
    Plan &plan = plans[op];
    if (!plan.active)
        return false;
    if (!plan.firing && --plan.countdown > 0)
        return false;
    *status = plan.status;
    if (plan.repeat)
        plan.firing = true;
    else
        plan = Plan{};
    return true;
}

/* ---- caller data ---- */

void TrimScratch(Scratch &s)
{
    if (s.data.capacity() > kScratchKeep)
        std::string().swap(s.data);
}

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

/* ---- handles ---- */

LONG LookupKey(HKEY key, KeyRef *ref)
{
    if (key == HKEY_LOCAL_MACHINE) {
        ref->id = kRootId;
        ref->root = true;
        return ERROR_SUCCESS;
    }
    if (key == NULL)
        return ERROR_INVALID_HANDLE;
    std::lock_guard<HandleLock> hold(handleLock);
    if (handles->find(key) == handles->end())
        return ERROR_INVALID_HANDLE;
    ref->id = key->id;
    ref->store = key->store;
    return ERROR_SUCCESS;
}

/* The cursors of the root: one set per thread, for the store they were taken
 * in. */
thread_local KsKey rootCursors;

/* The object that holds the enumeration cursors of key (the handle, or this
 * thread's root cursors), or NULL when the handle is gone. Called with
 * handleLock held, inside the operation's transaction. */
KsKey *CursorsOf(HKEY key, bool root)
{
    if (root) {
        StoreId store = State().connection.store;
        if (!(rootCursors.store == store)) {
            rootCursors = KsKey{};
            rootCursors.store = store;
        }
        return &rootCursors;
    }
    return handles->find(key) != handles->end() ? key : nullptr;
}

HKEY NewHandle(sqlite3_int64 id, StoreId store)
{
    KsKey *key = new (std::nothrow) KsKey;
    if (key == nullptr)
        return NULL;
    key->id = id;
    key->store = store;
    try {
        std::lock_guard<HandleLock> hold(handleLock);
        handles->insert(key);
    } catch (...) {
        delete key;
        return NULL;
    }
    return key;
}

/* ---- store work (inside a transaction, on copies only) ---- */

void BindText(sqlite3_stmt *statement, int index, const char *text, size_t length)
{
    sqlite3_bind_text(statement, index, length ? text : "", (int)length, SQLITE_STATIC);
}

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
        sqlite3_stmt *find = Prepared(kChildFind);
        sqlite3_bind_int64(find, 1, id);
        BindText(find, 2, s.fold.data(), s.fold.size());
        int rc = sqlite3_step(find);
        if (rc == SQLITE_ROW)
            known = sqlite3_column_int64(find, 0);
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
        if (!savepoint) {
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
        NoteChild(id, s.fold, made);
        id = made;
    }
    if (savepoint) {
        /* Keys made by a walk that failed are undone: so is what was noted. */
        if (status != ERROR_SUCCESS)
            ForgetChildren();
        EndSavepoint(status == ERROR_SUCCESS);
    }
    if (status == ERROR_SUCCESS)
        *result = id;
    return status;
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
    Scratch &s = scratch;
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
    {
        std::lock_guard<HandleLock> hold(handleLock);
        if (handles->erase(key) == 0)
            return ERROR_INVALID_HANDLE;
    }
    delete key;
    return ERROR_SUCCESS;
}

KOSCHED_API LONG RegDeleteKeyA(HKEY parent, LPCSTR path)
{
    LONG status;
    if (SeamFires(kOpDeleteKey, &status))
        return status;
    Scratch &s = scratch;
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

KOSCHED_API LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                  LPDWORD cbData)
{
    LONG status;
    if (SeamFires(kOpQuery, &status))
        return status;
    if (reserved != NULL || (data != NULL && cbData == NULL))
        return ERROR_INVALID_PARAMETER;
    Scratch &s = scratch;
    TrimScratch(s);
    CopyValueName(name, s);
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
        long at = FindValue(*values, s.fold, s.foldHash);
        if (at < 0) {
            status = ERROR_FILE_NOT_FOUND;
        } else {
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

KOSCHED_API LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE *data,
                                DWORD cbData)
{
    LONG status;
    (void)reserved;
    if (SeamFires(kOpSet, &status))
        return status;
    if (data == NULL && cbData != 0)
        return ERROR_INVALID_PARAMETER;
    if (cbData > kMaxValueBytes)
        return ERROR_NOT_ENOUGH_MEMORY;
    Scratch &s = scratch;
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
    Scratch &s = scratch;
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
    Scratch &s = scratch;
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
    if (status == ERROR_SUCCESS) {
        {
            std::lock_guard<HandleLock> hold(handleLock);
            KsKey *cursors = CursorsOf(key, ref.root);
            if (cursors != nullptr && cursors->keyCursor) {
                if (index == cursors->keyIndex + 1 && cursors->keyIndex != 0xFFFFFFFFu)
                    which = kChildAfter;
                else if (index == cursors->keyIndex)
                    which = kChildFrom;
                if (which != kChildAt)
                    s.cursor = cursors->keyUname;
            }
        }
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
        }
        State().enumSteps += (unsigned long long)sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 1);
        sqlite3_reset(statement);
        if (rc == SQLITE_DONE)
            status = ERROR_NO_MORE_ITEMS;
        else if (rc != SQLITE_ROW)
            status = StatementFailed(rc);
    }
    if (found || status == ERROR_NO_MORE_ITEMS) {
        std::lock_guard<HandleLock> hold(handleLock);
        KsKey *cursors = CursorsOf(key, ref.root);
        if (cursors != nullptr) {
            cursors->keyCursor = found;
            if (found) {
                cursors->keyIndex = index;
                cursors->keyUname = s.fold;
            }
        }
    }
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
    Scratch &s = scratch;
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

bool ksreg::CommitSeamFires(LONG *status)
{
    return SeamFires(kOpCommit, status);
}

void SeamFailRegistry(const char *op, LONG status, long nth, int repeat)
{
    std::lock_guard<std::mutex> hold(seamLock);
    if (op == NULL) {
        for (Plan &plan : plans)
            plan = Plan{};
        anyPlan = false;
        return;
    }
    for (int i = 0; i < kOpCount; i++) {
        if (strcmp(op, kOpNames[i]) != 0)
            continue;
        plans[i] = Plan{};
        if (nth > 0) {
            plans[i].active = true;
            plans[i].status = status;
            plans[i].countdown = nth;
            plans[i].repeat = repeat != 0;
        }
    }
    bool any = false;
    for (const Plan &plan : plans)
        any = any || plan.active;
    anyPlan.store(any, std::memory_order_release);
}

long SeamOpenKeyCount(void)
{
    std::lock_guard<HandleLock> hold(handleLock);
    return (long)handles->size();
}
