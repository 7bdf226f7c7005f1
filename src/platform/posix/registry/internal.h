/* internal.h - the inside of the POSIX registry engine: its types and every
 * function one of its modules offers the others (each section names the module
 * that defines it). Nothing here is exported.
 *
 * Each thread has its own SQLite connection to the store file and its own
 * transaction state. A transaction is opened by the first registry operation
 * that needs one and closed:
 *  - outside any exported call and outside KsRegistryBegin: at the end of that
 *    one operation (committed on success, rolled back on failure);
 *  - inside an exported call: when the call that opened it ends, or at
 *    PlatformFlush (always committed, whatever the call's status);
 *  - inside KsRegistryBegin: at KsRegistryEnd only. */
#ifndef KOSCHED_REGISTRY_INTERNAL_H
#define KOSCHED_REGISTRY_INTERNAL_H

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "kosched_types.h"
#include "name.h"
#include "record.h"

/* Status of a call made in a state where it means nothing (KsRegistryEnd
 * without KsRegistryBegin, a nested KsRegistryBegin). */
#define KSREG_ERROR_INVALID_FUNCTION 1L

namespace ksreg {

/* Every statement the store runs; each is prepared once per connection. */
enum Statement {
    kBeginImmediate,
    kBeginDeferred,
    kCommit,
    kRollback,
    kSavepoint,
    kRelease,
    kRollbackTo,
    kKeyExists,
    kChildFind,
    kChildInsert,
    kChildAt,
    kChildAfter,
    kChildFrom,
    kChildList,
    kSubtreeDeleteKeys,
    kValuesLoad,
    kValuesStore,
    kDataVersion,
    kStatementCount
};

/* ---- the state of each thread: its connection (connection.cpp), what the
 * connection holds in memory (cache.cpp) and its transaction (transaction.cpp) ---- */

/* The values of one key, in creation order, read from its record and changed in
 * memory; a changed (dirty) key is written back as one record before the
 * transaction commits, before a subtree delete, or when its slot is reused. */
struct CachedKey {
    sqlite3_int64 id = 0; /* 0: the slot is free */
    bool dirty = false;
    unsigned long long used = 0; /* when last used (for reusing slots) */
    size_t bytes = 0;            /* size of the record */
    std::vector<RecordValue> values;
    size_t next = 0;                               /* where a search starts: after the value found last */
    bool indexed = false;                          /* index is current */
    std::unordered_map<std::string, size_t> index; /* uname -> position, for keys with many values */
};

/* Words of the wal-index header that a commit changes (ReadWalHeader). */
const int kWalHeaderWords = 5;

/* The keys whose values a connection holds in memory. A key read in an earlier
 * transaction is used again only while nobody else wrote to the store since
 * (SQLite's data version, which only other connections' commits change, is the
 * same); anything ending in a rollback drops them all. */
struct ValueCache {
    static const int kKeys = 8; /* keys whose values are held */
    CachedKey keys[kKeys];
    unsigned long long clock = 0;
    CachedKey *last = nullptr; /* the slot KeyValues answered last */
    bool checked = false;      /* the data version was compared in this transaction */
    bool wrote = false;        /* this transaction may write: its rollback drops everything */
    sqlite3_int64 version = -1;
    std::string record; /* a record being written */
    /* Subkeys found or made: parent id and folded name -> key id (kept across
     * transactions like the values; at most kMaxChildren). */
    std::unordered_map<std::string, sqlite3_int64> children;
    static const size_t kMaxChildren = 1024;
    /* Keys found to exist, a ring of the last kKnownKeys (kept like the
     * values; this connection's own deletes forget them). */
    static const int kKnownKeys = 16;
    sqlite3_int64 knownKeys[kKnownKeys] = {};
    int knownCount = 0, knownNext = 0;
    std::string probe;
    /* The log's state read just before the open transaction began, so before
     * its snapshot (see ReadWalHeader). */
    bool walAtBeginValid = false;
    uint32_t walAtBegin[kWalHeaderWords] = {};
    /* The subkey RegEnumKeyA answered last (its parent, folded name and id),
     * which is mostly the key opened next; kept like the subkeys found. */
    sqlite3_int64 enumParent = 0, enumChild = 0;
    std::string enumUname;
    /* The keys whose every subkey is known: keys with at most kMaxListed
     * subkeys, listed by one statement when a walk looked below the key a step
     * answered, the last kListedKeys of them (more than an enumeration reads
     * ahead, so that a caller's callback that looks below its event finds
     * what is there, and what is not, here). Kept like the subkeys found; a
     * subkey made below one forgets it. */
    static const size_t kMaxListed = 4;
    static const size_t kListedKeys = 128; /* below 256: listedIndex holds slot + 1 */
    struct ListedKey {
        sqlite3_int64 id = 0; /* the key listed; 0: the slot is free */
        size_t count = 0;
        std::string childUname[kMaxListed];
        sqlite3_int64 childId[kMaxListed] = {};
    };
    ListedKey listed[kListedKeys];
    /* The subkeys a RegEnumKeyA step read ahead: the step after a name reads
     * the next kStepsAhead subkeys of the key (name, folded name, id, record)
     * and answers the first; the steps after it are answered from here. Kept
     * like the subkeys found; a subkey made below the key forgets them. */
    static const size_t kStepsAhead = 16;
    struct AheadChild {
        std::string name, uname, record;
        sqlite3_int64 id = 0;
    };
    sqlite3_int64 aheadParent = 0; /* 0: nothing read ahead */
    size_t aheadCount = 0;         /* rows read (kStepsAhead: maybe more after them) */
    size_t aheadNext = 0;          /* the row the next step answers (1 or more) */
    AheadChild ahead[kStepsAhead];
    size_t listedNext = 0; /* the slot the next listing takes */
    /* Slot + 1 of the listing of a key id, at id % kListedIndex; 0: none. */
    static const size_t kListedIndex = 256;
    unsigned char listedIndex[kListedIndex] = {};
};

/* Which store file a connection (and so a key id) belongs to. */
struct StoreId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const StoreId &) const = default;
};

