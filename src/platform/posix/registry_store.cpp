/* registry_store.cpp - the store file under the registry: where it lives, the
 * per-thread SQLite connection to it, its schema, and the transactions that
 * registry operations run in.
 *
 * The schema:
 *   keys(id, parent, name, uname): one row per key; the root HKEY_LOCAL_MACHINE
 *     is the fixed row 1. uname is the name folded to upper case (ASCII); names
 *     are unique per parent by uname, and subkeys enumerate in uname order.
 *     Ids come from AUTOINCREMENT and are never reused, so a handle to a deleted
 *     key stays deleted even when a key of the same path is made again.
 *   vals(id, key, name, uname, type, data): one row per value; values enumerate
 *     in id order (the order they were first created; a replaced value keeps its
 *     row). data holds the exact bytes.
 * PRAGMA user_version is 1 for this layout; a database with another version, or
 * one that holds tables of its own, is not a registry (ERROR_BADDB). */
#include "registry_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include <pthread.h>
#include <thread>
#include <vector>

namespace ksreg {

namespace {

const int kSchemaVersion = 1;
const int kBusyTimeoutMs = 10000;

/* Waits for a lock another connection holds: short, slightly random naps, so
 * that a waiting writer is back soon after the lock is free (SQLite's own timer
 * sleeps up to 100 ms at a time), up to kBusyTimeoutMs in all. */
int BusyWait(void *, int count)
{
    thread_local std::chrono::steady_clock::time_point start;
    thread_local unsigned seed = 0;
    auto now = std::chrono::steady_clock::now();
    if (count == 0) {
        start = now;
        if (seed == 0)
            seed = (unsigned)getpid() * 2654435761u;
    }
    if (now - start >= std::chrono::milliseconds(kBusyTimeoutMs))
        return 0;
    seed = seed * 1103515245u + 12345u;
    int limit = count < 10 ? 100 : count < 100 ? 500 : 2000; /* microseconds */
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
    /* kChildFind */ "SELECT id FROM keys WHERE parent = ?1 AND uname = ?2",
    /* kChildInsert */ "INSERT INTO keys(parent, name, uname) VALUES (?1, ?2, ?3)",
    /* kChildAt */
    "SELECT name, uname FROM keys WHERE parent = ?1 ORDER BY uname LIMIT 1 OFFSET ?2",
    /* kChildAfter */
    "SELECT name, uname FROM keys WHERE parent = ?1 AND uname > ?2 ORDER BY uname LIMIT 1",
    /* kChildFrom */
    "SELECT name, uname FROM keys WHERE parent = ?1 AND uname >= ?2 ORDER BY uname LIMIT 1",
    /* kValueGet */ "SELECT type, data FROM vals WHERE key = ?1 AND uname = ?2",
    /* kValueSet */
    "INSERT INTO vals(key, name, uname, type, data) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key, uname) DO UPDATE SET type = excluded.type, data = excluded.data",
    /* kValueDelete */ "DELETE FROM vals WHERE key = ?1 AND uname = ?2",
    /* kValueAt */
    "SELECT id, name, type, data FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2",
    /* kValueAfter */
    "SELECT id, name, type, data FROM vals WHERE key = ?1 AND id > ?2 ORDER BY id LIMIT 1",
    /* kValueFrom */
    "SELECT id, name, type, data FROM vals WHERE key = ?1 AND id >= ?2 ORDER BY id LIMIT 1",
    /* kSubtreeDeleteValues */
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
    "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
    "DELETE FROM vals WHERE key IN tree",
    /* kSubtreeDeleteKeys */
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
    "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
    "DELETE FROM keys WHERE id IN tree",
    /* kValuesOfKey */ "SELECT uname, type, data, id FROM vals WHERE key = ?1",
    /* kValueUpdate */ "UPDATE vals SET type = ?2, data = ?3 WHERE id = ?1",
};

const char kSchemaScript[] =
    "CREATE TABLE keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " uname TEXT NOT NULL,"
    " UNIQUE(parent, uname));"
    "CREATE TABLE vals("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " uname TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, uname));"
    "CREATE INDEX vals_by_key ON vals(key, id);"
    "INSERT INTO keys(id, parent, name, uname) VALUES (1, 0, '', '');"
    "PRAGMA user_version = 1;";

thread_local ThreadState threadState;

/* Connections a forked child inherited: never closed (closing could checkpoint
 * or remove files the parent still uses), only kept reachable. */
std::mutex abandonedLock;
std::vector<sqlite3 *> *abandoned = nullptr;

void Abandon(Connection &connection)
{
    {
        std::lock_guard<std::mutex> hold(abandonedLock);
        if (abandoned == nullptr)
            abandoned = new std::vector<sqlite3 *>;
        abandoned->push_back(connection.db);
    }
    connection.db = nullptr;
    for (sqlite3_stmt *&statement : connection.statements)
        statement = nullptr;
    connection.path.clear();
    connection.store = StoreId{};
    connection.pid = 0;
}

LONG ErrnoStatus(int error)
{
    if (error == EACCES || error == EPERM || error == EROFS)
        return ERROR_ACCESS_DENIED;
    return ERROR_REGISTRY_IO_FAILED;
}

/* Creates each missing directory above the file with mode 0700 (exactly, the
 * umask notwithstanding); directories that exist are left as they are. */
LONG MakeParentDirectories(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return ERROR_SUCCESS;
    std::string directory = path.substr(0, slash);
    struct stat info;
    if (stat(directory.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode) ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
    for (size_t at = 1; at <= directory.size(); at++) {
        if (at < directory.size() && directory[at] != '/')
            continue;
        std::string prefix = directory.substr(0, at);
        if (prefix.empty() || prefix.back() == '/')
            continue;
        if (mkdir(prefix.c_str(), 0700) == 0) {
            chmod(prefix.c_str(), 0700);
        } else if (errno != EEXIST) {
            return ErrnoStatus(errno);
        }
    }
    return ERROR_SUCCESS;
}

/* Runs a fixed statement (no arguments) to its end; *text receives the first
 * column of its first row when asked. */
int RunFixed(sqlite3 *db, const char *sql, std::string *text = nullptr, sqlite3_int64 *number = nullptr)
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

/* Whether the database holds this layout (*ready) or nothing yet; anything
 * else is not a registry. Only reads. */
LONG CheckSchema(Connection &connection, bool *ready)
{
    sqlite3 *db = connection.db;
    sqlite3_int64 version = 0, objects = 0;
    /* Both in one read transaction: another process may be making the layout
     * right now. */
    int rc = RunFixed(db, "BEGIN DEFERRED");
    if (rc == SQLITE_OK)
        rc = RunFixed(db, "PRAGMA user_version", nullptr, &version);
    if (rc == SQLITE_OK)
        rc = RunFixed(db, "SELECT count(*) FROM sqlite_master", nullptr, &objects);
    if (!sqlite3_get_autocommit(db))
        RunFixed(db, "COMMIT");
    if (rc != SQLITE_OK)
        return MapResult(rc, db);
    *ready = version == kSchemaVersion;
    if (!*ready && (version != 0 || objects != 0))
        return ERROR_BADDB;
    return ERROR_SUCCESS;
}

/* Creates the layout in an empty database. */
LONG CreateSchema(Connection &connection)
{
    sqlite3 *db = connection.db;
    sqlite3_int64 version = 0, objects = 0;
    int rc;
    if (connection.readOnly)
        return ERROR_ACCESS_DENIED;
    /* Another process may be making it at the same moment: look again inside
     * the write transaction. */
    rc = RunFixed(db, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK)
        return MapResult(rc, db);
    rc = RunFixed(db, "PRAGMA user_version", nullptr, &version);
    if (rc == SQLITE_OK)
        rc = RunFixed(db, "SELECT count(*) FROM sqlite_master", nullptr, &objects);
    LONG status = ERROR_SUCCESS;
    if (rc != SQLITE_OK) {
        status = MapResult(rc, db);
    } else if (version == 0 && objects == 0) {
        rc = sqlite3_exec(db, kSchemaScript, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            status = MapResult(rc, db);
    } else if (version != kSchemaVersion) {
        status = ERROR_BADDB;
    }
    if (status == ERROR_SUCCESS) {
        rc = RunFixed(db, "COMMIT");
        if (rc != SQLITE_OK)
            status = MapResult(rc, db);
    }
    if (!sqlite3_get_autocommit(db))
        RunFixed(db, "ROLLBACK");
    return status;
}

/* Opens the store at path: directories and a file of mode 0600 made as needed,
 * WAL mode, the busy timeout, the layout checked, every statement prepared. */
LONG OpenStore(Connection &connection, const std::string &path)
{
    LONG status = MakeParentDirectories(path);
    if (status != ERROR_SUCCESS)
        return status;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        fchmod(fd, 0600);
        close(fd);
    } else if (errno != EEXIST) {
        return ErrnoStatus(errno);
    }
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return ErrnoStatus(errno);
    if (!S_ISREG(info.st_mode))
        return ERROR_REGISTRY_IO_FAILED;

    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        status = MapResult(rc, db);
        sqlite3_close_v2(db);
        return status;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, BusyWait, nullptr);
    connection.db = db;
    connection.readOnly = sqlite3_db_readonly(db, "main") == 1;

    /* The layout is checked before anything is changed, so that a file that is
     * not a registry is left exactly as it was. WAL is kept in the file; a
     * read-only store stays in whatever mode it has. synchronous=NORMAL: a
     * commit survives the death of its process (which is what the store
     * promises); only a power cut may lose the latest ones. */
    bool ready = false;
    status = CheckSchema(connection, &ready);
    if (status == ERROR_SUCCESS) {
        rc = UseWal(db);
        if (rc == SQLITE_OK)
            rc = RunFixed(db, "PRAGMA synchronous=NORMAL");
        if (rc != SQLITE_OK)
            status = MapResult(rc, db);
    }
    if (status == ERROR_SUCCESS && !ready)
        status = CreateSchema(connection);
    for (int i = 0; status == ERROR_SUCCESS && i < kStatementCount; i++) {
        rc = sqlite3_prepare_v3(db, kStatementText[i], -1, SQLITE_PREPARE_PERSISTENT,
                                &connection.statements[i], nullptr);
        if (rc != SQLITE_OK)
            status = MapResult(rc, db);
    }
    if (status != ERROR_SUCCESS) {
        CloseConnection(connection);
        return status;
    }
    connection.path = path;
    connection.store = StoreId{info.st_dev, info.st_ino};
    connection.pid = getpid();
    return ERROR_SUCCESS;
}

/* The connection for path, opened again when the path changed, the file was
 * replaced or removed, or none is open. */
LONG EnsureConnection(Connection &connection, const std::string &path)
{
    if (connection.db != nullptr && connection.path == path) {
        struct stat info;
        if (stat(path.c_str(), &info) == 0 && StoreId{info.st_dev, info.st_ino} == connection.store)
            return ERROR_SUCCESS;
    }
    CloseConnection(connection);
    return OpenStore(connection, path);
}

void ResetStatements(Connection &connection)
{
    /* Only a statement still running holds anything: the others are reset
     * already (resetting all of them after every operation cost a seventh of a
     * KoSchedGetEvent). */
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

/* Opens a transaction on this thread's connection (resolving the store path
 * first). */
LONG OpenTransaction(ThreadState &state, bool immediate)
{
    std::string path;
    if (!ResolveStorePath(&path))
        return ERROR_REGISTRY_IO_FAILED;
    LONG status = EnsureConnection(state.connection, path);
    if (status != ERROR_SUCCESS)
        return status;
    Connection &connection = state.connection;
    int rc = RunControl(connection, immediate && !connection.readOnly ? kBeginImmediate : kBeginDeferred);
    if (rc != SQLITE_OK)
        return MapResult(rc, connection.db);
    state.transaction = true;
    state.transactionDepth = state.callDepth;
    state.knownCount = 0;
    state.serial++;
    return ERROR_SUCCESS;
}

} // namespace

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
 * check of every operation costs no system call (getpid() per operation was a
 * quarter of the time of a KoSchedGetEvent). */
static std::atomic<pid_t> processId{0};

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

ThreadState &State()
{
    ThreadState &state = threadState;
    if (state.connection.db != nullptr && state.connection.pid != ProcessId()) {
        Abandon(state.connection);
        state.transaction = false;
        state.grouped = false;
        state.groupFailure = 0;
    }
    return state;
}

bool ResolveStorePath(std::string *path)
{
    const char *named = getenv("KOSCHED_REGISTRY");
    if (named != nullptr && *named != '\0') {
        *path = named;
        return true;
    }
    /* As the XDG base directories say, a relative XDG_STATE_HOME is ignored. */
    const char *state = getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        *path = std::string(state) + "/kosched/registry.db";
        return true;
    }
    std::string home;
    const char *homeVariable = getenv("HOME");
    if (homeVariable != nullptr && *homeVariable != '\0') {
        home = homeVariable;
    } else {
        struct passwd entry, *found = nullptr;
        char buffer[4096];
        if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr)
            home = found->pw_dir;
    }
    if (home.empty())
        return false;
    *path = home + "/.local/state/kosched/registry.db";
    return true;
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
    sqlite3_close_v2(connection.db);
    connection.db = nullptr;
    connection.path.clear();
    connection.store = StoreId{};
    connection.pid = 0;
    connection.readOnly = false;
}

