/* registry_store.cpp - the store file under the registry: where it lives, the
 * per-thread SQLite connection to it, its schema, and the transactions that
 * registry operations run in.
 *
 * The schema:
 *   keys(id, parent, name, uname, vals): one row per key; the root
 *     HKEY_LOCAL_MACHINE is the fixed row 1. uname is the name folded to upper
 *     case (ASCII); names are unique per parent by uname, and subkeys enumerate
 *     in uname order. Ids come from AUTOINCREMENT and are never reused, so a
 *     handle to a deleted key stays deleted even when a key of the same path is
 *     made again.
 *   vals is the key's values as one record (record.h). A key's values are read
 *     whole and written whole: a call's writes to a key are gathered in memory
 *     and written once, when its transaction commits.
 * PRAGMA user_version is 2 for this layout. A store of layout 1 (one row per
 * value in a table vals) is converted when it is first opened for writing; a
 * database with another version, or one that holds tables of its own, is not a
 * registry (ERROR_BADDB), nor is one whose tables have another shape. Nor is an
 * empty file: a new store is made complete under a name of its own and then
 * linked into place, so the library never leaves one empty, and SQLite would
 * take a store truncated to 0 bytes for a new database. Such files are left
 * exactly as they are (not switched to WAL). */
#include "internal.h"

#include "KoSched.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <pthread.h>
#include <thread>
#include <vector>