struct Connection {
    sqlite3 *db = nullptr;
    std::string path; /* the file it was opened on */
    StoreId store;
    int pathFd = -1;        /* an O_PATH descriptor of the file (see EnsureConnection) */
    pid_t pid = 0;          /* the process that opened it */
    bool readOnly = false;  /* the caller cannot write the file: every write gives ERROR_ACCESS_DENIED */
    bool immutable = false; /* read-only without -wal and -shm (see OpenStore): one transaction */
    int pageSize = 4096;
    int walFrames = 0;             /* frames in the -wal file after this connection's last commit */
    unsigned long long opens = 0;  /* times the connection was (re)opened or closed */
    unsigned long long writes = 0; /* transactions of this connection that wrote */
    sqlite3_stmt *statements[kStatementCount] = {};
    ValueCache cache;
};

struct ThreadState {
    Connection connection;
    int callDepth = 0; /* exported calls running on this thread */
    static const int kReadOnlyDepths = 64;
    bool readOnlyCall[kReadOnlyDepths] = {}; /* per depth: that call only reads */
    LONG outerDamage[kReadOnlyDepths] = {};  /* per depth: the damage of the call around it */
    bool transaction = false;                /* a transaction is open on the connection */
    int transactionDepth = 0;                /* callDepth when it was opened */
    /* Per depth: a commit of writes of that call failed with this status (at a
     * flush, or SQLite undid the transaction); its end reports it. */
    LONG lostWrites[kReadOnlyDepths] = {};
    bool grouped = false;      /* KsRegistryBegin is active */
    LONG groupFailure = 0;     /* the grouped transaction was lost with this status */
    bool groupRefresh = false; /* a refresh was asked for inside the group */
    /* The innermost exported call met a record that does not decode
     * (ERROR_BADDB): it writes nothing and fails with that status. */
    LONG damage = 0;
    unsigned long long enumSteps = 0; /* SQLite VM steps of the enumeration statements */
    std::string pathText;             /* KsRegistryPath's answer */
    ~ThreadState();
};

/* A thread-local object through a plain thread-local pointer to it (address),
 * set from reach() on the thread's first use: reaching a thread_local object
 * with a constructor goes through its initialisation check each time, the
 * pointer is one load. */