sqlite3_stmt *Prepared(Statement which)
{
    return threadState.connection.statements[which];
}

LONG BeginOperation(bool writes)
{
    ThreadState &state = State();
    if (state.grouped && state.groupFailure != ERROR_SUCCESS)
        return state.groupFailure;
    if (state.transaction)
        return ERROR_SUCCESS;
    bool readOnlyCall = state.callDepth > 0 && state.callDepth <= ThreadState::kReadOnlyDepths &&
                        state.readOnlyCall[state.callDepth - 1];
    return OpenTransaction(state, writes || (state.callDepth > 0 && !readOnlyCall) || state.grouped);
}

LONG EndOperation(LONG status)
{
    ThreadState &state = State();
    ResetStatements(state.connection);
    if (!state.transaction || state.grouped || state.callDepth > 0)
        return status;
    LONG finished = FinishTransaction(status == ERROR_SUCCESS);
    return status != ERROR_SUCCESS ? status : finished;
}

LONG StatementFailed(int rc)
{
    ThreadState &state = State();
    LONG status = MapResult(rc, state.connection.db);
    if (state.transaction && state.connection.db != nullptr && sqlite3_get_autocommit(state.connection.db)) {
        /* SQLite undid the whole transaction itself (I/O error, full disk). */
        state.transaction = false;
        state.knownCount = 0;
        if (state.grouped)
            state.groupFailure = status;
    }
    return status;
}

