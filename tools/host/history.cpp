// history.cpp - the run history: one row per run (or skipped firing) with its
// event, trigger, due time, start, end, exit status or signal and the tail of its
// output, in an SQLite database of its own beside the store, never inside the
// settings tree; beside each row of a run that ran a command, its output as
// kept (the last kOutputKept bytes) in the table outputs. Each event keeps its
// latest runs only (the limit, 100 unless set). The agent's rows are queued
// and written in one transaction per turn of its loop; a write that fails
// keeps them queued and is tried again. The tools read it in history/read.cpp.
#include "agent.h"
#include "history.h"
#include "history/rows.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unordered_map>

#include <sqlite3.h>
#include <sys/stat.h>

namespace ks::host {

namespace {

sqlite3 *g_db = nullptr;
int g_limit = 100;
sqlite3_stmt *g_insert = nullptr, *g_trim = nullptr, *g_output = nullptr;

const char kSchema[] = "CREATE TABLE IF NOT EXISTS runs ("
                       " id INTEGER PRIMARY KEY,"
                       " app TEXT NOT NULL COLLATE NOCASE,"
                       " event TEXT NOT NULL COLLATE NOCASE,"
                       " action TEXT NOT NULL,"
                       " trigger TEXT NOT NULL,"
                       " due TEXT NOT NULL,"
                       " start TEXT NOT NULL,"
                       " end TEXT NOT NULL DEFAULT '',"
                       " exit_code INTEGER,"
                       " signal INTEGER,"
                       " result TEXT NOT NULL,"
                       " output TEXT NOT NULL DEFAULT '',"
                       " pid INTEGER,"
                       " start_boot_ms INTEGER,"
                       " boot TEXT NOT NULL DEFAULT '');"
                       "CREATE INDEX IF NOT EXISTS runs_by_event ON runs (app, event, id);";
// The kept output of each run, beside its row, which takes it along when it
// goes. A history made before it gains it when an agent opens it; its rows keep
// the tail in runs.output alone.
const char kOutputsSchema[] = "CREATE TABLE IF NOT EXISTS outputs ("
                              " id INTEGER PRIMARY KEY,"
                              " output BLOB NOT NULL,"
                              " dropped INTEGER NOT NULL DEFAULT 0);"
                              "CREATE TRIGGER IF NOT EXISTS outputs_follow_runs AFTER DELETE ON runs "
                              "BEGIN DELETE FROM outputs WHERE id = old.id; END;";
// The columns that a history made before they were added lacks.
const char *const kAddedColumns[] = {"pid INTEGER", "start_boot_ms INTEGER", "boot TEXT NOT NULL DEFAULT ''"};

// Rows queued for writing, by id, in the order they were first queued.
std::vector<RunRecord> g_queue;
std::unordered_map<int64_t, size_t> g_queued; // id -> place in g_queue
size_t g_queuedKept = 0;                      // bytes of kept output in g_queue
int64_t g_nextId = 1;
int64_t g_retryAt = 0;  // after a failed write: when it is tried again (monotonic ms)
bool g_failing = false; // the last write failed (logged once)
size_t g_dropped = 0;   // rows given up while the writes failed
constexpr size_t kQueueBound = 100000;
// Kept output queued at most: beyond it, while writes fail, the oldest queued
// rows give theirs up (their tail stays).
constexpr size_t kQueuedKeptBound = 64u << 20;

// Keeps the latest g_limit rows of the event, and every run that goes on.
void Trim(const std::string &app, const std::string &event)
{
    if (!g_trim)
        return;
    Bind(g_trim, 1, app);
    Bind(g_trim, 2, event);
    Bind(g_trim, 3, app);
    Bind(g_trim, 4, event);
    // The subquery finds the oldest row to keep by skipping g_limit - 1 rows from the newest. With
    // limit 3 and ids 1 to 5 it skips 5 and 4 and yields 3, so 1 and 2 are deleted. With fewer
    // rows than the limit it yields NULL, the comparison is never true and nothing is deleted.
    sqlite3_bind_int(g_trim, 5, g_limit - 1);
    sqlite3_step(g_trim);
    sqlite3_reset(g_trim);
}

// Writes the whole row (inserted, or over the row of its id, whose mark of a
// deleted event stays); false
// when the statement fails.
bool WriteRow(const RunRecord &r)
{
    if (!g_insert)
        return false;
    sqlite3_bind_int64(g_insert, 1, r.id);
    Bind(g_insert, 2, r.app);
    Bind(g_insert, 3, r.event);
    Bind(g_insert, 4, r.action);
    Bind(g_insert, 5, r.trigger);
    Bind(g_insert, 6, r.due);
    Bind(g_insert, 7, r.start);
    Bind(g_insert, 8, r.end);
    if (r.hasExit)
        sqlite3_bind_int(g_insert, 9, r.exitCode);
    else
        sqlite3_bind_null(g_insert, 9);
    if (r.signal)
        sqlite3_bind_int(g_insert, 10, r.signal);
    else
        sqlite3_bind_null(g_insert, 10);
    Bind(g_insert, 11, r.result);
    Bind(g_insert, 12, r.output);
    if (r.pid > 0)
        sqlite3_bind_int(g_insert, 13, r.pid);
    else
        sqlite3_bind_null(g_insert, 13);
    if (r.startBootMs >= 0)
        sqlite3_bind_int64(g_insert, 14, r.startBootMs);
    else
        sqlite3_bind_null(g_insert, 14);
    Bind(g_insert, 15, r.boot);
    int rc = sqlite3_step(g_insert);
    sqlite3_reset(g_insert);
    if (rc != SQLITE_DONE || !r.hasKept)
        return rc == SQLITE_DONE;
    if (!g_output)
        return false;
    sqlite3_bind_int64(g_output, 1, r.id);
    sqlite3_bind_blob64(g_output, 2, r.kept.data(), r.kept.size(), SQLITE_TRANSIENT);
    sqlite3_bind_int64(g_output, 3, r.dropped);
    rc = sqlite3_step(g_output);
    sqlite3_reset(g_output);
    return rc == SQLITE_DONE;
}

// Queued kept output over its bound: the oldest rows' is given up.
void BoundQueuedKept()
{
    for (size_t i = 0; g_queuedKept > kQueuedKeptBound && i < g_queue.size(); ++i) {
        RunRecord &r = g_queue[i];
        if (!r.hasKept)
            continue;
        g_queuedKept -= r.kept.size();
        r.hasKept = false;
        std::string().swap(r.kept);
    }
}

// Adds the columns a history made before them lacks.
void AddMissingColumns()
{
    for (const char *column : kAddedColumns) {
        std::string name(column, strchr(column, ' '));
        sqlite3_stmt *s = nullptr;
        bool present = false;
        if (sqlite3_prepare_v2(g_db, "SELECT 1 FROM pragma_table_info('runs') WHERE name = ?", -1, &s, nullptr) ==
            SQLITE_OK) {
            Bind(s, 1, name);
            present = sqlite3_step(s) == SQLITE_ROW;
        }
        sqlite3_finalize(s);
        if (!present)
            sqlite3_exec(g_db, ("ALTER TABLE runs ADD COLUMN " + std::string(column)).c_str(), nullptr, nullptr,
                         nullptr);
    }
}

// Adds to a history made before runs were told apart by the life of their
// event the column "deleted": when the agent found the event deleted (or made
// anew), "" while it lives. Rows already there keep every value.
bool AddDeletedColumn(std::string *error)
{
    sqlite3_stmt *s = nullptr;
    bool has = false;
    if (sqlite3_prepare_v2(g_db, "SELECT 1 FROM pragma_table_info('runs') WHERE name = 'deleted'", -1, &s, nullptr) ==
        SQLITE_OK)
        has = sqlite3_step(s) == SQLITE_ROW;
    sqlite3_finalize(s);
    if (has)
        return true;
    char *message = nullptr;
    if (sqlite3_exec(g_db, "ALTER TABLE runs ADD COLUMN deleted TEXT NOT NULL DEFAULT ''", nullptr, nullptr,
                     &message) != SQLITE_OK) {
        *error = message ? message : "?";
        sqlite3_free(message);
        return false;
    }
    return true;
}

} // namespace

bool HistoryOpen(std::string *error)
{
    std::string path = HistoryPath();
    // Beside the store, whose directory the store makes at its first use.
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::error_code ignored;
        std::filesystem::path dir = path.substr(0, slash);
        if (!std::filesystem::exists(dir, ignored)) {
            // Missing directories are made as the store makes them: 0700, the
            // machine store's 0755.
            mode_t old = umask(ServesMachineStore() ? 022 : 077);
            std::filesystem::create_directories(dir, ignored);
            umask(old);
        }
    }
    if (sqlite3_open_v2(path.c_str(), &g_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        *error = "cannot open the run history " + path + ": " + (g_db ? sqlite3_errmsg(g_db) : "out of memory");
        HistoryClose();
        return false;
    }
    // The machine store's history is every user's to read, as the store is;
    // it keeps its -wal and -shm, which a reader who cannot write needs.
    bool shared = ServesMachineStore();
    chmod(path.c_str(), shared ? 0644 : 0600);
    if (shared) {
        int persist = 1;
        sqlite3_file_control(g_db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    }
    sqlite3_busy_timeout(g_db, 10000);
    char *message = nullptr;
    if (sqlite3_exec(g_db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, &message) !=
            SQLITE_OK ||
        sqlite3_exec(g_db, kSchema, nullptr, nullptr, &message) != SQLITE_OK ||
        sqlite3_exec(g_db, kOutputsSchema, nullptr, nullptr, &message) != SQLITE_OK) {
        *error = "cannot prepare the run history " + path + ": " + (message ? message : "?");
        sqlite3_free(message);
        HistoryClose();
        return false;
    }
    if (std::string why; !AddDeletedColumn(&why)) {
        *error = "cannot prepare the run history " + path + ": " + why;
        HistoryClose();
        return false;
    }
    AddMissingColumns();
    sqlite3_prepare_v2(g_db,
                       "INSERT INTO runs (id, app, event, action, trigger, due, start, end, exit_code, "
                       "signal, result, output, pid, start_boot_ms, boot) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                       // A row written again keeps what the agent marked on it
                       // meanwhile (its event deleted).
                       "ON CONFLICT (id) DO UPDATE SET app = excluded.app, event = excluded.event, "
                       "action = excluded.action, trigger = excluded.trigger, due = excluded.due, "
                       "start = excluded.start, end = excluded.end, exit_code = excluded.exit_code, "
                       "signal = excluded.signal, result = excluded.result, output = excluded.output, "
                       "pid = excluded.pid, start_boot_ms = excluded.start_boot_ms, boot = excluded.boot",
                       -1, &g_insert, nullptr);
    sqlite3_prepare_v2(g_db, "INSERT OR REPLACE INTO outputs (id, output, dropped) VALUES (?, ?, ?)", -1, &g_output,
                       nullptr);
    {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(g_db, "SELECT coalesce(max(id), 0) + 1 FROM runs", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            g_nextId = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_prepare_v2(g_db,
                       "DELETE FROM runs WHERE app = ? AND event = ? AND result NOT IN ('running', 'waiting') "
                       "AND id < (SELECT id FROM runs WHERE app = ? AND event = ? ORDER BY id DESC LIMIT 1 OFFSET ?)",
                       -1, &g_trim, nullptr);
    return true;
}

void HistoryClose()
{
    g_retryAt = 0; // a last try, whatever the last failure
    if (g_db && !g_queue.empty() && !HistoryFlush())
        Error("error: %zu run history %s could not be written to %s", g_queue.size(),
              Plural(g_queue.size(), "row", "rows"), HistoryPath().c_str());
    for (sqlite3_stmt **s : {&g_insert, &g_trim, &g_output}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    if (g_db)
        sqlite3_close(g_db);
    g_db = nullptr;
    g_queue.clear();
    g_queued.clear();
    g_queuedKept = 0;
}

void HistorySetLimit(int perEvent)
{
    // At least 1, so the row just inserted survives its own trim and the offset in Trim is never
    // negative. A lower limit takes effect for an event at its next insert.
    g_limit = perEvent < 1 ? 1 : perEvent;
}

std::vector<RunRecord> HistoryUnfinished()
{
    std::vector<RunRecord> out;
    sqlite3_stmt *s = nullptr;
    if (g_db && sqlite3_prepare_v2(g_db,
                                   "SELECT id, app, event, action, trigger, due, start, end, exit_code, signal, "
                                   "result, output, deleted, pid, start_boot_ms, boot FROM runs "
                                   "WHERE end = '' AND result IN ('running', 'waiting') ORDER BY id",
                                   -1, &s, nullptr) == SQLITE_OK)
        while (sqlite3_step(s) == SQLITE_ROW) {
            RunRecord r = ReadRow(s);
            r.pid = sqlite3_column_type(s, 13) == SQLITE_NULL ? 0 : sqlite3_column_int(s, 13);
            r.startBootMs = sqlite3_column_type(s, 14) == SQLITE_NULL ? -1 : sqlite3_column_int64(s, 14);
            r.boot = Column(s, 15);
            out.push_back(std::move(r));
        }
    sqlite3_finalize(s);
    return out;
}

int64_t HistoryPut(RunRecord &r)
{
    if (r.id == 0)
        r.id = g_nextId++;
    auto it = g_queued.find(r.id);
    if (it != g_queued.end()) {
        g_queuedKept -= g_queue[it->second].kept.size();
        g_queue[it->second] = r;
        g_queuedKept += r.kept.size();
        BoundQueuedKept();
        return r.id;
    }
    if (g_queue.size() >= kQueueBound) {
        // Writes have failed for long: the oldest queued rows are given up.
        size_t drop = kQueueBound / 10;
        g_dropped += drop;
        for (size_t i = 0; i < drop; ++i)
            g_queuedKept -= g_queue[i].kept.size();
        g_queue.erase(g_queue.begin(), g_queue.begin() + (ptrdiff_t)drop);
        g_queued.clear();
        for (size_t i = 0; i < g_queue.size(); ++i)
            g_queued[g_queue[i].id] = i;
    }
    g_queued[r.id] = g_queue.size();
    g_queue.push_back(r);
    g_queuedKept += r.kept.size();
    BoundQueuedKept();
    return r.id;
}

bool HistoryPending()
{
    return !g_queue.empty();
}

int64_t HistoryRetryAtMs()
{
    return g_queue.empty() ? 0 : g_retryAt;
}

bool HistoryFlush()
{
    if (g_queue.empty())
        return true;
    if (g_retryAt != 0 && MonoMs() < g_retryAt)
        return false;
    std::string why;
    int rc = g_db && g_insert ? sqlite3_exec(g_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) : SQLITE_CANTOPEN;
    if (rc == SQLITE_OK) {
        std::vector<std::pair<std::string, std::string>> trimmed;
        for (const RunRecord &r : g_queue) {
            if (!WriteRow(r)) {
                rc = sqlite3_errcode(g_db);
                break;
            }
            std::pair<std::string, std::string> key(r.app, r.event);
            if (std::find(trimmed.begin(), trimmed.end(), key) == trimmed.end())
                trimmed.push_back(key);
        }
        for (size_t i = 0; rc == SQLITE_OK && i < trimmed.size(); ++i)
            Trim(trimmed[i].first, trimmed[i].second);
        if (rc == SQLITE_OK)
            rc = sqlite3_exec(g_db, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            why = sqlite3_errmsg(g_db);
        if (rc != SQLITE_OK && !sqlite3_get_autocommit(g_db))
            sqlite3_exec(g_db, "ROLLBACK", nullptr, nullptr, nullptr);
    } else {
        why = g_db ? sqlite3_errmsg(g_db) : "the history is not open";
    }
    if (rc != SQLITE_OK) {
        if (!g_failing)
            Error("error: cannot write the run history %s: %s; %zu %s kept in memory and written when it works "
                  "again (firings go on)",
                  HistoryPath().c_str(), why.c_str(), g_queue.size(), Plural(g_queue.size(), "row", "rows"));
        g_failing = true;
        g_retryAt = MonoMs() + 1000;
        return false;
    }
    if (g_failing) {
        Log("the run history is written again: %zu %s kept meanwhile written%s", g_queue.size(),
            Plural(g_queue.size(), "row", "rows"),
            g_dropped ? (", " + std::to_string(g_dropped) + " given up").c_str() : "");
        g_failing = false;
        g_dropped = 0;
    }
    g_retryAt = 0;
    g_queue.clear();
    g_queued.clear();
    g_queuedKept = 0;
    return true;
}

const std::string &BootId()
{
    static const std::string id = [] {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string line;
        std::getline(in, line);
        return line;
    }();
    return id;
}

void HistoryEndLives(const std::vector<std::pair<std::string, std::string>> &events, const std::string &when)
{
    if (!g_db || events.empty())
        return;
    HistoryFlush(); // the rows still queued are marked too
    sqlite3_stmt *s = nullptr;
    // No row of a living event at all (a new history, say, beside a first
    // load that makes every event's schedule): nothing to look up per event.
    if (sqlite3_prepare_v2(g_db, "SELECT 1 FROM runs WHERE deleted = '' LIMIT 1", -1, &s, nullptr) != SQLITE_OK)
        return;
    bool any = sqlite3_step(s) == SQLITE_ROW;
    sqlite3_finalize(s);
    if (!any)
        return;
    if (sqlite3_prepare_v2(g_db, "UPDATE runs SET deleted = ?1 WHERE app = ?2 AND event = ?3 AND deleted = ''", -1, &s,
                           nullptr) != SQLITE_OK)
        return;
    // One transaction for them all: a first reload of a large tree names every event.
    sqlite3_exec(g_db, "BEGIN", nullptr, nullptr, nullptr);
    std::vector<std::string> marked;
    for (const auto &[app, event] : events) {
        Bind(s, 1, when);
        Bind(s, 2, app);
        Bind(s, 3, event);
        if (sqlite3_step(s) == SQLITE_DONE && sqlite3_changes(g_db) > 0)
            marked.push_back(app + "\\" + event);
        sqlite3_reset(s);
    }
    sqlite3_exec(g_db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(s);
    // One line, however many: the first few named.
    if (marked.size() == 1) {
        Log("the run history of %s is that of a deleted event from now on", marked[0].c_str());
    } else if (!marked.empty()) {
        std::string names;
        for (size_t i = 0; i < marked.size() && i < 3; ++i)
            names += (i ? ", " : "") + marked[i];
        Log("the run history of %zu events is that of deleted events from now on: %s%s", marked.size(), names.c_str(),
            marked.size() > 3 ? ", ..." : "");
    }
}

} // namespace ks::host
