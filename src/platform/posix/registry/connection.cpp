/* connection.cpp - each thread's SQLite connection to the store file: opened
 * (WAL mode, pragmas, every statement prepared), kept per thread, dropped in a
 * forked child (never closed there: it belongs to the parent), and closed. */
#include "cache.h"
#include "checkpoint.h"
#include "connection.h"
#include "location.h"
#include "schema.h"
#include "state.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace ksreg {

namespace {

/* Waits for a lock another connection holds: most are held for a commit, tens
 * of microseconds, so the first kBusySpinUs are spent trying again at once
 * (giving the processor to whoever wants it between tries), since a sleep of
 * the system's timer takes longer than such a commit. Then short, slightly
 * random naps, so that a waiting writer is back soon after the lock is free
 * (SQLite's own timer sleeps up to 100 ms at a time), up to kBusyTimeoutMs in
 * all. */
int BusyWait(void *, int count)
{
    constexpr auto kBusySpinUs = std::chrono::microseconds(200);
    thread_local std::chrono::steady_clock::time_point start;
    thread_local int naps = 0;
    thread_local unsigned seed = 0;
    auto now = std::chrono::steady_clock::now();
    if (count == 0) {
        start = now;
        naps = 0;
        if (seed == 0)
            seed = (unsigned)getpid() * 2654435761u;
    }
    if (now - start >= std::chrono::milliseconds(kBusyTimeoutMs))
        return 0;
    if (now - start < kBusySpinUs) {
        sched_yield();
        return 1;
    }
    seed = seed * 1103515245u + 12345u;
    int limit = naps < 10 ? 100 : naps < 100 ? 500 : 2000; /* microseconds */
    naps++;
    std::this_thread::sleep_for(std::chrono::microseconds(50 + (seed >> 8) % limit));
    return 1;
}

const char *const kStatementText[kStatementCount] = {
    /* kBeginImmediate */ "BEGIN IMMEDIATE",
    /* kBeginDeferred */ "BEGIN DEFERRED",
    /* kCommit */ "COMMIT",
    /* kRollback */ "ROLLBACK",
    /* kSavepoint */ "SAVEPOINT operation",
    /* kRelease */ "RELEASE operation",
    /* kRollbackTo */ "ROLLBACK TO operation",
    /* kKeyExists */ "SELECT 1 FROM keys WHERE id = ?1",
    /* kChildFind */ "SELECT id, vals FROM keys WHERE parent = ?1 AND uname = ?2",
    /* kChildInsert */ "INSERT INTO keys(parent, name, uname) VALUES (?1, ?2, ?3)",
    /* kChildAt */
    "SELECT name, uname, id, vals FROM keys WHERE parent = ?1 ORDER BY uname LIMIT 1 OFFSET ?2",
    /* kChildAfter: ValueCache::kStepsAhead rows */
    "SELECT name, uname, id, vals FROM keys WHERE parent = ?1 AND uname > ?2 ORDER BY uname LIMIT 16",
    /* kChildFrom */
    "SELECT name, uname, id, vals FROM keys WHERE parent = ?1 AND uname >= ?2 ORDER BY uname LIMIT 1",
    /* kChildList: one more than ValueCache::kMaxListed */
    "SELECT uname, id, vals FROM keys WHERE parent = ?1 LIMIT 5",
    /* kSubtreeDeleteKeys: one statement in three literals */
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
    "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
    "DELETE FROM keys WHERE id IN tree",
    /* kValuesLoad */ "SELECT vals FROM keys WHERE id = ?1",
    /* kValuesStore */ "UPDATE keys SET vals = ?2 WHERE id = ?1",
    /* kDataVersion */ "PRAGMA data_version",
};

thread_local ThreadState threadState;

} // namespace

/* The address of this thread's state: reaching threadState itself goes through
 * its initialisation check each time; this plain pointer is one load (the
 * library is built with TLS descriptors, so reaching it needs no
 * __tls_get_addr call either, and nothing of the library sits in the static
 * TLS block, which would keep dlopen from loading it). */
thread_local ThreadState *threadStateAddress = nullptr;

