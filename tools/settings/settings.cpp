// settings.cpp - the agent's settings of each event (time limit per run,
// disabled), one row per event in <store without .db>.settings.db, in WAL
// mode: no reader (every user reads the machine store's) ever holds up a
// writer, the agent at its reload above all.
#include "settings/settings.h"

#include "client/client.h"
#include "commands/records.h"
#include "kosched_registry.h"
#include "schedule/localtime.h"
#include "text/time.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ks::host {

namespace {

// One row holds one event's settings. NOCASE makes the key ignore ASCII case, so "Demo" and "demo"
// are the same row. A NULL timeout is read back as 0. The loaded flag decides what a deletion may
// take: the deletes of SettingsReload and SettingsBeforeNewLives skip rows where it is 0, so
// settings stored for an event not yet loaded outlive them, while SettingsForget ignores the flag.
const char kSchema[] = "CREATE TABLE IF NOT EXISTS events ("
                       " app TEXT NOT NULL COLLATE NOCASE,"
                       " event TEXT NOT NULL COLLATE NOCASE,"
                       " timeout INTEGER,"
                       " disabled INTEGER NOT NULL DEFAULT 0,"
                       " changed TEXT NOT NULL DEFAULT '',"
                       " loaded INTEGER NOT NULL DEFAULT 0,"
                       " PRIMARY KEY (app, event));";

void Bind(sqlite3_stmt *s, int i, const std::string &v)
{
    // SQLITE_TRANSIENT makes SQLite copy the text, so v need not outlive the call. An empty string
    // is bound as '' and not as NULL, which the ?2 = '' test in SettingsForget depends on.
    sqlite3_bind_text(s, i, v.data(), (int)v.size(), SQLITE_TRANSIENT);
}

std::string Column(sqlite3_stmt *s, int i)
{
    const unsigned char *t = sqlite3_column_text(s, i);
    // The byte count is asked for after sqlite3_column_text, which may convert the value and so
    // change its length. NULL becomes an empty string.
    return t ? std::string((const char *)t, (size_t)sqlite3_column_bytes(s, i)) : std::string();
}

std::string Failure(sqlite3 *db, const std::string &what)
{
    // Call this before db is closed, and before another statement on it replaces the message. A
    // NULL db means SQLite could not even allocate the handle.
    return what + " " + SettingsPath() + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

// Opens the database for writing, making it when create is set; NULL with
// *error (and *missing when it is not there and create is not set, *denied
// when the caller may not write it).
sqlite3 *OpenForWriting(bool create, bool *missing, bool *denied, std::string *error)
{
    std::string path = SettingsPath();
    *missing = *denied = false;
    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    if (!exists && !create) {
        *missing = true;
        return nullptr;
    }
    // Who may write is the file's (or, for a new file, its directory's) own
    // rule: the machine store's is root's.
    std::string dir = path.rfind('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    // Tested up front because SQLite quietly falls back to read-only on a file it may not write,
    // and the refusal would show only at a later statement. AT_EACCESS asks for the effective
    // user. Other errors, such as a directory that does not exist, are left for the open below to
    // report.
    if (faccessat(AT_FDCWD, exists ? path.c_str() : dir.c_str(), W_OK, AT_EACCESS) != 0 &&
        (errno == EACCES || errno == EPERM || errno == EROFS)) {
        *denied = true;
        *error = "cannot write the agent's settings " + path + ": " + strerror(errno);
        return nullptr;
    }
    bool shared = ServesMachineStore();
    // The umask belongs to the whole process, so it is changed only around the open that may
    // create the file, and put back on success and failure alike.
    mode_t old = umask(shared ? 022 : 077);
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), nullptr);
    umask(old);
    if (rc != SQLITE_OK) {
        *error = Failure(db, "cannot open the agent's settings");
        // A failed open can still leave a handle that must be closed; closing NULL does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    // Only a file made just now gets its mode set; one that was there keeps the mode it has. This
    // comes before the switch to WAL, since the -wal and -shm files copy the mode.
    if (!exists)
        chmod(path.c_str(), shared ? 0644 : 0600);
    // Waits up to 10 seconds for another connection's lock instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db, 10000);
    // The machine store's keeps its -wal and -shm (made with the file's own
    // mode), which a reader who cannot write needs.
    if (shared) {
        int persist = 1;
        sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    }
    char *message = nullptr;
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &message) != SQLITE_OK ||
        sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
        *error = "cannot prepare the agent's settings " + path + ": " + (message ? message : "?");
        sqlite3_free(message);
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

// Every row of an open database.
bool ReadRows(sqlite3 *db, std::map<std::string, EventSettings> *out, std::string *error)
{
    out->clear();
    sqlite3_stmt *s = nullptr;
    int rc =
        sqlite3_prepare_v2(db, "SELECT app, event, timeout, disabled, changed, loaded FROM events", -1, &s, nullptr);
    if (rc == SQLITE_OK)
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            // The map key is both names through Lower, joined by a backslash, so callers must
            // build their lookup key the same way.
            EventSettings e;
            e.timeoutSeconds = sqlite3_column_type(s, 2) == SQLITE_NULL ? 0 : sqlite3_column_int64(s, 2);
            e.disabled = sqlite3_column_int(s, 3) != 0;
            e.changed = Column(s, 4);
            e.loaded = sqlite3_column_int(s, 5) != 0;
            (*out)[Lower(Column(s, 0)) + "\\" + Lower(Column(s, 1))] = e;
        }
    // The loop ends with SQLITE_DONE after the last row. With an error part way, the rows read so
    // far are dropped, so a caller never takes part of the table for all of it.
    bool ok = rc == SQLITE_OK || rc == SQLITE_DONE;
    if (!ok) {
        *error = Failure(db, "cannot read the agent's settings");
        out->clear();
    }
    sqlite3_finalize(s);
    return ok;
}

// Runs one statement over each (app, event); false at the first failure.
bool ForEach(sqlite3 *db, const char *sql, const std::vector<std::pair<std::string, std::string>> &events)
{
    if (events.empty())
        return true;
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
        return false;
    bool ok = true;
    for (const auto &[app, event] : events) {
        Bind(s, 1, app);
        Bind(s, 2, event);
        // A statement that matches no row also ends with SQLITE_DONE, so an event without settings
        // is no failure.
        ok = sqlite3_step(s) == SQLITE_DONE;
        // Parameters can be bound again only after a reset.
        sqlite3_reset(s);
        if (!ok)
            break;
    }
    sqlite3_finalize(s);
    return ok;
}

} // namespace