template <typename T, typename Reach> inline T &ThreadLocalAt(T *&address, Reach reach)
{
    T *object = address;
    if (object == nullptr) {
        object = &reach();
        address = object;
    }
    return *object;
}

/* This thread's state, and the process id (kept current across fork). */
extern thread_local ThreadState *threadStateAddress;
extern std::atomic<pid_t> processId;
ThreadState &StateSlow();

/* This thread's state; a process that forked since the connection was opened
 * drops the inherited connection and transaction here (never closing them: they
 * belong to the parent). Every registry operation asks for it several times:
 * the usual case is two loads and a compare, inline. */
inline ThreadState &State()
{
    ThreadState *state = threadStateAddress;
    if (state != nullptr &&
        (state->connection.db == nullptr || state->connection.pid == processId.load(std::memory_order_relaxed)))
        return *state;
    return StateSlow();
}

/* ---- location.cpp ---- */

/* The store file calls use: KOSCHED_REGISTRY; else the machine store when
 * KOSCHED_SCOPE is "system", or it is not "user" and the effective user is
 * root; else $XDG_STATE_HOME/kosched/registry.db, else
 * $HOME/.local/state/kosched/registry.db. false when none can be formed. */
bool ResolveStorePath(std::string *path);
/* The machine store: KS_MACHINE_REGISTRY, or the file the test seam
 * KOSCHED_TEST_MACHINE_STORE names. */
std::string MachineStorePath();
/* Whether path names the machine store (the same text). Its directories are
 * made 0755 and a new store file 0644, so that every user can read it. */
bool IsMachineStore(const std::string &path);
/* Creates each missing directory above the file with the mode given. */
LONG MakeParentDirectories(const std::string &path, mode_t mode);
/* The registry status of a failed system call's errno. */
LONG ErrnoStatus(int error);

/* ---- schema.cpp ---- */

/* Whether the database holds this layout (*ready), the layout before, or
 * nothing yet; anything else is ERROR_BADDB. */
LONG CheckSchema(Connection &connection, bool *ready);
/* Creates the layout in an empty database, or converts one of layout 1. */
LONG CreateSchema(Connection &connection);
/* Puts a new, complete store of the mode given at path (never replacing a
 * file there). */
LONG CreateStoreFile(const std::string &path, mode_t mode);

/* ---- connection.cpp ---- */

/* The longest a connection waits for a lock another one holds. */
const int kBusyTimeoutMs = 10000;
/* The most memory a connection's page cache holds, in KiB: the pages of an
 * enumeration of several thousand events, so that walking them again reads
 * none from the file. It grows only as pages are read. */
const int kPageCacheKiB = 16384;

/* Maps an SQLite result code to a registry status. */
LONG MapResult(int rc, sqlite3 *db);
/* Runs a fixed statement (no arguments) to its end; *text receives the first
 * column of its first row when asked, *number too. */
int RunFixed(sqlite3 *db, const char *sql, std::string *text = nullptr, sqlite3_int64 *number = nullptr);
/* The connection to the store file calls use (ResolveStorePath), (re)opened
 * when the path or the file changed. */
LONG ConnectToStore(Connection &connection);
/* Resets the statements still running. */
void ResetStatements(Connection &connection);
/* Runs one of the fixed transaction statements. */
int RunControl(Connection &connection, Statement which);
/* A ready statement of this thread's connection (reset, bindings kept). */
sqlite3_stmt *Prepared(Statement which);
/* Closes this thread's connection (when it belongs to this process). */
void CloseConnection(Connection &connection);
/* Test support: the SQLite VM steps run by the enumeration statements on this
 * thread so far. */
unsigned long long EnumerationSteps();
/* Adds the VM steps statement ran to this thread's enumeration steps (and
 * starts its count again). */
inline void CountEnumerationSteps(sqlite3_stmt *statement)
{
    State().enumSteps += (unsigned long long)sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 1);
}

/* ---- transaction.cpp ---- */

/* Opens a transaction for one operation unless one is open: resolves the store
 * path, (re)opens the connection when the path or the file changed, and begins
 * IMMEDIATE when the operation may write or runs inside a call (DEFERRED for a
 * read-only store or a standalone read). */
