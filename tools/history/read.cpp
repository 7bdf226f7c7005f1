// read.cpp - the run history read for the tools (a read-only connection of
// each reading's own), the database's place beside the store, and the
// columns of a row that the agent's writer shares.
#include "history/history.h"
#include "history/rows.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "kosched_registry.h"
#include "commands/records.h"

namespace ks::host {

std::string HistoryPath()
{
    const char *store = KsRegistryPath();
    std::string path = store ? store : "registry.db";
    if (path.size() > 3 && path.compare(path.size() - 3, 3, ".db") == 0)
        path.resize(path.size() - 3);
    return path + ".history.db";
}

void Bind(sqlite3_stmt *s, int i, const std::string &v)
{
    sqlite3_bind_text(s, i, v.data(), (int)v.size(), SQLITE_TRANSIENT);
}

std::string Column(sqlite3_stmt *s, int i)
{
    const unsigned char *t = sqlite3_column_text(s, i);
    return t ? std::string((const char *)t, (size_t)sqlite3_column_bytes(s, i)) : std::string();
}

RunRecord ReadRow(sqlite3_stmt *s)
{
    RunRecord r;
    r.id = sqlite3_column_int64(s, 0);
    r.app = Column(s, 1);
    r.event = Column(s, 2);
    r.action = Column(s, 3);
    r.trigger = Column(s, 4);
    r.due = Column(s, 5);
    r.start = Column(s, 6);
    r.end = Column(s, 7);
    r.hasExit = sqlite3_column_type(s, 8) != SQLITE_NULL;
    r.exitCode = sqlite3_column_int(s, 8);
    r.signal = sqlite3_column_int(s, 9);
    r.result = Column(s, 10);
    r.output = Column(s, 11);
    r.deleted = Column(s, 12);
    return r;
}

namespace {

// A read-only connection for the tools: NULL with *missing when there is no
// history (none was ever made), NULL with *error when it cannot be opened.
sqlite3 *OpenForReading(bool *missing, std::string *error)
{
    std::string path = HistoryPath();
    *missing = false;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            *missing = true;
            return nullptr;
        }
        *error = "cannot read the run history " + path + ": " + strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "cannot read the run history " + path + ": not a file";
        return nullptr;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        *error = "cannot read the run history " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 10000);
    return db;
}

// Prepares a query of the runs, the columns ReadRow reads first. A history
// made before the column "deleted" (no agent has opened it since) reads as
// one whose events all live.
int PrepareRuns(sqlite3 *db, const std::string &where, sqlite3_stmt **s)
{
    const std::string columns = "SELECT id, app, event, action, trigger, due, start, end, exit_code, signal, result, "
                                "output, ";
    int rc = sqlite3_prepare_v2(db, (columns + "deleted FROM runs " + where).c_str(), -1, s, nullptr);
    if (rc == SQLITE_ERROR && strstr(sqlite3_errmsg(db), "no such column: deleted") != nullptr)
        rc = sqlite3_prepare_v2(db, (columns + "'' FROM runs " + where).c_str(), -1, s, nullptr);
    return rc;
}

} // namespace

HistoryReading HistoryRead(const std::string &app, const std::string &event, int limit, std::vector<RunRecord> *runs,
                           std::string *error)
{
    runs->clear();
    bool missing = false;
    sqlite3 *db = OpenForReading(&missing, error);
    if (!db)
        return missing ? HistoryReading::Missing : HistoryReading::Failed;
    sqlite3_stmt *s = nullptr;
    int rc = PrepareRuns(db,
                         "WHERE (?1 = '' OR app = ?1) AND (?2 = '' OR event = ?2) "
                         "ORDER BY id DESC LIMIT ?3",
                         &s);
    if (rc == SQLITE_OK) {
        Bind(s, 1, app);
        Bind(s, 2, event);
        sqlite3_bind_int(s, 3, limit > 0 ? limit : -1);
        while ((rc = sqlite3_step(s)) == SQLITE_ROW)
            runs->push_back(ReadRow(s));
    }
    bool ok = rc == SQLITE_OK || rc == SQLITE_DONE;
    if (!ok)
        *error = "cannot read the run history " + HistoryPath() + ": " + sqlite3_errmsg(db);
    sqlite3_finalize(s);
    sqlite3_close(db);
    if (!ok) {
        runs->clear();
        return HistoryReading::Failed;
    }
    std::reverse(runs->begin(), runs->end()); // oldest first
    return HistoryReading::Read;
}

HistoryReading HistoryReadRun(const std::string &app, const std::string &event, int64_t runId, RunRecord *run,
                              bool *found, std::string *error)
{
    *run = RunRecord();
    *found = false;
    bool missing = false;
    sqlite3 *db = OpenForReading(&missing, error);
    if (!db)
        return missing ? HistoryReading::Missing : HistoryReading::Failed;
    sqlite3_stmt *s = nullptr;
    // The run of that id, or the event's runs of its ExecuteCmd, latest first.
    int rc = PrepareRuns(db,
                         "WHERE app = ?1 AND event = ?2 AND (?3 = 0 OR id = ?3) AND (?3 != 0 OR (action = 'execute' "
                         "AND result NOT LIKE 'skipped%' AND result NOT LIKE 'nothing to run%')) ORDER BY id DESC",
                         &s);
    if (rc == SQLITE_OK) {
        Bind(s, 1, app);
        Bind(s, 2, event);
        sqlite3_bind_int64(s, 3, runId);
        while (!*found && (rc = sqlite3_step(s)) == SQLITE_ROW) {
            RunRecord r = ReadRow(s);
            if (runId == 0 && !r.deleted.empty())
                continue; // the runs of a deleted event of that name are another event's
            *run = std::move(r);
            *found = true;
        }
    }
    bool ok = rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW;
    sqlite3_finalize(s);
    s = nullptr;
    // A history that no agent has opened since outputs were kept has the tail alone.
    if (ok && *found &&
        sqlite3_prepare_v2(db, "SELECT output, dropped FROM outputs WHERE id = ?", -1, &s, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(s, 1, run->id);
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            const void *bytes = sqlite3_column_blob(s, 0);
            run->kept.assign(bytes ? (const char *)bytes : "", (size_t)sqlite3_column_bytes(s, 0));
            run->dropped = sqlite3_column_int64(s, 1);
            run->hasKept = true;
        }
        ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
    }
    if (!ok)
        *error = "cannot read the run history " + HistoryPath() + ": " + sqlite3_errmsg(db);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return ok ? HistoryReading::Read : HistoryReading::Failed;
}

std::map<std::string, RunRecord> HistoryLastResults(std::string *error)
{
    std::map<std::string, RunRecord> out;
    bool missing = false;
    sqlite3 *db = OpenForReading(&missing, error);
    if (!db)
        return out;
    sqlite3_stmt *s = nullptr;
    int rc = PrepareRuns(db, "WHERE id IN (SELECT max(id) FROM runs WHERE action = 'execute' GROUP BY app, event)", &s);
    if (rc == SQLITE_OK)
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            RunRecord r = ReadRow(s);
            if (r.deleted.empty()) // the last run of a deleted event is no result of the one of its name now
                out[Lower(r.app) + "\\" + Lower(r.event)] = r;
        }
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        *error = "cannot read the run history " + HistoryPath() + ": " + sqlite3_errmsg(db);
        out.clear();
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

} // namespace ks::host
