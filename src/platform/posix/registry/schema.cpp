/* schema.cpp - the layout of the store file: made in a new store, recognised,
 * and converted from layout 1.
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
#include "connection.h"
#include "location.h"
#include "schema.h"
#include "state.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace ksreg {

namespace {

const int kSchemaVersion = 2;
const int kOldSchemaVersion = 1;

const char kSchemaScript[] = "CREATE TABLE keys("
                             " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                             " parent INTEGER NOT NULL,"
                             " name TEXT NOT NULL,"
                             " uname TEXT NOT NULL,"
                             " vals BLOB NOT NULL DEFAULT x'',"
                             " UNIQUE(parent, uname));"
                             "INSERT INTO keys(id, parent, name, uname) VALUES (1, 0, '', '');"
                             "PRAGMA user_version = 2;";

/* Turns a store of the layout before (one row per value in a table vals) into
 * this one, inside the open write transaction. */
LONG ConvertOldLayout(sqlite3 *db)
{
    int rc = sqlite3_exec(db, "ALTER TABLE keys ADD COLUMN vals BLOB NOT NULL DEFAULT x''", nullptr, nullptr, nullptr);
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

/* The columns of a table as "name:type:notnull:pk,..." in their order ("" when
 * there is no such table). */
const char kColumnsOfKeys[] = "SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || pk, ',')"
                              " FROM (SELECT * FROM pragma_table_info('keys') ORDER BY cid)";
const char kColumnsOfVals[] = "SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || pk, ',')"
                              " FROM (SELECT * FROM pragma_table_info('vals') ORDER BY cid)";
const char kKeysColumns[] = "id:INTEGER:0:1,parent:INTEGER:1:0,name:TEXT:1:0,uname:TEXT:1:0,vals:BLOB:1:0";
const char kOldKeysColumns[] = "id:INTEGER:0:1,parent:INTEGER:1:0,name:TEXT:1:0,uname:TEXT:1:0";
const char kOldValsColumns[] =
    "id:INTEGER:0:1,key:INTEGER:1:0,name:TEXT:1:0,uname:TEXT:1:0,type:INTEGER:1:0,data:BLOB:1:0";
/* 1 when names are unique per parent (a unique index on exactly parent, uname). */
const char kUniqueNames[] = "SELECT count(*) FROM (SELECT group_concat(col, ',') AS cols FROM"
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

/* Removes a file made on the way to a new store, with SQLite's files beside it. */
void RemoveWithCompanions(const std::string &path)
{
    for (const char *suffix : {"", "-journal", "-wal", "-shm"})
        unlink((path + suffix).c_str());
}

} // namespace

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

/* Puts a new, complete store at path: it is made under a name of its own in the
 * same directory (of the mode given, the layout, WAL mode), closed, and then linked to
 * path, which never replaces a file there. So the file at path is never seen
 * empty or half made, and an empty file there is a damaged store. A store that
 * another process put there first is the one used. */
LONG CreateStoreFile(const std::string &path, mode_t mode)
{
    std::string temporary = path + ".new-XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return ErrnoStatus(errno);
    fchmod(fd, mode);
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
        if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0 && errno != EEXIST)
            status = ErrnoStatus(error);
    }
    RemoveWithCompanions(temporary);
    return status;
}

} // namespace ksreg
