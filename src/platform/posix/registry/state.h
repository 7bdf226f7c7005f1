/* state.h - the state each thread of the POSIX registry engine keeps: its
 * SQLite connection to the store file (connection.cpp), what the connection
 * holds in memory (cache.cpp) and its transaction (transaction.cpp). Nothing
 * here is exported. */
#ifndef KOSCHED_REGISTRY_STATE_H
#define KOSCHED_REGISTRY_STATE_H

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "kosched_types.h"
#include "record.h"

/* Status of a call made in a state where it means nothing (KsRegistryEnd
 * without KsRegistryBegin, a nested KsRegistryBegin, a checkpoint inside a
 * transaction). */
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
    /* The key this connection made last, while its record is still the empty
     * one it was made with and no slot holds it: its values are known without
     * reading them (0: none). */
    sqlite3_int64 madeEmpty = 0;
    /* The key this connection made last, which has no subkeys yet (0: none);
     * kept like the subkeys found. */
    sqlite3_int64 madeLast = 0;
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

} // namespace ksreg

#endif /* KOSCHED_REGISTRY_STATE_H */