LONG BeginOperation(bool writes);
/* Ends the operation: a standalone operation's transaction is committed (or
 * rolled back when status is not 0). Returns the final status. */
LONG EndOperation(LONG status);
/* Notes that a statement failed: when SQLite rolled the transaction back on its
 * own, the state follows. Returns the mapped status. */
LONG StatementFailed(int rc);
/* Commits (or rolls back) the open transaction, resetting every statement first.
 * Returns a registry status; the transaction is closed either way. */
LONG FinishTransaction(bool commit);

/* The per-call hooks. CallEnd returns the status of the commit that ended the
 * call's transaction (0 when it committed, or had nothing to commit), else the
 * first failure that lost writes of the call before (see Flush). Flush commits
 * the open transaction (nothing inside a group) and returns the commit's status;
 * a failure is kept for the calls whose writes were lost. DeferRefresh: inside a
 * group, notes that KsRegistryEnd must refresh the host and returns true. */
void CallBegin(bool readOnly);
LONG CallEnd();
LONG Flush();
bool DeferRefresh();
/* A key's record did not decode: inside an exported call, the call writes
 * nothing and fails with ERROR_BADDB, and so does the group it runs in. */
void NoteDamagedRecord();

/* ---- checkpoint.cpp ---- */

/* The -wal file (see docs/store.md, "The -wal file"): SQLite's automatic
 * checkpoint is off on every connection, so that no caller's commit pays for
 * one. The host agent checkpoints (KsRegistryCheckpoint); past kWalFallbackBytes
 * a connection's own commit does, so that a store without a host stays bounded
 * too. A log of more than kWalRestartBytes is copied whole and started over
 * (waiting for the others), and a file that grew past kWalFallbackBytes is cut
 * back to that when the log starts over (journal_size_limit). */
const sqlite3_int64 kWalRestartBytes = 16 << 20;
const size_t kWalFallbackBytes = 64 << 20;

/* Called by SQLite after every commit with the frames now in the -wal file; it
 * takes the place of SQLite's automatic checkpoint. */
int NoteWalFrames(void *connection, sqlite3 *, const char *, int frames);
/* Copies the -wal file into the database: PASSIVE, and when the log holds more
 * than kWalRestartBytes, RESTART, which waits (the busy timeout at most) for the
 * writer and the readers of older states; a log copied whole is started over at
 * once. With retry, a checkpoint another connection is running is waited for
 * too. Outside any transaction. */
LONG Checkpoint(Connection &connection, bool retry);
/* After a commit that wrote: a checkpoint when the -wal file grew past the
 * fallback size. */
void CheckpointAfterCommit(Connection &connection);
/* Test support: the -wal size past which a connection's own commit runs a
 * checkpoint (0: the built-in size). */
void SetWalFallbackForTests(size_t bytes);

/* ---- cache.cpp ---- */

/* Compares the store's data version once per transaction: what is held from an
 * earlier transaction is dropped when another connection has committed since.
 * Before any use of what is held. */
LONG CheckCache();
/* The store's change mark (PlatformMarkStore, PlatformStoreChanged): this
 * connection's opens and writes and the data version its transaction read. */
struct StoreMark {
    unsigned long long opens;
    unsigned long long writes;
    sqlite3_int64 version;
    uint32_t valid;
    uint32_t walValid; /* wal holds the log's state before the snapshot */
    uint32_t wal[kWalHeaderWords];
};
/* Reads what every commit changes in the header of the store's log (the first
 * copy of the wal-index header, in the shared memory SQLite maps): false when
 * it is not mapped, or the store is read-only. */
bool ReadWalHeader(Connection &connection, uint32_t *words);
void MarkStore(StoreMark *mark);
bool StoreChanged(const StoreMark &mark);
/* A transaction was opened: the data version is compared again, and a full map
 * of subkeys starts again. */