// A store "/x/registry.db" gives "/x/registry.settings.db". A path without the ending just gets
// the suffix added.
std::string SettingsPath()
{
    const char *store = KsRegistryPath();
    std::string path = store ? store : "registry.db";
    if (path.size() > 3 && path.compare(path.size() - 3, 3, ".db") == 0)
        path.resize(path.size() - 3);
    return path + ".settings.db";
}

// Opens read-only and never creates the file or its table. Missing is returned without an error
// text, so a caller can tell "no settings yet" from Failed.
SettingsReading SettingsReadAll(std::map<std::string, EventSettings> *out, std::string *error)
{
    out->clear();
    std::string path = SettingsPath();
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return SettingsReading::Missing;
        *error = "cannot read the agent's settings " + path + ": " + strerror(errno);
        return SettingsReading::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "cannot read the agent's settings " + path + ": not a file";
        return SettingsReading::Failed;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        *error = Failure(db, "cannot read the agent's settings");
        sqlite3_close(db);
        return SettingsReading::Failed;
    }
    sqlite3_busy_timeout(db, 10000);
    bool ok = ReadRows(db, out, error);
    sqlite3_close(db);
    return ok ? SettingsReading::Read : SettingsReading::Failed;
}

// Replaces the whole row, so a caller changing one field must pass the others with their present
// values. The names are updated too, so the row takes the latest spelling.
bool SettingsWrite(const std::string &app, const std::string &event, const EventSettings &s, bool *denied,
                   std::string *error)
{
    bool missing = false;
    sqlite3 *db = OpenForWriting(true, &missing, denied, error);
    if (!db)
        return false;
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db,
                                "INSERT INTO events (app, event, timeout, disabled, changed, loaded) "
                                "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (app, event) DO UPDATE SET "
                                "app = excluded.app, event = excluded.event, timeout = excluded.timeout, "
                                "disabled = excluded.disabled, changed = excluded.changed, loaded = excluded.loaded",
                                -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        Bind(st, 1, app);
        Bind(st, 2, event);
        // Zero or a negative limit is stored as NULL and comes back as 0.
        if (s.timeoutSeconds > 0)
            sqlite3_bind_int64(st, 3, s.timeoutSeconds);
        else
            sqlite3_bind_null(st, 3);
        sqlite3_bind_int(st, 4, s.disabled ? 1 : 0);
        Bind(st, 5, s.changed);
        sqlite3_bind_int(st, 6, s.loaded ? 1 : 0);
        rc = sqlite3_step(st);
    }
    bool ok = rc == SQLITE_DONE;
    if (!ok) {
        *denied = rc == SQLITE_READONLY;
        *error = Failure(db, "cannot write the agent's settings");
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ok;
}

