/* registry_internal.h - the inside of the POSIX registry store, shared by the
 * registry functions (registry.cpp), the store connection (registry_store.cpp)
 * and the per-call transaction hooks (call.cpp). Nothing here is exported.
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
    kSubtreeDeleteKeys,
    kValuesLoad,
    kValuesStore,
    kDataVersion,
    kStatementCount
};

/* The values of one key, in creation order, read from its record and changed in
 * memory; a changed (dirty) key is written back as one record before the
 * transaction commits, before a subtree delete, or when its slot is reused. */
struct CachedKey {
    sqlite3_int64 id = 0; /* 0: the slot is free */
    bool dirty = false;
    unsigned long long used = 0; /* when last used (for reusing slots) */
    size_t bytes = 0; /* size of the record */
    std::vector<RecordValue> values;
    size_t next = 0; /* where a search starts: after the value found last */
    bool indexed = false; /* index is current */
    std::unordered_map<std::string, size_t> index; /* uname -> position, for keys with many values */
};

/* The keys whose values a connection holds in memory. A key read in an earlier
 * transaction is used again only while nobody else wrote to the store since
 * (SQLite's data version, which only other connections' commits change, is the
 * same); anything ending in a rollback drops them all. */
struct ValueCache {
    static const int kKeys = 8;
    CachedKey keys[kKeys];
    unsigned long long clock = 0;
    CachedKey *last = nullptr; /* the slot KeyValues answered last */
    bool checked = false; /* the data version was compared in this transaction */
    bool wrote = false; /* this transaction may write: its rollback drops everything */
    sqlite3_int64 version = -1;
    std::string record; /* a record being written */
    /* Subkeys found or made: parent id and folded name -> key id (kept across
     * transactions like the values; at most kMaxChildren). */
    std::unordered_map<std::string, sqlite3_int64> children;
    static const size_t kMaxChildren = 1024;
    /* Keys found to exist (kept like the values; this connection's own
     * deletes forget them). */
    sqlite3_int64 knownKeys[8] = {};
    int knownCount = 0, knownNext = 0;
    std::string probe;
};

/* Empties the list of keys found to exist (all of it: an entry counts only
 * below knownCount, filled from the first). */
inline void ForgetKnownKeys(ValueCache &cache)
{
    cache.knownCount = 0;
    cache.knownNext = 0;
}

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
    int pathFd = -1; /* an O_PATH descriptor of the file (see EnsureConnection) */
    pid_t pid = 0; /* the process that opened it */
    bool readOnly = false;
    int pageSize = 4096;
    int walFrames = 0; /* frames in the -wal file after this connection's last commit */
    sqlite3_stmt *statements[kStatementCount] = {};
    ValueCache cache;
};

struct ThreadState {
    Connection connection;
    int callDepth = 0; /* exported calls running on this thread */
    static const int kReadOnlyDepths = 64;
    bool readOnlyCall[kReadOnlyDepths] = {}; /* per depth: that call only reads */
    LONG outerDamage[kReadOnlyDepths] = {}; /* per depth: the damage of the call around it */
    bool transaction = false; /* a transaction is open on the connection */
    int transactionDepth = 0; /* callDepth when it was opened */
    /* Per depth: a commit of writes of that call failed with this status (at a
     * flush, or SQLite undid the transaction); its end reports it. */
    LONG lostWrites[kReadOnlyDepths] = {};
    bool grouped = false; /* KsRegistryBegin is active */
    LONG groupFailure = 0; /* the grouped transaction was lost with this status */
    bool groupRefresh = false; /* a refresh was asked for inside the group */
    /* The innermost exported call met a record that does not decode
     * (ERROR_BADDB): it writes nothing and fails with that status. */
    LONG damage = 0;
    unsigned long long enumSteps = 0; /* SQLite VM steps of the enumeration statements */
    std::string pathText; /* KsRegistryPath's answer */
    ~ThreadState();
};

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

/* The store file calls use now: KOSCHED_REGISTRY, else
 * $XDG_STATE_HOME/kosched/registry.db, else $HOME/.local/state/kosched/registry.db.
 * false when none can be formed. */
bool ResolveStorePath(std::string *path);

/* Maps an SQLite result code to a registry status. */
LONG MapResult(int rc, sqlite3 *db);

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

/* A ready statement of this thread's connection (reset, bindings kept). */
sqlite3_stmt *Prepared(Statement which);

/* Closes this thread's connection (when it belongs to this process). */
void CloseConnection(Connection &connection);

/* Hooks of call.cpp. CallEnd returns the status of the commit that ended the
 * call's transaction (0 when it committed, or had nothing to commit), else the
 * first failure that lost writes of the call before (see Flush). Flush commits
 * the open transaction (nothing inside a group) and returns the commit's status;
 * a failure is kept for the calls whose writes were lost. DeferRefresh: inside a
 * group, notes that KsRegistryEnd must refresh the host and returns true. */
void CallBegin(bool readOnly);
LONG CallEnd();
LONG Flush();
bool DeferRefresh();

/* Compares the store's data version once per transaction: what is held from an
 * earlier transaction is dropped when another connection has committed since.
 * Before any use of what is held. */
LONG CheckCache();
/* The subkey of parent with this folded name, when known. */
bool FindChild(sqlite3_int64 parent, const std::string &uname, sqlite3_int64 *id);
void NoteChild(sqlite3_int64 parent, const std::string &uname, sqlite3_int64 id);
void ForgetChildren();

/* The values of key id (which must be in this connection's store), read from its
 * record unless held already; a key that is gone gives ERROR_KEY_DELETED. With
 * countSteps the SQLite steps count as enumeration steps. Inside a transaction. */
LONG KeyValues(sqlite3_int64 id, bool countSteps, CachedKey **out);
/* The position of the value of this folded name (whose NameHash is hash) in
 * key, or -1. */
long FindValue(CachedKey &key, const std::string &uname, uint32_t hash);
/* Sets (or adds, at the end) a value in key; ERROR_NOT_ENOUGH_MEMORY when the
 * key's record would grow past what the store holds in one record. */
LONG SetValue(CachedKey &key, const std::string &name, const std::string &uname, DWORD type,
              const std::string &data);
/* Removes the value at position at. */
void RemoveValue(CachedKey &key, size_t at);
/* Writes every changed key's record now (before a statement that must see them). */
LONG StoreChangedKeys();
/* Forgets every key held in memory (after keys were deleted). */
void DropValueCache(Connection &connection);

/* Copies the -wal file into the database: PASSIVE, and when the log holds more
 * than 16 MiB, RESTART, which waits (the busy timeout at most) for the writer
 * and the readers of older states; a log copied whole is started over at once.
 * With retry, a checkpoint another connection is running is waited for too.
 * Outside any transaction. */
LONG Checkpoint(Connection &connection, bool retry);

/* Test support: the -wal size past which a connection's own commit runs a
 * checkpoint (0: the built-in size). */
void SetWalFallbackForTests(size_t bytes);

/* Test seam: whether the next commit is planned to fail, and with which status. */
bool CommitSeamFires(LONG *status);

/* Test support: the SQLite VM steps run by the enumeration statements on this
 * thread so far. */
unsigned long long EnumerationSteps();

} // namespace ksreg

#endif /* KOSCHED_REGISTRY_INTERNAL_H */