LONG FinishTransaction(bool commit)
{
    ThreadState &state = State();
    Connection &connection = state.connection;
    ResetStatements(connection);
    state.knownCount = 0;
    if (!state.transaction)
        return ERROR_SUCCESS;
    state.transaction = false;
    if (connection.db == nullptr || sqlite3_get_autocommit(connection.db))
        return ERROR_SUCCESS;
    if (commit) {
        LONG planned;
        if (CommitSeamFires(&planned)) {
            RunControl(connection, kRollback);
            return planned;
        }
        int rc = RunControl(connection, kCommit);
        if (rc == SQLITE_OK)
            return ERROR_SUCCESS;
        LONG status = MapResult(rc, connection.db);
        if (!sqlite3_get_autocommit(connection.db))
            RunControl(connection, kRollback);
        return status;
    }
    RunControl(connection, kRollback);
    return ERROR_SUCCESS;
}

void CallBegin(bool readOnly)
{
    ThreadState &state = State();
    if (state.callDepth < ThreadState::kReadOnlyDepths)
        state.readOnlyCall[state.callDepth] = readOnly;
    state.callDepth++;
}

LONG CallEnd()
{
    ThreadState &state = State();
    LONG status = ERROR_SUCCESS;
    if (state.callDepth <= 0)
        return status;
    /* The transaction ends with the call that opened it: the outermost call
     * normally, or a call made from a callback after the outer call flushed. */
    if (state.transaction && !state.grouped && state.transactionDepth >= state.callDepth)
        status = FinishTransaction(true);
    else
        ResetStatements(state.connection);
    state.callDepth--;
    return status;
}