// An empty event removes every row of the application. Without a settings file there is nothing to
// forget, which counts as success.
bool SettingsForget(const std::string &app, const std::string &event, std::string *error)
{
    bool missing = false, denied = false;
    sqlite3 *db = OpenForWriting(false, &missing, &denied, error);
    if (!db)
        return missing;
    bool ok = ForEach(db, "DELETE FROM events WHERE app = ?1 AND (?2 = '' OR event = ?2)", {{app, event}});
    if (!ok)
        *error = Failure(db, "cannot write the agent's settings");
    sqlite3_close(db);
    return ok;
}

// Marks the madeAnew events as loaded, drops the loaded rows of deleted ones, then returns what
// the table holds. An event in both lists loses its row, because the marking runs first.
std::map<std::string, EventSettings> SettingsReload(const std::vector<std::pair<std::string, std::string>> &madeAnew,
                                                    const std::vector<std::pair<std::string, std::string>> &deleted,
                                                    std::string *error)
{
    std::map<std::string, EventSettings> out;
    bool missing = false, denied = false;
    sqlite3 *db = OpenForWriting(false, &missing, &denied, error);
    if (!db) {
        if (missing)
            error->clear();
        return out;
    }
    bool writes = !madeAnew.empty() || !deleted.empty();
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not between the two steps. With both lists empty no transaction is opened.
    bool ok = !writes || sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    ok = ok && ForEach(db, "UPDATE events SET loaded = 1 WHERE app = ?1 AND event = ?2", madeAnew) &&
         ForEach(db, "DELETE FROM events WHERE app = ?1 AND event = ?2 AND loaded != 0", deleted);
    ok = ok && (!writes || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK);
    if (!ok) {
        *error = Failure(db, "cannot write the agent's settings");
        // Some errors make SQLite roll back by itself; autocommit is off only while a transaction
        // is still open. The message was taken before, as ROLLBACK would replace it.
        if (!sqlite3_get_autocommit(db))
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    // The rows are read even after a failed write, and then show the state before it. The write's
    // error is kept over a reading error.
    std::string why;
    if (!ReadRows(db, &out, &why) && error->empty())
        *error = why;
    sqlite3_close(db);
    return out;
}

// Compares on the local calendar: changed at 10:00 with a last firing at 09:00 gives true, a last
// firing at exactly 10:00 gives false. No valid last fire time counts as never fired and gives
// true; an unreadable changed time gives false and INT64_MIN in *enabledMs.
bool EnabledSinceLastFiring(const EventSettings &s, const SYSTEMTIME &lastFireTime, int64_t *enabledMs)
{
    SYSTEMTIME changed;
    int64_t enabled = ReadFormattedTime(s.changed, &changed) ? LocalMs(changed) : INT64_MIN;
    if (enabledMs != nullptr)
        *enabledMs = enabled;
    int64_t last = LocalMs(lastFireTime);
    return enabled != INT64_MIN && (last == INT64_MIN || last < enabled);
}

// Works on its own copy, so the caller's schedule keeps its options; bits other than these three
// stay set.
KoSchedSchedule WithoutCatchUp(KoSchedSchedule s)
{
    s.Options &= ~(DWORD)(Opt_TriggerIfMissed | Opt_IdleTimeOnly | Opt_PostInstall);
    return s;
}

// Removes the loaded rows of all the given events in one transaction, or none of them if a step
// fails.
bool SettingsBeforeNewLives(const std::vector<std::pair<std::string, std::string>> &events, std::string *error)
{
    if (events.empty())
        return true;
    bool missing = false, denied = false;
    sqlite3 *db = OpenForWriting(false, &missing, &denied, error);
    if (!db)
        return missing;
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK &&
              ForEach(db, "DELETE FROM events WHERE app = ?1 AND event = ?2 AND loaded != 0", events) &&
              sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) {
        *error = Failure(db, "cannot write the agent's settings");
        if (!sqlite3_get_autocommit(db))
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    return ok;
}

} // namespace ks::host