namespace {

inline ThreadState &ThisThread()
{
    return ThreadLocalAt(threadStateAddress, []() -> ThreadState & { return threadState; });
}

/* Connections a forked child inherited: never closed (closing could checkpoint
 * or remove files the parent still uses), only kept reachable. */
std::mutex abandonedLock;
std::vector<sqlite3 *> *abandoned = nullptr;

/* The connections of this process open on each store, so that one closing
 * while another still uses the store leaves its log alone: emptying the -wal
 * file there would copy the whole log into the store and cut it under the
 * feet of this process's own writers (a reader thread that ends after each
 * read would do it every time). Counted per process: a forked child starts
 * from none. */
struct OpenCount {
    StoreId store;
    int count;
};
std::mutex openCountsLock;
pid_t openCountsPid = 0;
std::vector<OpenCount> *openCounts = nullptr;

/* Adds delta to this process's count of connections open on store and
 * returns the count after it. */
int CountOpen(const StoreId &store, int delta)
{
    std::lock_guard<std::mutex> hold(openCountsLock);
    if (openCounts == nullptr)
        openCounts = new std::vector<OpenCount>;
    if (openCountsPid != getpid()) {
        openCounts->clear();
        openCountsPid = getpid();
    }
    for (size_t i = 0; i < openCounts->size(); i++)
        if ((*openCounts)[i].store == store) {
            int count = (*openCounts)[i].count += delta;
            if (count <= 0)
                openCounts->erase(openCounts->begin() + (long)i);
            return count < 0 ? 0 : count;
        }
    if (delta > 0)
        openCounts->push_back(OpenCount{store, delta});
    return delta > 0 ? delta : 0;
}

/* Closes the descriptor of the store file. It is an O_PATH one: closing it
 * releases none of the locks SQLite holds on the file (closing any other
 * descriptor of the file would release them all). */
void ClosePathFd(Connection &connection)
{
    if (connection.pathFd >= 0)
        close(connection.pathFd);
    connection.pathFd = -1;
}

void Abandon(Connection &connection)
{
    {
        std::lock_guard<std::mutex> hold(abandonedLock);
        if (abandoned == nullptr)
            abandoned = new std::vector<sqlite3 *>;
        abandoned->push_back(connection.db);
    }
    ResetValueCache(connection);
    connection.db = nullptr;
    for (sqlite3_stmt *&statement : connection.statements)
        statement = nullptr;
    connection.path.clear();
    connection.store = StoreId{};
    ClosePathFd(connection);
    connection.pid = 0;
}

/* Puts the store in WAL mode unless it is already. Changing the mode does not
 * wait for other connections by itself (it fails at once with SQLITE_BUSY while
 * another process is opening the same new store), so it is retried here for as
 * long as the busy timeout. */
int UseWal(sqlite3 *db)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        std::string mode;
        int rc = RunFixed(db, "PRAGMA journal_mode", &mode);
        if (rc == SQLITE_OK && mode == "wal")
            return SQLITE_OK;
        if (rc == SQLITE_OK)
            rc = RunFixed(db, "PRAGMA journal_mode=WAL", &mode);
        if (rc == SQLITE_OK)
            return SQLITE_OK; /* a read-only store keeps its mode */
        if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() > deadline)
            return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

/* Whether SQLite's companion file of path (suffix "-wal" or "-shm") exists. */
bool CompanionExists(const std::string &path, const char *suffix)
{
    struct stat info;
    return lstat((path + suffix).c_str(), &info) == 0;
}

/* An SQLite URI naming path with immutable=1: the characters a URI gives a
 * meaning to are escaped. */
std::string ImmutableUri(const std::string &path)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c <= ' ' || c >= 0x7F) {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        } else {
            uri += (char)c;
        }
    }
    return uri + "?immutable=1";
}

/* Opens the SQLite connection of path (read and write where the caller may
 * write the file, else read-only; immutable: the read-only form that needs no
 * -wal or -shm file) with the connection's settings. */
int OpenDatabase(Connection &connection, const std::string &path, bool immutable, sqlite3 **out)
{
    sqlite3 *db = nullptr;
    int rc = immutable ? sqlite3_open_v2(ImmutableUri(path).c_str(), &db,
                                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr)
                       : sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    *out = db;
    if (rc != SQLITE_OK)
        return rc;
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, BusyWait, nullptr);
    sqlite3_wal_hook(db, NoteWalFrames, &connection);
    return SQLITE_OK;
}

/* Opens the store at path: directories and a new store made as needed (0700
 * and 0600; 0755 and 0644 for the machine store), WAL mode, the busy timeout,
 * the layout checked, every statement prepared.
 *
 * A store the caller cannot write is opened read-only (SQLite falls back to
 * reading when the file cannot be opened for writing). In WAL mode such a
 * reader needs the -wal and -shm files to exist, since it cannot make them:
 * a writer of a store that group or others may read therefore keeps them
 * (SQLITE_FCNTL_PERSIST_WAL) when it closes the store. Where the -wal is
 * missing all the same (a store left so by an older writer, or by another
 * program), everything committed is in the file itself, and a reader that
 * cannot open it otherwise opens it immutable for one transaction at a time. */