void Flush()
{
    ThreadState &state = State();
    if (state.transaction && !state.grouped)
        FinishTransaction(true);
}

unsigned long long EnumerationSteps()
{
    return threadState.enumSteps;
}

} // namespace ksreg

extern "C" {

KOSCHED_API LONG KsRegistryBegin(void)
{
    using namespace ksreg;
    ThreadState &state = State();
    if (state.grouped)
        return KSREG_ERROR_INVALID_FUNCTION;
    if (state.transaction) {
        /* Work of a call that is still open is committed first: the group starts
         * from a known state. */
        FinishTransaction(true);
    }
    LONG status = OpenTransaction(state, true);
    if (status != ERROR_SUCCESS)
        return status;
    state.grouped = true;
    state.groupFailure = ERROR_SUCCESS;
    return ERROR_SUCCESS;
}

KOSCHED_API LONG KsRegistryEnd(BOOL commit)
{
    using namespace ksreg;
    ThreadState &state = State();
    if (!state.grouped)
        return KSREG_ERROR_INVALID_FUNCTION;
    state.grouped = false;
    LONG failure = state.groupFailure;
    state.groupFailure = ERROR_SUCCESS;
    if (failure != ERROR_SUCCESS) {
        FinishTransaction(false);
        return commit ? failure : ERROR_SUCCESS;
    }
    return FinishTransaction(commit != FALSE);
}

KOSCHED_API LPCSTR KsRegistryPath(void)
{
    using namespace ksreg;
    ThreadState &state = State();
    /* An open transaction (a group, or a call's) goes on using its store. */
    if (state.transaction && state.connection.db != nullptr)
        return state.connection.path.c_str();
    if (!ResolveStorePath(&state.pathText))
        return NULL;
    return state.pathText.c_str();
}

} // extern "C"