void CacheTransactionOpened(Connection &connection);
/* The subkey of parent with this folded name, when known. */
bool FindChild(sqlite3_int64 parent, const std::string &uname, sqlite3_int64 *id);
void NoteChild(sqlite3_int64 parent, const std::string &uname, sqlite3_int64 id);
/* Notes the subkey an enumeration step answered. */
void NoteEnumeratedChild(sqlite3_int64 parent, const std::string &uname, sqlite3_int64 id);
void ForgetChildren();
/* What the listed subkeys tell of parent's subkey uname: kListedFound (its id
 * in *id), kListedAbsent (parent has none of that name) or kNotListed. */
enum ListedChild { kNotListed, kListedFound, kListedAbsent };
ListedChild FindListedChild(sqlite3_int64 parent, const std::string &uname, sqlite3_int64 *id);
/* Forgets what was listed below key id (a subkey was made below it), or
 * every listing (0); and the subkeys of id read ahead by a step. */
void ForgetListed(sqlite3_int64 id);
/* Lists the subkeys of parent, the key an enumeration step answered last and
 * not listed yet, with their values, when it has at most kMaxListed (inside a
 * transaction); a key with more is not listed (its subkeys are looked up one
 * by one). */
LONG ListChildren(sqlite3_int64 parent);

/* The values of key id (which must be in this connection's store), read from its
 * record unless held already; a key that is gone gives ERROR_KEY_DELETED. With
 * countSteps the SQLite steps count as enumeration steps. Inside a transaction. */
LONG KeyValues(sqlite3_int64 id, bool countSteps, CachedKey **out);
/* Holds the values of key id from its record, just read in this transaction,
 * unless they are held already; a record that does not decode is left for
 * KeyValues to report. Nothing is reported: it only saves a later read. */
void PrefetchValues(sqlite3_int64 id, const void *record, size_t size);
/* The position of the value of this folded name (whose NameHash is hash) in
 * key, or -1. */
long FindValue(CachedKey &key, const char *uname, size_t length, uint32_t hash);
inline long FindValue(CachedKey &key, const std::string &uname, uint32_t hash)
{
    return FindValue(key, uname.data(), uname.size(), hash);
}
/* Sets (or adds, at the end) a value in key; ERROR_NOT_ENOUGH_MEMORY when the
 * key's record would grow past what the store holds in one record. */
LONG SetValue(CachedKey &key, const std::string &name, const std::string &uname, DWORD type, const std::string &data);
/* Removes the value at position at. */
void RemoveValue(CachedKey &key, size_t at);
/* Writes every changed key's record now (before a statement that must see them). */
LONG StoreChangedKeys();
/* Forgets every key held in memory (after keys were deleted). */
void DropValueCache(Connection &connection);
/* Forgets everything, the data version too (a connection opened or closed). */
void ResetValueCache(Connection &connection);
/* After a commit: keys with very big records are not kept. */
void TrimValueCache(Connection &connection);

/* The number of values of a key held, and one of them, in creation order. */
inline size_t ValueCount(const CachedKey &key)
{
    return key.values.size();
}
inline const RecordValue &ValueAt(const CachedKey &key, size_t at)
{
    return key.values[at];
}

/* The data version is to be compared again before what is held is used. */
inline void UncheckCache(Connection &connection)
{
    connection.cache.checked = false;
}
/* The open transaction may write: its rollback drops everything held. */
inline void NoteCacheWrites(Connection &connection)
{
    connection.cache.wrote = true;
}
/* Whether the transaction that ends may have written; the note is cleared. */
inline bool TakeCacheWrites(Connection &connection)
{
    bool wrote = connection.cache.wrote;
    connection.cache.wrote = false;
    return wrote;
}
inline bool CacheWrites(const Connection &connection)
{
    return connection.cache.wrote;
}

/* Whether key id was found to exist (and nobody else wrote since). */
inline bool IsKnownKey(const Connection &connection, sqlite3_int64 id)
{
    const ValueCache &cache = connection.cache;
    for (int i = 0; i < cache.knownCount; i++)
        if (cache.knownKeys[i] == id)
            return true;
    return false;
}
/* Notes that key id exists, in place of the oldest noted when the ring is full. */
inline void NoteKnownKey(Connection &connection, sqlite3_int64 id)
{
    ValueCache &cache = connection.cache;
    cache.knownKeys[cache.knownNext] = id;
    cache.knownNext = (cache.knownNext + 1) % ValueCache::kKnownKeys;
    if (cache.knownCount < ValueCache::kKnownKeys)
        cache.knownCount++;
}
/* Empties the list of keys found to exist (all of it: an entry counts only
 * below knownCount, filled from the first). */