LONG OpenStore(Connection &connection, const std::string &path)
{
    bool machine = IsMachineStore(path);
    LONG status = MakeParentDirectories(path, machine ? 0755 : 0700);
    if (status != ERROR_SUCCESS)
        return status;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return ErrnoStatus(errno);
        status = CreateStoreFile(path, machine ? 0644 : 0600);
        if (status != ERROR_SUCCESS)
            return status;
    }
    int pathFd = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (pathFd < 0)
        return ErrnoStatus(errno);
    if (fstat(pathFd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(pathFd);
        return ERROR_REGISTRY_IO_FAILED;
    }
    /* The library never leaves a store empty (see CreateStoreFile): an empty file
     * is a store truncated by accident, and SQLite would take it for a new
     * database. It is left as it is. */
    if (info.st_size == 0) {
        close(pathFd);
        return ERROR_BADDB;
    }

    sqlite3 *db = nullptr;
    int rc = OpenDatabase(connection, path, false, &db);
    if (rc != SQLITE_OK) {
        status = MapResult(rc, db);
        sqlite3_close_v2(db);
        close(pathFd);
        return status;
    }
    connection.pathFd = pathFd;
    connection.walFrames = 0;
    connection.db = db;
    connection.readOnly = sqlite3_db_readonly(db, "main") == 1;
    connection.immutable = false;
    if (!connection.readOnly && (info.st_mode & 044) != 0) {
        int persist = 1;
        sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    }

    /* The layout is checked before anything is changed, so that a file that is
     * not a registry is left exactly as it was. WAL is kept in the file; a
     * read-only store stays in whatever mode it has. synchronous=NORMAL: a
     * commit survives the death of its process (which is what the store
     * promises); only a power cut may lose the latest ones. */
    bool ready = false;
    status = CheckSchema(connection, &ready);
    if (status != ERROR_SUCCESS && connection.readOnly && !CompanionExists(path, "-wal")) {
        sqlite3_close_v2(db);
        connection.db = nullptr;
        rc = OpenDatabase(connection, path, true, &db);
        connection.db = db;
        connection.immutable = true;
        status = rc == SQLITE_OK ? CheckSchema(connection, &ready) : MapResult(rc, db);
    }
    if (status == ERROR_SUCCESS) {
        rc = UseWal(db);
        if (rc == SQLITE_OK)
            rc = RunFixed(db, "PRAGMA synchronous=NORMAL");
        if (rc == SQLITE_OK)
            rc = RunFixed(db, ("PRAGMA journal_size_limit=" + std::to_string(kWalFallbackBytes)).c_str());
        if (rc == SQLITE_OK)
            rc = RunFixed(db, ("PRAGMA cache_size=-" + std::to_string(kPageCacheKiB)).c_str());
        sqlite3_int64 pageSize = 0;
        if (rc == SQLITE_OK)
            rc = RunFixed(db, "PRAGMA page_size", nullptr, &pageSize);
        if (pageSize > 0)
            connection.pageSize = (int)pageSize;
        if (rc != SQLITE_OK)
            status = MapResult(rc, db);
    }
    if (status == ERROR_SUCCESS && !ready)
        status = CreateSchema(connection);
    for (int i = 0; status == ERROR_SUCCESS && i < kStatementCount; i++) {
        rc = sqlite3_prepare_v3(db, kStatementText[i], -1, SQLITE_PREPARE_PERSISTENT, &connection.statements[i],
                                nullptr);
        if (rc != SQLITE_OK)
            status = MapResult(rc, db);
    }
    if (status != ERROR_SUCCESS) {
        CloseConnection(connection);
        return status;
    }
    ResetValueCache(connection);
    connection.path = path;
    connection.store = StoreId{info.st_dev, info.st_ino};
    connection.pid = getpid();
    CountOpen(connection.store, 1);
    return ERROR_SUCCESS;
}

/* The connection for path, opened again when the path changed, the file was
 * removed or replaced (renamed over: either way the file has no name left), or
 * none is open. The file is asked through the descriptor kept since it was
 * opened, which costs the kernel no walk of the path; a file that was moved
 * away to another name is still the store this connection uses. */
LONG EnsureConnection(Connection &connection, const std::string &path)
{
    /* An immutable connection never sees a later commit: it serves one
     * transaction. */
    if (connection.db != nullptr && connection.path == path && !connection.immutable) {
        struct stat info;
        if (fstat(connection.pathFd, &info) == 0 && info.st_nlink > 0)
            return ERROR_SUCCESS;
    }
    CloseConnection(connection);
    return OpenStore(connection, path);
}

} // namespace

/* Runs a fixed statement (no arguments) to its end; *text receives the first
 * column of its first row when asked. */