namespace ksreg {

namespace {

const int kSchemaVersion = 2;
const int kOldSchemaVersion = 1;
/* A record that grew past this is not kept in memory after its transaction. */
const size_t kKeepRecord = 1 << 20;
const int kBusyTimeoutMs = 10000;
/* The -wal file (see docs/store.md, "The -wal file"): SQLite's automatic
 * checkpoint is off on every connection, so that no caller's commit pays for
 * one. The host agent checkpoints (KsRegistryCheckpoint); past kWalFallbackBytes
 * a connection's own commit does, so that a store without a host stays bounded
 * too. A log of more than kWalRestartBytes is copied whole and started over
 * (waiting for the others), and a file that grew past kWalFallbackBytes is cut
 * back to that when the log starts over (journal_size_limit). */
const sqlite3_int64 kWalRestartBytes = 16 << 20;
const size_t kWalFallbackBytes = 64 << 20;
std::atomic<size_t> walFallbackBytes{kWalFallbackBytes};

/* Called by SQLite after every commit with the frames now in the -wal file; it
 * takes the place of SQLite's automatic checkpoint. */
int NoteWalFrames(void *connection, sqlite3 *, const char *, int frames)
{
    static_cast<Connection *>(connection)->walFrames = frames;
    return SQLITE_OK;
}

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
    /* kSubtreeDeleteKeys */
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL "
    "SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
    "DELETE FROM keys WHERE id IN tree",
    /* kValuesLoad */ "SELECT vals FROM keys WHERE id = ?1",
    /* kValuesStore */ "UPDATE keys SET vals = ?2 WHERE id = ?1",
    /* kDataVersion */ "PRAGMA data_version",
};

const char kSchemaScript[] =
    "CREATE TABLE keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " uname TEXT NOT NULL,"
    " vals BLOB NOT NULL DEFAULT x'',"
    " UNIQUE(parent, uname));"
    "INSERT INTO keys(id, parent, name, uname) VALUES (1, 0, '', '');"
    "PRAGMA user_version = 2;";

/* Reads a record into key's values (reusing their memory); a record that does
 * not parse is a damaged store. */
LONG DecodeValues(const unsigned char *p, size_t size, CachedKey &key)
{
    if (!DecodeRecord(p, size, key.values))
        return ERROR_BADDB;
    key.bytes = size;
    key.indexed = false;
    key.index.clear();
    return ERROR_SUCCESS;
}

/* Frees a slot; with reuse its values' memory stays for the record decoded
 * into it next (their strings keep their buffers). */
void FreeSlot(CachedKey &key, bool reuse = false)
{
    key.id = 0;
    key.dirty = false;
    key.indexed = false;
    key.index.clear();
    if (key.bytes > kKeepRecord) {
        std::vector<RecordValue>().swap(key.values);
        std::unordered_map<std::string, size_t>().swap(key.index);
    } else if (!reuse) {
        key.values.clear();
    }
    key.bytes = 0;
}

/* Forgets everything, the data version too (a connection opened or closed). */
void ResetValueCache(Connection &connection)
{
    DropValueCache(connection);
    connection.cache.version = -1;
    connection.cache.checked = false;
    std::string().swap(connection.cache.record);
}

/* After a commit: keys with very big records are not kept. */
void TrimValueCache(Connection &connection)
{
    for (CachedKey &key : connection.cache.keys)
        if (key.id != 0 && key.bytes > kKeepRecord)
            FreeSlot(key);
    if (connection.cache.record.capacity() > kKeepRecord)
        std::string().swap(connection.cache.record);
}

/* Writes key's record. */
LONG StoreKey(Connection &connection, CachedKey &key)
{
    std::string &record = connection.cache.record;
    try {
        record.clear();
        record.reserve(key.bytes);
        EncodeRecord(key.values, record);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    sqlite3_stmt *statement = connection.statements[kValuesStore];
    sqlite3_bind_int64(statement, 1, key.id);
    sqlite3_bind_blob64(statement, 2, record.data(), record.size(), SQLITE_STATIC);
    int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    sqlite3_bind_null(statement, 2);
    if (rc != SQLITE_DONE)
        return StatementFailed(rc);
    key.dirty = false;
    return ERROR_SUCCESS;
}

/* Turns a store of the layout before (one row per value in a table vals) into
 * this one, inside the open write transaction. */
LONG ConvertOldLayout(sqlite3 *db)
{
    int rc = sqlite3_exec(db, "ALTER TABLE keys ADD COLUMN vals BLOB NOT NULL DEFAULT x''", nullptr, nullptr,
                          nullptr);
    if (rc != SQLITE_OK)
        return MapResult(rc, db);
    sqlite3_stmt *read = nullptr, *write = nullptr;
    rc = sqlite3_prepare_v2(db, "SELECT key, name, type, data FROM vals ORDER BY key, id", -1, &read, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(db, "UPDATE keys SET vals = ?2 WHERE id = ?1", -1, &write, nullptr);
    std::string record;
    sqlite3_int64 current = 0;
    auto store = [&]() {
        sqlite3_bind_int64(write, 1, current);
        sqlite3_bind_blob64(write, 2, record.data(), record.size(), SQLITE_STATIC);
        int written = sqlite3_step(write);
        sqlite3_reset(write);
        record.clear();
        return written == SQLITE_DONE ? SQLITE_OK : written;
    };
    LONG status = ERROR_SUCCESS;
    try {
        while (rc == SQLITE_OK && (rc = sqlite3_step(read)) == SQLITE_ROW) {
            sqlite3_int64 key = sqlite3_column_int64(read, 0);
            if (key != current && current != 0)
                rc = store();
            if (rc != SQLITE_OK && rc != SQLITE_ROW)
                break;
            rc = SQLITE_OK;
            current = key;
            const unsigned char *name = sqlite3_column_text(read, 1);
            size_t nameLength = (size_t)sqlite3_column_bytes(read, 1);
            const void *data = sqlite3_column_blob(read, 3);
            size_t dataLength = (size_t)sqlite3_column_bytes(read, 3);
            AppendRecordEntry(record, reinterpret_cast<const char *>(name ? name : (const unsigned char *)""),
                              nameLength, (DWORD)sqlite3_column_int64(read, 2), data, dataLength);
        }
        if (rc == SQLITE_DONE)
            rc = current != 0 ? store() : SQLITE_OK;
    } catch (...) {
        status = ERROR_NOT_ENOUGH_MEMORY;
    }
    sqlite3_finalize(read);
    sqlite3_finalize(write);
    if (status == ERROR_SUCCESS && rc != SQLITE_OK)
        status = MapResult(rc, db);
    if (status == ERROR_SUCCESS) {
        rc = sqlite3_exec(db, "DROP TABLE vals; PRAGMA user_version = 2;", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            status = MapResult(rc, db);
    }
    return status;
}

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
    ThreadState *state = threadStateAddress;
    if (state == nullptr) {
        state = &threadState;
        threadStateAddress = state;
    }
    return *state;
}

/* Connections a forked child inherited: never closed (closing could checkpoint
 * or remove files the parent still uses), only kept reachable. */
std::mutex abandonedLock;
std::vector<sqlite3 *> *abandoned = nullptr;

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

/* The columns of a table as "name:type:notnull:pk,..." in their order ("" when
 * there is no such table). */
const char kColumnsOfKeys[] =
    "SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || pk, ',')"
    " FROM (SELECT * FROM pragma_table_info('keys') ORDER BY cid)";
const char kColumnsOfVals[] =
    "SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || pk, ',')"
    " FROM (SELECT * FROM pragma_table_info('vals') ORDER BY cid)";
const char kKeysColumns[] = "id:INTEGER:0:1,parent:INTEGER:1:0,name:TEXT:1:0,uname:TEXT:1:0,vals:BLOB:1:0";
const char kOldKeysColumns[] = "id:INTEGER:0:1,parent:INTEGER:1:0,name:TEXT:1:0,uname:TEXT:1:0";
const char kOldValsColumns[] =
    "id:INTEGER:0:1,key:INTEGER:1:0,name:TEXT:1:0,uname:TEXT:1:0,type:INTEGER:1:0,data:BLOB:1:0";
/* 1 when names are unique per parent (a unique index on exactly parent, uname). */
const char kUniqueNames[] =
    "SELECT count(*) FROM (SELECT group_concat(col, ',') AS cols FROM"
    " (SELECT l.name AS ix, i.name AS col FROM pragma_index_list('keys') AS l,"
    " pragma_index_info(l.name) AS i WHERE l.\"unique\" = 1 ORDER BY l.name, i.seqno)"
    " GROUP BY ix) WHERE cols = 'parent,uname'";
const char kRootRow[] = "SELECT count(*) FROM keys WHERE id = 1 AND parent = 0";

/* Whether a database of layout version (1 or 2) has that layout's tables, and
 * only those: the columns the store uses, with their types and constraints,
 * unique names per parent, and the root key. Inside a read transaction. */
int LayoutMatches(sqlite3 *db, sqlite3_int64 version, bool *matches)
{
    std::string keys, vals;
    sqlite3_int64 unique = 0, root = 0, others = 0;
    *matches = false;
    int rc = RunFixed(db, kColumnsOfKeys, &keys);
    if (rc == SQLITE_OK)
        rc = RunFixed(db, kColumnsOfVals, &vals);
    /* SQLite's own tables (sqlite_sequence, the sqlite_stat tables of ANALYZE)
     * do not count. */
    if (rc == SQLITE_OK)
        rc = RunFixed(db,
                      version == kSchemaVersion
                          ? "SELECT count(*) FROM sqlite_master WHERE type = 'table'"
                            " AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND name <> 'keys'"
                          : "SELECT count(*) FROM sqlite_master WHERE type = 'table'"
                            " AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND name NOT IN ('keys', 'vals')",
                      nullptr, &others);
    if (rc != SQLITE_OK)
        return rc;
    if (version == kSchemaVersion ? keys != kKeysColumns : keys != kOldKeysColumns || vals != kOldValsColumns)
        return SQLITE_OK;
    if (others != 0)
        return SQLITE_OK;
    rc = RunFixed(db, kUniqueNames, nullptr, &unique);
    if (rc == SQLITE_OK)
        rc = RunFixed(db, kRootRow, nullptr, &root);
    if (rc == SQLITE_OK)
        *matches = unique == 1 && root == 1;
    return rc;
}

/* Whether the database holds this layout (*ready), the layout before, or
 * nothing yet; anything else is not a registry: another version, tables of
 * another shape, tables of its own. Only reads. */
LONG CheckSchema(Connection &connection, bool *ready)
{
    sqlite3 *db = connection.db;
    sqlite3_int64 version = 0, objects = 0;
    bool matches = true;
    /* All in one read transaction: another process may be making the layout
     * right now. */
    int rc = RunFixed(db, "BEGIN DEFERRED");
    if (rc == SQLITE_OK)
        rc = RunFixed(db, "PRAGMA user_version", nullptr, &version);
    if (rc == SQLITE_OK)
        rc = RunFixed(db, "SELECT count(*) FROM sqlite_master", nullptr, &objects);
    if (rc == SQLITE_OK && (version == kSchemaVersion || version == kOldSchemaVersion))
        rc = LayoutMatches(db, version, &matches);
    if (!sqlite3_get_autocommit(db))
        RunFixed(db, "COMMIT");
    if (rc != SQLITE_OK)
        return MapResult(rc, db);
    if (!matches)
        return ERROR_BADDB;
    *ready = version == kSchemaVersion;
    if (!*ready && version != kOldSchemaVersion && (version != 0 || objects != 0))
        return ERROR_BADDB;
    return ERROR_SUCCESS;
}

/* Creates the layout in an empty database, or converts one of layout 1. */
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
    } else if (version == kOldSchemaVersion) {
        status = ConvertOldLayout(db);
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

/* Removes a file made on the way to a new store, with SQLite's files beside it. */
void RemoveWithCompanions(const std::string &path)
{
    for (const char *suffix : {"", "-journal", "-wal", "-shm"})
        unlink((path + suffix).c_str());
}

/* Puts a new, complete store at path: it is made under a name of its own in the
 * same directory (mode 0600, the layout, WAL mode), closed, and then linked to
 * path, which never replaces a file there. So the file at path is never seen
 * empty or half made, and an empty file there is a damaged store. A store that
 * another process put there first is the one used. */
LONG CreateStoreFile(const std::string &path)
{
    std::string temporary = path + ".new-XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return ErrnoStatus(errno);
    fchmod(fd, 0600);
    close(fd);
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(temporary.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, kSchemaScript, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = RunFixed(db, "PRAGMA journal_mode=WAL");
    LONG status = MapResult(rc, db);
    /* The last connection's close writes everything into the file itself and
     * removes the -wal and -shm files. */
    if (sqlite3_close_v2(db) != SQLITE_OK && status == ERROR_SUCCESS)
        status = ERROR_REGISTRY_IO_FAILED;
    if (status == ERROR_SUCCESS && link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        /* A file system without hard links may still rename without replacing. */
        int error = errno;
        if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0 &&
            errno != EEXIST)
            status = ErrnoStatus(error);
    }
    RemoveWithCompanions(temporary);
    return status;
}

/* Opens the store at path: directories and a new store of mode 0600 made as
 * needed, WAL mode, the busy timeout, the layout checked, every statement
 * prepared. */
LONG OpenStore(Connection &connection, const std::string &path)
{
    LONG status = MakeParentDirectories(path);
    if (status != ERROR_SUCCESS)
        return status;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return ErrnoStatus(errno);
        status = CreateStoreFile(path);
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
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        status = MapResult(rc, db);
        sqlite3_close_v2(db);
        close(pathFd);
        return status;
    }
    connection.pathFd = pathFd;
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, BusyWait, nullptr);
    sqlite3_wal_hook(db, NoteWalFrames, &connection);
    connection.walFrames = 0;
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
        if (rc == SQLITE_OK)
            rc = RunFixed(db, ("PRAGMA journal_size_limit=" + std::to_string(kWalFallbackBytes)).c_str());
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
        rc = sqlite3_prepare_v3(db, kStatementText[i], -1, SQLITE_PREPARE_PERSISTENT,
                                &connection.statements[i], nullptr);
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
    return ERROR_SUCCESS;
}

/* The connection for path, opened again when the path changed, the file was
 * removed or replaced (renamed over: either way the file has no name left), or
 * none is open. The file is asked through the descriptor kept since it was
 * opened, which costs the kernel no walk of the path; a file that was moved
 * away to another name is still the store this connection uses. */
LONG EnsureConnection(Connection &connection, const std::string &path)
{
    if (connection.db != nullptr && connection.path == path) {
        struct stat info;
        if (fstat(connection.pathFd, &info) == 0 && info.st_nlink > 0)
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
    connection.cache.checked = false;
    /* Subkeys are noted up to kMaxChildren; a full map starts again, so that
     * the keys walked now (the ones above an enumeration's events first) are
     * the ones kept. */
    if (connection.cache.children.size() >= ValueCache::kMaxChildren)
        ForgetChildren();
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
    /* The -wal file is emptied when nobody is using the store at this moment
     * (not waiting for anyone): the last connection to close removes it, but
     * two closing at once may each see the other and leave it. The copying
     * comes first, without holding anyone; the truncate then only holds the
     * writers while the file is cut. */
    if (!connection.readOnly && sqlite3_get_autocommit(connection.db)) {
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
}

sqlite3_stmt *Prepared(Statement which)
{
    return ThisThread().connection.statements[which];
}

LONG BeginOperation(bool writes)
{
    ThreadState &state = State();
    if (state.grouped && state.groupFailure != ERROR_SUCCESS)
        return state.groupFailure;
    /* A call whose writes were lost does no more work of its own: what it would
     * write now would be committed without what went before (calls it makes, a
     * rollback say, still run). */
    if (!state.transaction && state.callDepth > 0 && state.callDepth <= ThreadState::kReadOnlyDepths &&
        state.lostWrites[state.callDepth - 1] != ERROR_SUCCESS)
        return state.lostWrites[state.callDepth - 1];
    if (writes)
        state.connection.cache.wrote = true;
    if (state.transaction)
        return ERROR_SUCCESS;
    bool readOnlyCall = state.callDepth > 0 && state.callDepth <= ThreadState::kReadOnlyDepths &&
                        state.readOnlyCall[state.callDepth - 1];
    return OpenTransaction(state, writes || (state.callDepth > 0 && !readOnlyCall) || state.grouped);
}

LONG EndOperation(LONG status)
{
    /* Every statement was reset by its user; the end of the transaction resets
     * any that were not. */
    ThreadState &state = State();
    if (!state.transaction || state.grouped || state.callDepth > 0)
        return status;
    LONG finished = FinishTransaction(status == ERROR_SUCCESS);
    return status != ERROR_SUCCESS ? status : finished;
}

/* Keeps the status of a commit that lost the open transaction's writes for
 * every call they belonged to: the call that opened it and those nested in it.
 * The first failure of each call stays. */
static void NoteLostWrites(ThreadState &state, LONG status)
{
    int depth = state.transactionDepth > 0 ? state.transactionDepth : 1;
    for (; depth <= state.callDepth && depth <= ThreadState::kReadOnlyDepths; depth++)
        if (state.lostWrites[depth - 1] == ERROR_SUCCESS)
            state.lostWrites[depth - 1] = status;
}

LONG StatementFailed(int rc)
{
    ThreadState &state = State();
    LONG status = MapResult(rc, state.connection.db);
    if (state.transaction && state.connection.db != nullptr && sqlite3_get_autocommit(state.connection.db)) {
        /* SQLite undid the whole transaction itself (I/O error, full disk). */
        if (state.grouped)
            state.groupFailure = status;
        else if (state.connection.cache.wrote)
            NoteLostWrites(state, status);
        state.transaction = false;
        DropValueCache(state.connection);
        state.connection.cache.checked = false;
    }
    return status;
}

LONG FinishTransaction(bool commit)
{
    ThreadState &state = State();
    Connection &connection = state.connection;
    ResetStatements(connection);
    if (!state.transaction) {
        connection.cache.checked = false;
        return ERROR_SUCCESS;
    }
    if (connection.db == nullptr || sqlite3_get_autocommit(connection.db)) {
        state.transaction = false;
        DropValueCache(connection);
        connection.cache.checked = false;
        return ERROR_SUCCESS;
    }
    /* A call that met a damaged record writes nothing. */
    bool refused = commit && state.damage != ERROR_SUCCESS;
    if (refused)
        commit = false;
    /* The keys changed in memory are written first, each as one record. */
    LONG status = commit ? StoreChangedKeys() : ERROR_SUCCESS;
    state.transaction = false;
    connection.cache.checked = false;
    if (status == ERROR_SUCCESS && commit) {
        LONG planned;
        if (CommitSeamFires(&planned)) {
            status = planned;
        } else {
            int rc = RunControl(connection, kCommit);
            if (rc == SQLITE_OK) {
                TrimValueCache(connection);
                bool wrote = connection.cache.wrote;
                connection.cache.wrote = false;
                /* No host kept the -wal file small: this commit checkpoints.
                 * Past twice the size it also waits for a checkpoint another
                 * process is running, so that writers do not starve it. */
                size_t walBytes = (size_t)connection.walFrames * (size_t)connection.pageSize;
                size_t fallback = walFallbackBytes.load(std::memory_order_relaxed);
                if (wrote && walBytes >= fallback)
                    Checkpoint(connection, walBytes >= 2 * fallback);
                return ERROR_SUCCESS;
            }
            status = MapResult(rc, connection.db);
        }
    }
    if (connection.db != nullptr && !sqlite3_get_autocommit(connection.db))
        RunControl(connection, kRollback);
    /* A transaction that only read leaves what it read good. */
    if (connection.cache.wrote || status != ERROR_SUCCESS || refused)
        DropValueCache(connection);
    connection.cache.wrote = false;
    return refused ? state.damage : status;
}

/* The first commit of a new log syncs the log's header. A commit that changes
 * nothing of substance (the layout version written back as it is, which always
 * writes the database's first page) starts the log over here, so that the sync
 * falls to the checkpoint, not to a caller's commit. */
static void StartLogOver(sqlite3 *db)
{
    sqlite3_int64 version = 0;
    int rc = RunFixed(db, "BEGIN IMMEDIATE");
    if (rc == SQLITE_OK)
        rc = RunFixed(db, "PRAGMA user_version", nullptr, &version);
    if (rc == SQLITE_OK)
        rc = RunFixed(db, ("PRAGMA user_version = " + std::to_string(version)).c_str());
    RunFixed(db, rc == SQLITE_OK ? "COMMIT" : "ROLLBACK");
    if (!sqlite3_get_autocommit(db))
        RunFixed(db, "ROLLBACK");
}

LONG Checkpoint(Connection &connection, bool retry)
{
    sqlite3 *db = connection.db;
    if (db == nullptr || connection.readOnly)
        return connection.readOnly ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        int frames = 0, copied = 0;
        int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
        /* What a reader of an older state or a commit meanwhile kept back from
         * a short log waits for the next checkpoint. A longer one is copied
         * whole and the log started over (RESTART: after a PASSIVE that copied
         * it all, that only waits for readers of older states). The file keeps
         * its size, to be written over: cutting it would hold the writers for
         * as long as the file system takes to free it. */
        bool whole = rc == SQLITE_OK && frames == copied;
        if (rc == SQLITE_OK && (sqlite3_int64)frames * connection.pageSize > kWalRestartBytes) {
            rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_RESTART, &frames, &copied);
            whole = rc == SQLITE_OK;
        }
        if (whole && frames != 1)
            StartLogOver(db);
        if (rc == SQLITE_OK)
            return ERROR_SUCCESS;
        /* SQLITE_BUSY at once: another connection is checkpointing. */
        if ((rc & 0xff) != SQLITE_BUSY || !retry || std::chrono::steady_clock::now() > deadline)
            return MapResult(rc, db);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void SetWalFallbackForTests(size_t bytes)
{
    walFallbackBytes.store(bytes != 0 ? bytes : kWalFallbackBytes);
}

LONG CheckCache()
{
    Connection &connection = State().connection;
    ValueCache &cache = connection.cache;
    if (cache.checked)
        return ERROR_SUCCESS;
    /* What is kept from an earlier transaction stays good only while no other
     * connection has committed since. */
    sqlite3_stmt *statement = connection.statements[kDataVersion];
    int rc = sqlite3_step(statement);
    sqlite3_int64 version = rc == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_reset(statement);
    if (rc != SQLITE_ROW)
        return StatementFailed(rc);
    if (version != cache.version) {
        DropValueCache(connection);
        cache.version = version;
    }
    cache.checked = true;
    return ERROR_SUCCESS;
}

static std::string &ChildProbe(sqlite3_int64 parent, const std::string &uname)
{
    std::string &probe = State().connection.cache.probe;
    probe.assign(reinterpret_cast<const char *>(&parent), sizeof parent);
    probe.append(uname);
    return probe;
}

bool FindChild(sqlite3_int64 parent, const std::string &uname, sqlite3_int64 *id)
{
    ValueCache &cache = State().connection.cache;
    if (cache.children.empty())
        return false;
    auto found = cache.children.find(ChildProbe(parent, uname));
    if (found == cache.children.end())
        return false;
    *id = found->second;
    return true;
}

void NoteChild(sqlite3_int64 parent, const std::string &uname, sqlite3_int64 id)
{
    /* A walk over many keys (an enumeration) notes the first ones only: the
     * keys above them, noted first, are what later walks look up again. */
    ValueCache &cache = State().connection.cache;
    try {
        if (cache.children.size() >= ValueCache::kMaxChildren)
            return;
        cache.children.emplace(ChildProbe(parent, uname), id);
    } catch (...) {
        cache.children.clear();
    }
}

void ForgetChildren()
{
    /* clear() would keep (and sweep) every bucket of a map that once was big. */
    std::unordered_map<std::string, sqlite3_int64> &children = State().connection.cache.children;
    if (children.bucket_count() > 256)
        std::unordered_map<std::string, sqlite3_int64>().swap(children);
    else if (!children.empty())
        children.clear();
}

LONG KeyValues(sqlite3_int64 id, bool countSteps, CachedKey **out)
{
    ThreadState &state = State();
    Connection &connection = state.connection;
    ValueCache &cache = connection.cache;
    LONG checked = CheckCache();
    if (checked != ERROR_SUCCESS)
        return checked;
    cache.clock++;
    /* Most operations read the key the one before read. */
    if (cache.last != nullptr && cache.last->id == id) {
        cache.last->used = cache.clock;
        *out = cache.last;
        return ERROR_SUCCESS;
    }
    CachedKey *slot = nullptr;
    for (CachedKey &key : cache.keys) {
        if (key.id == id) {
            key.used = cache.clock;
            cache.last = &key;
            *out = &key;
            return ERROR_SUCCESS;
        }
        if (slot == nullptr || (slot->id != 0 && (key.id == 0 || key.used < slot->used)))
            slot = &key;
    }
    if (slot->dirty) {
        LONG status = StoreKey(connection, *slot);
        if (status != ERROR_SUCCESS)
            return status;
    }
    FreeSlot(*slot, true);
    sqlite3_stmt *statement = connection.statements[kValuesLoad];
    sqlite3_bind_int64(statement, 1, id);
    int rc = sqlite3_step(statement);
    LONG status = ERROR_SUCCESS;
    if (rc == SQLITE_ROW) {
        const void *record = sqlite3_column_blob(statement, 0);
        size_t size = (size_t)sqlite3_column_bytes(statement, 0);
        try {
            status = DecodeValues(static_cast<const unsigned char *>(record), record ? size : 0, *slot);
        } catch (...) {
            status = ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    if (countSteps)
        state.enumSteps += (unsigned long long)sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 1);
    sqlite3_reset(statement);
    if (rc == SQLITE_DONE)
        return ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW)
        return StatementFailed(rc);
    if (status != ERROR_SUCCESS) {
        FreeSlot(*slot);
        /* A record that does not decode fails the whole exported call, and
         * the KsRegistryBegin group it runs in. */
        if (status == ERROR_BADDB && state.callDepth > 0) {
            state.damage = ERROR_BADDB;
            if (state.grouped)
                state.groupFailure = ERROR_BADDB;
        }
        return status;
    }
    slot->id = id;
    slot->used = cache.clock;
    cache.last = slot;
    *out = slot;
    return ERROR_SUCCESS;
}

long FindValue(CachedKey &key, const std::string &uname, uint32_t hash)
{
    /* Compared by hash, a key's few values are found faster in order than
     * through a map (which would be built for every key read). */
    const size_t kLinear = 64;
    size_t count = key.values.size();
    if (count > kLinear && !key.indexed) {
        try {
            key.index.clear();
            for (size_t i = 0; i < count; i++)
                key.index.emplace(key.values[i].uname, i);
            key.indexed = true;
        } catch (...) {
            key.index.clear();
        }
    }
    if (count > kLinear && key.indexed) {
        auto found = key.index.find(uname);
        return found == key.index.end() ? -1 : (long)found->second;
    }
    /* Values are mostly read in the order they are stored: the search starts
     * after the one found last. */
    size_t start = key.next < count ? key.next : 0;
    for (size_t n = 0, i = start; n < count; n++, i = i + 1 < count ? i + 1 : 0) {
        const RecordValue &value = key.values[i];
        if (value.hash == hash && value.uname == uname) {
            key.next = i + 1;
            return (long)i;
        }
    }
    return -1;
}

LONG SetValue(CachedKey &key, const std::string &name, const std::string &uname, DWORD type,
              const std::string &data)
{
    uint32_t hash = NameHash(uname.data(), uname.size());
    long at = FindValue(key, uname, hash);
    size_t bytes = key.bytes + data.size();
    if (at >= 0)
        bytes -= key.values[(size_t)at].data.size();
    else
        bytes += kRecordHeader + name.size();
    int limit = sqlite3_limit(State().connection.db, SQLITE_LIMIT_LENGTH, -1);
    if (limit > 0 && bytes > (size_t)limit)
        return ERROR_NOT_ENOUGH_MEMORY;
    try {
        if (at >= 0) {
            RecordValue &value = key.values[(size_t)at];
            value.data.assign(data);
            value.type = type;
        } else {
            key.values.push_back(RecordValue{name, uname, hash, type, data});
        }
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY; /* the key is as it was */
    }
    key.bytes = bytes;
    key.dirty = true;
    if (at < 0 && key.indexed) {
        try {
            key.index.emplace(uname, key.values.size() - 1);
        } catch (...) {
            key.index.clear();
            key.indexed = false;
        }
    }
    return ERROR_SUCCESS;
}

void RemoveValue(CachedKey &key, size_t at)
{
    const RecordValue &value = key.values[at];
    key.bytes -= kRecordHeader + value.name.size() + value.data.size();
    key.values.erase(key.values.begin() + (long)at);
    key.indexed = false;
    key.index.clear();
    key.dirty = true;
}

LONG StoreChangedKeys()
{
    Connection &connection = State().connection;
    for (CachedKey &key : connection.cache.keys) {
        if (key.id == 0 || !key.dirty)
            continue;
        LONG status = StoreKey(connection, key);
        if (status != ERROR_SUCCESS)
            return status;
    }
    return ERROR_SUCCESS;
}

void DropValueCache(Connection &connection)
{
    for (CachedKey &key : connection.cache.keys)
        FreeSlot(key);
    ForgetKnownKeys(connection.cache);
    std::unordered_map<std::string, sqlite3_int64> &children = connection.cache.children;
    if (children.bucket_count() > 256)
        std::unordered_map<std::string, sqlite3_int64>().swap(children);
    else if (!children.empty())
        children.clear();
}

void CallBegin(bool readOnly)
{
    ThreadState &state = State();
    if (state.callDepth < ThreadState::kReadOnlyDepths) {
        state.readOnlyCall[state.callDepth] = readOnly;
        state.lostWrites[state.callDepth] = ERROR_SUCCESS;
        state.outerDamage[state.callDepth] = state.damage;
    }
    state.damage = ERROR_SUCCESS;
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
    /* Writes lost earlier in the call (at a flush) are lost whatever came after. */
    if (state.callDepth <= ThreadState::kReadOnlyDepths) {
        LONG &lost = state.lostWrites[state.callDepth - 1];
        if (lost != ERROR_SUCCESS)
            status = lost;
        lost = ERROR_SUCCESS;
    }
    if (status == ERROR_SUCCESS)
        status = state.damage;
    state.callDepth--;
    state.damage = state.callDepth < ThreadState::kReadOnlyDepths ? state.outerDamage[state.callDepth]
                                                                    : ERROR_SUCCESS;
    return status;
}

LONG Flush()
{
    ThreadState &state = State();
    if (!state.transaction || state.grouped)
        return ERROR_SUCCESS;
    LONG status = FinishTransaction(true);
    if (status != ERROR_SUCCESS)
        NoteLostWrites(state, status);
    return status;
}

bool DeferRefresh()
{
    ThreadState &state = State();
    if (!state.grouped)
        return false;
    state.groupRefresh = true;
    return true;
}

unsigned long long EnumerationSteps()
{
    return ThisThread().enumSteps;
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
         * from a known state. A failure is that call's to report. */
        LONG committed = FinishTransaction(true);
        if (committed != ERROR_SUCCESS)
            NoteLostWrites(state, committed);
    }
    LONG status = OpenTransaction(state, true);
    if (status != ERROR_SUCCESS)
        return status;
    state.grouped = true;
    state.groupFailure = ERROR_SUCCESS;
    state.groupRefresh = false;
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
    bool refresh = state.groupRefresh;
    state.groupRefresh = false;
    if (failure != ERROR_SUCCESS) {
        FinishTransaction(false);
        return commit ? failure : ERROR_SUCCESS;
    }
    LONG status = FinishTransaction(commit != FALSE);
    /* The refreshes asked for inside the group become one, sent once the group's
     * writes are committed and its lock is gone, and answered before this
     * returns. A group rolled back or lost changed nothing: no refresh. */
    if (status == ERROR_SUCCESS && commit && refresh)
        KoSchedRefreshTessary();
    return status;
}

KOSCHED_API LONG KsRegistryCheckpoint(void)
{
    using namespace ksreg;
    ThreadState &state = State();
    if (state.grouped || state.transaction)
        return KSREG_ERROR_INVALID_FUNCTION;
    std::string path;
    if (!ResolveStorePath(&path))
        return ERROR_REGISTRY_IO_FAILED;
    LONG status = EnsureConnection(state.connection, path);
    if (status != ERROR_SUCCESS)
        return status;
    return Checkpoint(state.connection, true);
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