inline void ForgetKnownKeys(Connection &connection)
{
    connection.cache.knownCount = 0;
    connection.cache.knownNext = 0;
}

/* ---- handles.cpp ---- */

/* The root key's id (HKEY_LOCAL_MACHINE), the fixed row 1 of the store. */
const sqlite3_int64 kRootId = 1;

/* What a handle names, copied out of the handle table. */
struct KeyRef {
    sqlite3_int64 id = 0;
    bool root = false;
    StoreId store;
};

/* The key a live handle (or HKEY_LOCAL_MACHINE) names; ERROR_INVALID_HANDLE
 * for any other. */
LONG LookupKey(HKEY key, KeyRef *ref);
/* A new handle of key id in store; NULL when out of memory. */
HKEY NewHandle(sqlite3_int64 id, StoreId store);
/* Closes a live handle; ERROR_INVALID_HANDLE for any other. */
LONG CloseHandle(HKEY key);

/* How an enumeration index stands to the key cursor of a handle (or of this
 * thread's root cursors): the index after the one answered last, the same
 * index, or neither (or no cursor). */
enum CursorMatch { kCursorNone, kCursorNext, kCursorSame };
/* Compares index to key's cursor; for kCursorNext and kCursorSame *uname
 * receives the folded name answered last. Inside the operation's transaction. */
CursorMatch MatchKeyCursor(HKEY key, bool root, DWORD index, std::string *uname);
/* Notes what RegEnumKeyA answered for index (found), or that it found nothing. */
void NoteKeyCursor(HKEY key, bool root, bool found, DWORD index, const std::string &uname);

/* ---- path.cpp ---- */

/* One component of a path: where it starts in the path, and its length. */
struct Part {
    size_t offset;
    size_t length;
};

/* Caller data copied by a registry function, per thread and reused. */
struct Scratch {
    std::string path;        /* the caller's path */
    std::vector<Part> parts; /* its non-empty components */
    std::string fold;        /* a name folded to upper case */
    uint32_t foldHash = 0;   /* NameHash of a value name's fold */
    std::string name;        /* the caller's value name */
    std::string data;        /* value bytes in or out */
    std::string outName;     /* a name to hand out */
    std::string cursor;      /* a copy of a handle's key cursor */
    /* A value name to look up, folded into the first queryLength bytes of a
     * buffer that only grows (its hash in foldHash). */
    std::string query;
    size_t queryLength = 0;
};

/* Copies and splits a caller path into s.path and s.parts. */
LONG CopyPath(LPCSTR path, Scratch &s);
/* Follows the components of s from key from to *result; with create, makes the
 * missing ones. Inside a transaction. */
LONG Walk(Scratch &s, sqlite3_int64 from, bool create, sqlite3_int64 *result);

/* Binds length bytes of text (no terminator needed) to a statement. */
inline void BindText(sqlite3_stmt *statement, int index, const char *text, size_t length)
{
    sqlite3_bind_text(statement, index, length ? text : "", (int)length, SQLITE_STATIC);
}

/* ---- seam.cpp ---- */

/* The operations the registry test seam can fail. */
enum Op {
    kOpOpen,
    kOpCreate,
    kOpDeleteKey,
    kOpQuery,
    kOpSet,
    kOpDeleteValue,
    kOpEnumKey,
    kOpEnumValue,
    kOpCommit, /* the commit that ends a transaction */
    kOpCount
};

/* Whether any failure is planned (written under the seam's lock). */
extern std::atomic<bool> anyPlan;
bool SeamFiresPlanned(Op op, LONG *status);

/* Whether this call of op is planned to fail, and with which status. Every
 * registry operation asks: the usual case is one load, inline. */
inline bool SeamFires(Op op, LONG *status)
{
    if (!anyPlan.load(std::memory_order_acquire))
        return false;
    return SeamFiresPlanned(op, status);
}

} // namespace ksreg

#endif /* KOSCHED_REGISTRY_INTERNAL_H */