int RunFixed(sqlite3 *db, const char *sql, std::string *text, sqlite3_int64 *number)
{
    sqlite3_stmt *statement = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    bool first = true;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        if (first) {
            if (text) {
                const unsigned char *value = sqlite3_column_text(statement, 0);
                *text = value ? reinterpret_cast<const char *>(value) : "";
            }
            if (number)
                *number = sqlite3_column_int64(statement, 0);
        }
        first = false;
    }
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

LONG ConnectToStore(Connection &connection)
{
    std::string path;
    if (!ResolveStorePath(&path))
        return ERROR_REGISTRY_IO_FAILED;
    return EnsureConnection(connection, path);
}

void ResetStatements(Connection &connection)
{
    /* Only a statement still running holds anything: the others are reset
     * already by their users. */
    for (sqlite3_stmt *statement : connection.statements)
        if (statement != nullptr && sqlite3_stmt_busy(statement))
            sqlite3_reset(statement);
}

/* Runs one of the fixed transaction statements. */
int RunControl(Connection &connection, Statement which)
{
    sqlite3_stmt *statement = connection.statements[which];
    int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

ThreadState::~ThreadState()
{
    if (connection.db != nullptr && connection.pid == getpid()) {
        /* A transaction still open here was never ended by its owner: the thread
         * is gone, so it is undone, as for a process that dies. */
        if (transaction && !sqlite3_get_autocommit(connection.db)) {
            ResetStatements(connection);
            RunControl(connection, kRollback);
        }
        CloseConnection(connection);
    }
}

/* The process id, kept current across fork by a child handler, so that the
 * check of every operation costs no system call. */
std::atomic<pid_t> processId{0};

static void NoteChildProcess()
{
    processId.store(getpid(), std::memory_order_relaxed);
}

static pid_t ProcessId()
{
    pid_t pid = processId.load(std::memory_order_relaxed);
    if (pid == 0) {
        static std::once_flag once;
        std::call_once(once, [] { pthread_atfork(nullptr, nullptr, NoteChildProcess); });
        pid = getpid();
        processId.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

ThreadState &StateSlow()
{
    ThreadState &state = ThisThread();
    if (state.connection.db != nullptr && state.connection.pid != ProcessId()) {
        Abandon(state.connection);
        state.transaction = false;
        state.grouped = false;
        state.groupFailure = 0;
        state.groupRefresh = false;
    }
    return state;
}

LONG MapResult(int rc, sqlite3 *db)
{
    switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return ERROR_SUCCESS;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        return ERROR_BADDB;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
        return ERROR_ACCESS_DENIED;
    case SQLITE_CANTOPEN:
        return db != nullptr ? ErrnoStatus(sqlite3_system_errno(db)) : ERROR_REGISTRY_IO_FAILED;
    case SQLITE_NOMEM:
    case SQLITE_TOOBIG:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

void CloseConnection(Connection &connection)
{
    if (connection.db == nullptr)
        return;
    if (connection.pid != 0 && connection.pid != getpid()) {
        Abandon(connection);
        return;
    }
    for (sqlite3_stmt *&statement : connection.statements) {
        if (statement != nullptr)
            sqlite3_finalize(statement);
        statement = nullptr;
    }
    /* The -wal file is emptied when nobody is using the store at this moment
     * (not waiting for anyone): the last connection to close removes it, but
     * two closing at once may each see the other and leave it. The copying
     * comes first, without holding anyone; the truncate then only holds the
     * writers while the file is cut. A connection of this process that is
     * still open means the store is in use: then neither this nor SQLite's own
     * checkpoint at close (which runs whenever nobody is inside a transaction
     * at that moment) touches the log. */
    bool counted = connection.store.dev != 0 || connection.store.ino != 0;
    bool othersOpen = counted && CountOpen(connection.store, -1) > 0;
    if (othersOpen)
        sqlite3_db_config(connection.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    else if (!connection.readOnly && sqlite3_get_autocommit(connection.db)) {
        sqlite3_busy_handler(connection.db, nullptr, nullptr);
        sqlite3_wal_checkpoint_v2(connection.db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        sqlite3_wal_checkpoint_v2(connection.db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    sqlite3_close_v2(connection.db);
    ResetValueCache(connection);
    connection.db = nullptr;
    connection.path.clear();
    connection.store = StoreId{};
    ClosePathFd(connection);
    connection.pid = 0;
    connection.readOnly = false;
    connection.immutable = false;
}

sqlite3_stmt *Prepared(Statement which)
{
    return ThisThread().connection.statements[which];
}

unsigned long long EnumerationSteps()
{
    return ThisThread().enumSteps;
}

} // namespace ksreg
