// test_reliability.cpp - the store under load and under sudden death, with real
// processes on one real SQLite file:
//  - eight processes at once create, set, read and delete events of shared
//    applications; every set writes a record whose every field carries the same
//    generation mark, so a read that mixes two writes is caught; at the end the
//    store holds exactly what the successful calls imply;
//  - a writer process is killed with SIGKILL at random moments; after each kill
//    the file passes SQLite's integrity check, a new process can use it at once,
//    and every event is as before the interrupted call or as after it.
#include "support/support.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// --- Generation marks --------------------------------------------------------

LPSTR KoSchedEvent::*const kEventStrings[10] = {
    &KoSchedEvent::AbortCmd,  &KoSchedEvent::CloseCmd,   &KoSchedEvent::Description,   &KoSchedEvent::DisplayName,
    &KoSchedEvent::EventIcon, &KoSchedEvent::ExecuteCmd, &KoSchedEvent::PropertiesCmd, &KoSchedEvent::ProgressCmd,
    &KoSchedEvent::StartCmd,  &KoSchedEvent::UpdateCmd};
// Runs parallel to kEventStrings: index i must name the same field in both, because MarkedEvent
// puts this name into the text of field i and CheckWhole compares by the same index.
const char *const kEventStringNames[10] = {"AbortCmd",   "CloseCmd",      "Description", "DisplayName", "EventIcon",
                                           "ExecuteCmd", "PropertiesCmd", "ProgressCmd", "StartCmd",    "UpdateCmd"};

// The order matters beyond this table: MarkedApp adds a trailing backslash to the text at index 2,
// which has to stay BasePath.
LPSTR KoSchedAppParams::*const kAppStrings[7] = {
    &KoSchedAppParams::AppIcon,  &KoSchedAppParams::AppName,  &KoSchedAppParams::BasePath, &KoSchedAppParams::MainIcon,
    &KoSchedAppParams::MenuInfo, &KoSchedAppParams::MenuText, &KoSchedAppParams::ToolTip};
const char *const kAppStringNames[7] = {"AppIcon",  "AppName",  "BasePath", "MainIcon",
                                        "MenuInfo", "MenuText", "ToolTip"};

// Field "DisplayName" with generation 1000 gives "DisplayName:1000". With the field name in the
// text, a value that lands in the wrong field is caught as well as one from the wrong generation.
std::string MarkText(const char *field, uint32_t gen)
{
    return std::string(field) + ":" + std::to_string(gen);
}

// A valid date and time derived from the mark: the store keeps the six words
// year to second, and a read normalises the time, so only valid ones round-trip.
SYSTEMTIME MarkTime(uint32_t gen)
{
    // Day of week and milliseconds stay zero here. Generation 1000 gives 2030-05-21 16:40:16.
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(2000 + gen % 97);
    t.wMonth = static_cast<WORD>(1 + gen % 12);
    // Days stop at 28 so that the date exists in every month, February included.
    t.wDay = static_cast<WORD>(1 + gen % 28);
    t.wHour = static_cast<WORD>(gen % 24);
    t.wMinute = static_cast<WORD>(gen % 60);
    t.wSecond = static_cast<WORD>((gen / 60) % 60);
    return t;
}

// The salt makes two schedules of one generation differ, so that a default schedule read back as
// the current one is caught. For generation 1000, salt 0 gives type 7, units 3, value 1000,
// options 0; salt 0x1357 (4951) gives type 2, units 1, value 4287, options 7.
KoSchedSchedule MarkSchedule(uint32_t gen, uint32_t salt)
{
    // The sum is unsigned, so a very large generation wraps around instead of overflowing, and the
    // same input still gives the same schedule.
    uint32_t g = gen + salt;
    KoSchedSchedule s{};
    // Type and units start at 1, so a marked schedule is never all zero. CheckWhole relies on this
    // to tell a current schedule that was written from one that was not.
    s.ScheduleType = 1 + g % 7;
    s.ScheduleUnits = 1 + (g / 7) % 5;
    s.ScheduleValue = static_cast<LONG>(gen ^ salt);
    s.Options = g % 8;
    s.StartTime = MarkTime(g);
    return s;
}

// An event record of one generation, with its strings.
struct MarkedEvent {
    // The record's string pointers lead into text of the same object. Keep the object alive and in
    // place while ev is in use: the pointers in a copy would still lead to the strings of the
    // original.
    KoSchedEvent ev{};
    std::string text[10];
    explicit MarkedEvent(uint32_t gen)
    {
        ev.cbSize = sizeof ev;
        for (int i = 0; i < 10; i++) {
            text[i] = MarkText(kEventStringNames[i], gen);
            // The pointer is taken only after the text has its final value, since assigning to the
            // string later could move its buffer.
            ev.*kEventStrings[i] = text[i].data();
        }
        ev.EventType = 1 + gen % 3;
        ev.AllowFlags = 1 + gen % 127;
        ev.DefaultSchedule = MarkSchedule(gen, 0);
        ev.CurrentSchedule = MarkSchedule(gen, 0x1357);
        // Never stored: a read must not give these back.
        ev.LastFireTime = MarkTime(gen + 3);
        ev.NextFireTime = MarkTime(gen + 5);
    }
};

struct MarkedApp {
    // As in MarkedEvent, the pointers in app lead into this object's own text, so the object must
    // outlive each call that gets app.
    KoSchedAppParams app{};
    std::string text[7];
    explicit MarkedApp(uint32_t gen)
    {
        app.cbSize = sizeof app;
        for (int i = 0; i < 7; i++) {
            text[i] = MarkText(kAppStringNames[i], gen);
            // The suffix has to be added before data() is taken below, because growing the string
            // may move its buffer. CheckWholeApp builds its expected record here too, so it
            // expects the same backslash.
            if (i == 2)
                text[i] += "\\";
            app.*kAppStrings[i] = text[i].data();
        }
        app.Display = gen;
        // One more than Display, so that the two numbers cannot be exchanged unnoticed.
        app.Grouping = gen + 1;
    }
};

// Compares just the six words from year to second; day of week and milliseconds are left out, as
// the store does not keep them.
bool SameStoredTime(const SYSTEMTIME &a, const SYSTEMTIME &b)
{
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
           a.wMinute == b.wMinute && a.wSecond == b.wSecond;
}

// No time from MarkTime passes this test, because its year is at least 2000.
bool ZeroStoredTime(const SYSTEMTIME &t)
{
    return SameStoredTime(t, SYSTEMTIME{});
}

// Returns "" when the schedules match, otherwise one entry for each differing field, so that a
// failure shows which parts came from another write.
std::string CompareSchedule(const char *which, const KoSchedSchedule &got, const KoSchedSchedule &want)
{
    std::ostringstream why;
    if (got.ScheduleType != want.ScheduleType)
        why << which << ".ScheduleType " << got.ScheduleType << " != " << want.ScheduleType << "; ";
    if (got.ScheduleUnits != want.ScheduleUnits)
        why << which << ".ScheduleUnits " << got.ScheduleUnits << " != " << want.ScheduleUnits << "; ";
    if (got.ScheduleValue != want.ScheduleValue)
        why << which << ".ScheduleValue " << got.ScheduleValue << " != " << want.ScheduleValue << "; ";
    if (got.Options != want.Options)
        why << which << ".Options " << got.Options << " != " << want.Options << "; ";
    if (!SameStoredTime(got.StartTime, want.StartTime))
        why << which << ".StartTime differs; ";
    return why.str();
}

// True only if every compared field is zero. One nonzero field is enough to make CheckWhole
// compare the whole schedule, so a partly written one is reported and not taken for an unwritten
// one.
bool ZeroSchedule(const KoSchedSchedule &s)
{
    return s.ScheduleType == 0 && s.ScheduleUnits == 0 && s.ScheduleValue == 0 && s.Options == 0 &&
           ZeroStoredTime(s.StartTime);
}

// How an event reads: its generation, and whether its current schedule carries
// that generation too (the current schedule reads as zero until the host created
// its key and a set wrote it).
struct EventState {
    uint32_t gen = 0; // 0: no such event
    bool current = false;
    // Both members count: an event of the right generation whose current schedule is missing is
    // not equal to one that has it.
    bool operator==(const EventState &) const = default;
};

std::string Describe(const EventState &s)
{
    if (!s.gen)
        return "absent";
    return "gen " + std::to_string(s.gen) + (s.current ? " with current schedule" : "");
}

// Checks that a read event is whole: every field from one generation. Returns
// "" and the state, or what is wrong.
std::string CheckWhole(const KoSchedEvent &ev, EventState *state)
{
    // From here to the end the state is filled in only when all checks pass; on a problem the
    // caller's value stays as it was.
    if (ev.cbSize != sizeof ev)
        return "cbSize changed";
    if (!ev.DisplayName)
        return "no DisplayName";
    unsigned long gen = 0;
    // DisplayName supplies the generation that the other fields are measured against. Zero is
    // refused because EventState uses it for "no such event".
    if (sscanf(ev.DisplayName, "DisplayName:%lu", &gen) != 1 || gen == 0)
        return std::string("DisplayName without a mark: ") + ev.DisplayName;
    // The expected record is built by the same code that built the written one, so a change to the
    // marks applies to both sides. DisplayName itself is compared again in the loop, which catches
    // extra text after the number that sscanf would accept.
    MarkedEvent want(static_cast<uint32_t>(gen));
    std::ostringstream why;
    for (int i = 0; i < 10; i++) {
        const char *got = ev.*kEventStrings[i];
        if (!got || want.text[i] != got)
            why << kEventStringNames[i] << " \"" << (got ? got : "(null)") << "\"; ";
    }
    if (ev.EventType != want.ev.EventType)
        why << "EventType " << ev.EventType << " != " << want.ev.EventType << "; ";
    if (ev.AllowFlags != want.ev.AllowFlags)
        why << "AllowFlags " << ev.AllowFlags << " != " << want.ev.AllowFlags << "; ";
    why << CompareSchedule("DefaultSchedule", ev.DefaultSchedule, want.ev.DefaultSchedule);
    // An all-zero current schedule is a valid reading and gives current = false. Whether it should
    // have been there is decided by the caller, who knows if the key existed.
    bool current = !ZeroSchedule(ev.CurrentSchedule);
    if (current)
        why << CompareSchedule("CurrentSchedule", ev.CurrentSchedule, want.ev.CurrentSchedule);
    if (!ZeroStoredTime(ev.LastFireTime))
        why << "LastFireTime not zero; ";
    std::string problems = why.str();
    if (!problems.empty())
        return "mixed record of gen " + std::to_string(gen) + ": " + problems;
    state->gen = static_cast<uint32_t>(gen);
    state->current = current;
    return "";
}

// Works like CheckWhole, with AppName supplying the generation. It reports the generation through
// genOut only when the record is whole.
std::string CheckWholeApp(const KoSchedAppParams &app, uint32_t *genOut)
{
    if (!app.AppName)
        return "no AppName";
    unsigned long gen = 0;
    if (sscanf(app.AppName, "AppName:%lu", &gen) != 1 || gen == 0)
        return std::string("AppName without a mark: ") + app.AppName;
    MarkedApp want(static_cast<uint32_t>(gen));
    std::ostringstream why;
    for (int i = 0; i < 7; i++) {
        const char *got = app.*kAppStrings[i];
        if (!got || want.text[i] != got)
            why << kAppStringNames[i] << " \"" << (got ? got : "(null)") << "\"; ";
    }
    if (app.Display != want.app.Display || app.Grouping != want.app.Grouping)
        why << "Display/Grouping " << app.Display << "/" << app.Grouping << "; ";
    if (!why.str().empty())
        return "mixed application record of gen " + std::to_string(gen) + ": " + why.str();
    *genOut = static_cast<uint32_t>(gen);
    return "";
}

// Reads one event: ERROR_SUCCESS with its state, or the status of the read.
DWORD ReadEvent(const std::string &app, const std::string &event, EventState *state, std::string *why)
{
    // The check has to come before KoSchedFreeEvent, since it reads the strings that the record
    // points to. When the read fails, the state is reset to absent and why is left untouched, so
    // callers look at the status first.
    KoSchedEvent ev{};
    ev.cbSize = sizeof ev;
    DWORD status = KoSchedGetEvent(app.c_str(), event.c_str(), &ev);
    *state = EventState{};
    if (status == ERROR_SUCCESS)
        *why = CheckWhole(ev, state);
    KoSchedFreeEvent(&ev);
    return status;
}

// The host's part: it creates the event's "CurrentSchedule" key, but only while
// the event exists (one transaction), so that it never brings a deleted event
// back as an empty key.
LONG HostCreateCurrent(const std::string &app, const std::string &event, bool *created)
{
    *created = false;
    std::string path = kstest::SettingsPath(app + "\\Events\\" + event);
    // After a successful begin every path below reaches KsRegistryEnd. The open and the create sit
    // inside one transaction, so no other process can delete the event between them.
    LONG status = KsRegistryBegin();
    if (status != ERROR_SUCCESS)
        return status;
    HKEY key = NULL;
    // The event's key is opened, not created, so a deleted event ends in ERROR_FILE_NOT_FOUND and
    // nothing is written.
    status = RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key);
    if (status == ERROR_SUCCESS) {
        HKEY current = NULL;
        status = RegCreateKeyA(key, "CurrentSchedule", &current);
        if (status == ERROR_SUCCESS) {
            RegCloseKey(current);
            *created = true;
        }
        RegCloseKey(key);
    }
    // A missing event is an ordinary outcome and ends the transaction the same way as success. The
    // caller still gets ERROR_FILE_NOT_FOUND, with created left false.
    LONG end = KsRegistryEnd(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND);
    // If the end itself fails, the key cannot be counted as made, so created is taken back and
    // this status replaces the earlier one.
    if (end != ERROR_SUCCESS) {
        *created = false;
        return end;
    }
    return status;
}

// SQLite's own verdict on the file, from a connection of its own (read only).
std::string IntegrityCheck(const std::string &path)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // The message is copied into a string before the close, because its memory belongs to the
        // connection. SQLite usually hands out a connection even when the open fails, so it is
        // closed here too.
        std::string message = db ? sqlite3_errmsg(db) : "cannot open";
        sqlite3_close(db);
        return message;
    }
    // Waits up to ten seconds for a lock held by another connection instead of failing at once
    // with a busy error.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt *stmt = nullptr;
    std::string result;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) != SQLITE_OK) {
        result = sqlite3_errmsg(db);
    } else {
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            const unsigned char *text = sqlite3_column_text(stmt, 0);
            if (!result.empty())
                result += "\n";
            result += text ? reinterpret_cast<const char *>(text) : "(null)";
        }
        // A loop that ended in anything but SQLITE_DONE was cut short. The added error text keeps
        // such a result from being equal to "ok".
        if (rc != SQLITE_DONE)
            result += std::string(" [") + sqlite3_errmsg(db) + "]";
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return result;
}

std::string StorePath()
{
    // An unset variable gives an empty path, because a std::string must not be built from a null
    // pointer.
    const char *path = getenv("KOSCHED_REGISTRY");
    return path ? path : "";
}

// --- Many processes ------------------------------------------------------------

constexpr int kWorkers = 8;
// Fewer applications than workers, so that the workers meet in the same ones: 32 owned events and
// 6 common ones are spread over 3 applications.
constexpr int kApps = 3;
constexpr int kOwnedPerWorker = 4;
constexpr int kCommonPerApp = 2;
constexpr int kWorkerMillis = 3000;
// Counts steps, not time. A worker that has done 150 steps after its 3000 ms carries on to 200,
// unless kMaxWorkerMillis ends it first.
constexpr int kMinSteps = 200;
constexpr int kMaxWorkerMillis = 60000;

std::string AppName(int a)
{
    return "Shared" + std::to_string(a);
}
std::string CommonName(int c)
{
    return "Common" + std::to_string(c);
}
std::string OwnedName(int worker, int k)
{
    return "W" + std::to_string(worker) + "E" + std::to_string(k);
}
// The writer of an event and a reader in another process both work out its application from this,
// so neither has to tell the other. Worker 5 has its events 0 to 3 in applications 2, 0, 1 and 2.
int OwnedApp(int worker, int k)
{
    return (worker + k) % kApps;
}
// Generations: the worker's number in the top byte, so every set is unique.
uint32_t WorkerGen(int worker, uint32_t counter)
{
    // Worker 2 with counter 5 gives 0x03000005. The added 1 keeps worker 0 from producing
    // generation 0, which means absent. The counter has to stay below 2^24, or it would run into
    // the worker's byte.
    return (static_cast<uint32_t>(worker + 1) << 24) | counter;
}
// The test process marks its own writes with this top byte. The workers use 1 to 8, so the two
// ranges cannot meet.
constexpr uint32_t kParentGenBase = 0x7Fu << 24;

// Each worker's own events, as it knows them.
struct Owned {
    std::string app, name;
    // Exact knowledge is possible because no other worker writes or deletes this event; the others
    // only read it. A generation of 0 means that the event does not exist now.
    EventState state;
    bool currentKey = false; // the host made its "CurrentSchedule" key
};

struct Worker {
    int index = 0;
    uint32_t counter = 0;
    std::mt19937 rng;
    std::vector<Owned> owned;
    std::map<std::string, uint32_t> lastCommon; // "app\event" -> last gen set
    std::vector<std::string> errors;
    long ops = 0, reads = 0, sets = 0, deletes = 0, creates = 0, enums = 0;
    double slowestMs = 0; // the longest single step, for the report

    uint32_t NextGen() { return WorkerGen(index, ++counter); }
    // Keeps the first 20 messages and drops later ones, so that one broken condition does not
    // flood the output. The exit code depends only on whether there are any.
    void Fail(const std::string &what)
    {
        if (errors.size() < 20)
            errors.push_back(what);
    }
    // Returns null for common events and for those of other workers. The pointer leads into owned,
    // which must not grow while it is in use.
    Owned *FindOwned(const std::string &app, const std::string &name)
    {
        for (auto &o : owned)
            if (o.app == app && o.name == name)
                return &o;
        return nullptr;
    }
    // A read of any event, by Get or by an enumeration: whole, and for an event
    // of this worker exactly what it last wrote.
    void Judge(const std::string &app, const std::string &name, const EventState &got, const std::string &why,
               const char *how)
    {
        // A mixed record is reported as such and goes no further, since its state was never filled
        // in.
        if (!why.empty()) {
            Fail(std::string(how) + " " + app + "\\" + name + ": " + why);
            return;
        }
        // For events of others only wholeness can be judged, because they may change at any
        // moment. An own event must match exactly; reading one that this worker has deleted fails
        // too, as its recorded generation is 0.
        if (Owned *o = FindOwned(app, name); o && !(o->state == got))
            Fail(std::string(how) + " " + app + "\\" + name + ": read " + Describe(got) + ", wrote " +
                 Describe(o->state));
    }
};

// Called for each enumerated event, with the Worker passed through as the context. Problems are
// recorded in that worker and not returned, so the status is always ERROR_SUCCESS.
DWORD WINAPI JudgeEnumerated(LPCSTR app, LPCSTR name, KoSchedEvent *ev, KOSCHED_CONTEXT context)
{
    Worker *w = reinterpret_cast<Worker *>(context);
    EventState got;
    std::string why = CheckWhole(*ev, &got);
    w->Judge(app, name, got, why, "enumerated");
    return ERROR_SUCCESS;
}

// Does one step on an event of this worker and books the new state only after the call succeeded.
// With the key in place, 30 in 100 steps set, 15 schedule, 35 read and 20 delete.
void WorkOwned(Worker &w, Owned &o)
{
    int dice = static_cast<int>(w.rng() % 100);
    // An absent event can only be created next, whatever the dice say. Its current schedule then
    // reads as zero, because the host's key does not exist yet.
    if (!o.state.gen) {
        uint32_t gen = w.NextGen();
        MarkedEvent m(gen);
        DWORD status = KoSchedScheduleEvent(o.app.c_str(), o.name.c_str(), &m.ev);
        if (status != ERROR_SUCCESS) {
            w.Fail("schedule " + o.name + ": status " + std::to_string(status));
            return;
        }
        o.state = EventState{gen, false};
        o.currentKey = false;
        w.creates++;
        return;
    }
    // Without the key, a roll below 50 always ends here, so the set branch (below 45) is reached
    // only once the key exists. Rolls from 50 up still read or delete the event without its key.
    if (!o.currentKey && dice < 50) {
        bool created = false;
        LONG status = HostCreateCurrent(o.app, o.name, &created);
        if (status != ERROR_SUCCESS || !created)
            w.Fail("host create of " + o.name + ": status " + std::to_string(status));
        // The recorded state is not touched: an empty key still reads as a zero schedule, so
        // current becomes true only with the next set.
        o.currentKey = created;
        return;
    }
    if (dice < 45) {
        uint32_t gen = w.NextGen();
        MarkedEvent m(gen);
        DWORD status = dice < 30 ? KoSchedSetEvent(o.app.c_str(), o.name.c_str(), &m.ev)
                                 : KoSchedScheduleEvent(o.app.c_str(), o.name.c_str(), &m.ev);
        if (status != ERROR_SUCCESS) {
            w.Fail("set " + o.name + ": status " + std::to_string(status));
            return;
        }
        // Both calls rewrite the existing event, and its current schedule takes the new generation
        // because the key is there.
        o.state = EventState{gen, o.currentKey};
        w.sets++;
    } else if (dice < 80) {
        EventState got;
        std::string why;
        DWORD status = ReadEvent(o.app, o.name, &got, &why);
        if (status != ERROR_SUCCESS)
            w.Fail("get own " + o.name + ": status " + std::to_string(status));
        else
            w.Judge(o.app, o.name, got, why, "get");
        w.reads++;
    } else {
        DWORD status = KoSchedDeleteEvent(o.app.c_str(), o.name.c_str());
        if (status != ERROR_SUCCESS) {
            w.Fail("delete " + o.name + ": status " + std::to_string(status));
            return;
        }
        // The key goes with the event, so it has to be made anew after the next create.
        o.state = EventState{};
        o.currentKey = false;
        w.deletes++;
    }
}

// Does one step in an application that all workers use. Of 100 rolls, 30 set a common event, 30
// read some event, 20 enumerate, 10 read the application record and 10 write it.
void WorkShared(Worker &w)
{
    int dice = static_cast<int>(w.rng() % 100);
    int a = static_cast<int>(w.rng() % kApps);
    std::string app = AppName(a);
    if (dice < 30) {
        // A contended event: every worker sets it, nobody deletes it.
        std::string name = CommonName(static_cast<int>(w.rng() % kCommonPerApp));
        // The number is used up even if the call fails. lastCommon is changed only on success, so
        // it holds the last write that this worker knows to have reached the store.
        uint32_t gen = w.NextGen();
        MarkedEvent m(gen);
        DWORD status = KoSchedSetEvent(app.c_str(), name.c_str(), &m.ev);
        if (status != ERROR_SUCCESS)
            w.Fail("set " + app + "\\" + name + ": status " + std::to_string(status));
        else
            w.lastCommon[app + "\\" + name] = gen;
        w.sets++;
    } else if (dice < 60) {
        // Any event, of anyone: absent, or whole.
        std::string name;
        if (w.rng() % 3 == 0) {
            name = CommonName(static_cast<int>(w.rng() % kCommonPerApp));
        } else {
            int other = static_cast<int>(w.rng() % kWorkers);
            int k = static_cast<int>(w.rng() % kOwnedPerWorker);
            // The application drawn at random is replaced, because an owned event exists only in
            // the one that OwnedApp gives.
            app = AppName(OwnedApp(other, k));
            name = OwnedName(other, k);
        }
        EventState got;
        std::string why;
        DWORD status = ReadEvent(app, name, &got, &why);
        // Common events are never deleted, so for them "not found" is an error. For an owned event
        // it is an error only if this worker owns it and has it recorded as existing.
        bool common = name.rfind("Common", 0) == 0;
        if (status == ERROR_SUCCESS)
            w.Judge(app, name, got, why, "get");
        else if (status != ERROR_FILE_NOT_FOUND || common)
            w.Fail("get " + app + "\\" + name + ": status " + std::to_string(status));
        else if (Owned *o = w.FindOwned(app, name); o && o->state.gen)
            w.Fail("get own " + name + ": lost");
        w.reads++;
    } else if (dice < 80) {
        DWORD status = KoSchedEnumEvents(app.c_str(), JudgeEnumerated, reinterpret_cast<KOSCHED_CONTEXT>(&w));
        if (status != ERROR_SUCCESS)
            w.Fail("enumerate " + app + ": status " + std::to_string(status));
        w.enums++;
    } else if (dice < 90) {
        KoSchedAppParams params{};
        params.cbSize = sizeof params;
        DWORD status = KoSchedGetAppParams(app.c_str(), &params);
        uint32_t gen = 0;
        if (status != ERROR_SUCCESS)
            w.Fail("get application " + app + ": status " + std::to_string(status));
        else if (std::string why = CheckWholeApp(params, &gen); !why.empty())
            w.Fail(app + ": " + why);
        KoSchedFreeAppParams(&params);
        w.reads++;
    } else {
        MarkedApp m(w.NextGen());
        DWORD status = KoSchedSetAppParams(app.c_str(), &m.app);
        if (status != ERROR_SUCCESS)
            w.Fail("set application " + app + ": status " + std::to_string(status));
        w.sets++;
    }
}

// The body of one worker process. Its arguments are the worker's number, the running time in
// milliseconds and the path of the report that the test reads back afterwards.
KSTEST_CHILD(reliability_worker)
{
    if (args.size() < 3)
        return 2;
    Worker w;
    w.index = std::atoi(args[0].c_str());
    int millis = std::atoi(args[1].c_str());
    std::string out = args[2];
    // The worker's number and process id give each process its own sequence of calls.
    w.rng.seed(static_cast<unsigned>(w.index * 7919 + getpid()));
    for (int k = 0; k < kOwnedPerWorker; k++)
        w.owned.push_back(Owned{AppName(OwnedApp(w.index, k)), OwnedName(w.index, k), {}, false});

    // At least the given time, and at least kMinSteps steps, so that a worker
    // that waited long for the store still takes part in every kind of call;
    // never longer than kMaxWorkerMillis.
    auto start = Clock::now();
    auto end = start + std::chrono::milliseconds(millis);
    auto hardEnd = start + std::chrono::milliseconds(kMaxWorkerMillis);
    for (;;) {
        auto now = Clock::now();
        if ((now >= end && w.ops >= kMinSteps) || now >= hardEnd)
            break;
        if (w.rng() % 2)
            WorkOwned(w, w.owned[w.rng() % w.owned.size()]);
        else
            WorkShared(w);
        w.ops++;
        // Taken from the start of the step, so the figure includes any time spent waiting for the
        // other processes to let go of the store.
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - now).count();
        if (ms > w.slowestMs)
            w.slowestMs = ms;
    }

    std::ofstream file(out);
    // The report is plain words separated by blanks, which the test reads with >>. This works
    // because no application or event name here contains a blank. Absent events are listed too,
    // with generation 0, so that the test can check that they are gone.
    for (auto &o : w.owned)
        file << "own " << o.app << " " << o.name << " " << o.state.gen << " " << o.state.current << "\n";
    for (auto &[key, gen] : w.lastCommon)
        file << "last " << key << " " << gen << "\n";
    file << "ops " << w.ops << " " << w.reads << " " << w.sets << " " << w.deletes << " " << w.creates << " " << w.enums
         << " " << w.slowestMs << "\n";
    file.close();
    for (auto &e : w.errors)
        fprintf(stderr, "worker %d: %s\n", w.index, e.c_str());
    // The stream is tested after close(), so a report that could not be written completely also
    // fails the worker.
    return w.errors.empty() && file ? 0 : 1;
}

class ReliabilityTest : public kstest::StoreTest {};

TEST_F(ReliabilityTest, EightProcessesLoseNothingAndNeverSeeAHalfWrittenEvent)
{
    // Shared applications with their contended events, which the host has
    // already given a "CurrentSchedule" key.
    std::map<std::string, std::set<uint32_t>> finalCandidates; // "app\event" -> gens
    uint32_t parentGen = kParentGenBase;
    for (int a = 0; a < kApps; a++) {
        MarkedApp app(++parentGen);
        ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateApp(AppName(a).c_str(), &app.app));
        for (int c = 0; c < kCommonPerApp; c++) {
            MarkedEvent m(++parentGen);
            ASSERT_EQ(ERROR_SUCCESS, KoSchedScheduleEvent(AppName(a).c_str(), CommonName(c).c_str(), &m.ev));
            bool created = false;
            ASSERT_EQ(ERROR_SUCCESS, HostCreateCurrent(AppName(a), CommonName(c), &created));
            ASSERT_TRUE(created);
            // The same record is set a second time, now that the key exists, so that the current
            // schedule is written as well. Without this the check for got.current at the end would
            // fail for an event that no worker happened to set.
            ASSERT_EQ(ERROR_SUCCESS, KoSchedSetEvent(AppName(a).c_str(), CommonName(c).c_str(), &m.ev));
            // The test's own write is the first candidate. It covers a common event that none of
            // the workers sets.
            finalCandidates[AppName(a) + "\\" + CommonName(c)] = {parentGen};
        }
    }

    std::vector<kstest::Child> children;
    for (int i = 0; i < kWorkers; i++)
        children.push_back(kstest::StartChild("reliability_worker", {std::to_string(i), std::to_string(kWorkerMillis),
                                                                     dir_ + "/worker" + std::to_string(i) + ".txt"}));
    // EXPECT and not ASSERT, so that the loop waits for all workers even when one has failed.
    for (int i = 0; i < kWorkers; i++)
        EXPECT_EQ(0, kstest::WaitChild(children[i])) << "worker " << i << " failed (see its messages)";

    // What the workers' successful calls imply.
    std::map<std::string, EventState> expected; // "app\event" -> state
    bool sawCommonSet = false;
    for (int i = 0; i < kWorkers; i++) {
        std::ifstream file(dir_ + "/worker" + std::to_string(i) + ".txt");
        ASSERT_TRUE(file) << "worker " << i << " left no report";
        std::string word;
        bool sawOps = false;
        while (file >> word) {
            if (word == "own") {
                std::string app, name;
                uint32_t gen = 0;
                int current = 0;
                file >> app >> name >> gen >> current;
                expected[app + "\\" + name] = EventState{gen, current != 0};
            } else if (word == "last") {
                std::string key;
                uint32_t gen = 0;
                file >> key >> gen;
                // One candidate per worker is enough: its earlier sets were overwritten by its own
                // later one, so the final value is the last set of whichever worker came last.
                finalCandidates[key].insert(gen);
                sawCommonSet = true;
            } else if (word == "ops") {
                long ops, reads, sets, deletes, creates, enums;
                double slowestMs;
                file >> ops >> reads >> sets >> deletes >> creates >> enums >> slowestMs;
                sawOps = true;
                printf("worker %d: %ld steps: %ld reads, %ld sets, %ld deletes, %ld creates, "
                       "%ld enumerations; slowest step %.0f ms\n",
                       i, ops, reads, sets, deletes, creates, enums, slowestMs);
                // Every worker really took part in every kind of call.
                EXPECT_GT(reads, 0) << "worker " << i;
                EXPECT_GT(sets, 0) << "worker " << i;
                EXPECT_GT(deletes, 0) << "worker " << i;
                EXPECT_GT(creates, 0) << "worker " << i;
                EXPECT_GT(enums, 0) << "worker " << i;
            }
        }
        EXPECT_TRUE(sawOps) << "worker " << i;
    }
    EXPECT_TRUE(sawCommonSet);

    // The store holds exactly that: every event that should be there, whole and
    // of the right generation, and nothing else.
    for (int a = 0; a < kApps; a++) {
        std::string app = AppName(a);
        std::set<std::string> want;
        for (auto &[key, state] : expected)
            if (key.rfind(app + "\\", 0) == 0 && state.gen)
                want.insert(key.substr(app.size() + 1));
        for (int c = 0; c < kCommonPerApp; c++)
            want.insert(CommonName(c));
        auto names = kstest::SubkeyNames(kstest::SettingsPath(app + "\\Events"));
        std::set<std::string> got(names.begin(), names.end());
        EXPECT_EQ(names.size(), got.size()) << app << ": a name listed twice";
        // Works in both directions: a lost event is missing from got, and a deleted one that came
        // back is missing from want.
        EXPECT_EQ(want, got) << app;
    }
    for (auto &[key, state] : expected) {
        std::string app = key.substr(0, key.find('\\')), name = key.substr(key.find('\\') + 1);
        EventState got;
        std::string why;
        DWORD status = ReadEvent(app, name, &got, &why);
        // A deleted or never created event must read as not found, not as an empty record.
        if (!state.gen) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), status) << key;
            continue;
        }
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), status) << key;
        EXPECT_EQ("", why) << key;
        EXPECT_EQ(Describe(state), Describe(got)) << key;
    }
    for (auto &[key, gens] : finalCandidates) {
        std::string app = key.substr(0, key.find('\\')), name = key.substr(key.find('\\') + 1);
        EventState got;
        std::string why;
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), ReadEvent(app, name, &got, &why)) << key;
        EXPECT_EQ("", why) << key;
        // Must hold for every common event, because its key was made at the start, nobody deletes
        // it and each set writes the current schedule.
        EXPECT_TRUE(got.current) << key;
        // The last write wins: it is the last successful set of one of the writers.
        EXPECT_TRUE(gens.count(got.gen)) << key << " holds gen " << got.gen << ", which no writer's last set wrote";
    }
    for (int a = 0; a < kApps; a++) {
        KoSchedAppParams params{};
        params.cbSize = sizeof params;
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KoSchedGetAppParams(AppName(a).c_str(), &params));
        uint32_t gen = 0;
        EXPECT_EQ("", CheckWholeApp(params, &gen));
        KoSchedFreeAppParams(&params);
    }
    EXPECT_EQ("ok", IntegrityCheck(StorePath()));
}

// --- Killed writer -------------------------------------------------------------

constexpr int kKillEvents = 8;
constexpr int kKills = 300;
const char kKillApp[] = "KillApp";

std::string KillEventName(int e)
{
    return "K" + std::to_string(e);
}

// Shared between the writer and the test through a file mapping, so that what
// the writer wrote is still there after SIGKILL.
struct KillState {
    // The three fields are atomic one by one, not as a group. The test therefore reads them only
    // after the writer has ended.
    std::atomic<uint32_t> gen;        // 0: absent
    std::atomic<uint32_t> current;    // 0/1: the current schedule carries gen
    std::atomic<uint32_t> currentKey; // the host made "CurrentSchedule"
};
struct KillBoard {
    std::atomic<uint32_t> ops;   // calls completed, over all writers
    std::atomic<uint32_t> error; // a call failed (the writer stopped)
    std::atomic<uint32_t> nextGen;
    std::atomic<uint32_t> inflight; // a call is under way
    std::atomic<uint32_t> event;
    // The two states allowed for the announced event while inflight is 1. For all other events,
    // model holds the one allowed state.
    KillState before, after;
    KillState model[kKillEvents];
};
// An atomic that needs a lock would keep it in the memory of one process, where it protects
// nothing across the mapping.
static_assert(std::atomic<uint32_t>::is_always_lock_free);

KillBoard *MapBoard(const std::string &path, bool create)
{
    int fd = open(path.c_str(), O_RDWR | (create ? O_CREAT | O_TRUNC : 0), 0600);
    if (fd < 0)
        return nullptr;
    // Extending an empty file fills it with zero bytes, so a new board starts with every event
    // absent, no call under way and no error.
    if (create && ftruncate(fd, sizeof(KillBoard)) != 0) {
        close(fd);
        return nullptr;
    }
    void *p = mmap(nullptr, sizeof(KillBoard), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid after the descriptor is closed.
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<KillBoard *>(p);
}

// Copies field by field, because a struct of atomics cannot be assigned. A kill may land between
// two fields, so the writer copies into the model only while inflight is set.
void Store(KillState &to, const KillState &from)
{
    to.gen = from.gen.load();
    to.current = from.current.load();
    to.currentKey = from.currentKey.load();
}

// The writer: one call after another, each announced on the board before it
// starts and booked in the model once it returned.
KSTEST_CHILD(reliability_writer)
{
    if (args.empty())
        return 2;
    KillBoard *board = MapBoard(args[0], false);
    if (!board)
        return 2;
    std::mt19937 rng(static_cast<unsigned>(getpid()));
    // Has no end of its own: the process runs until it is killed or a call fails.
    for (;;) {
        int e = static_cast<int>(rng() % kKillEvents);
        std::string name = KillEventName(e);
        KillState &now = board->model[e];
        board->event = static_cast<uint32_t>(e);
        // The board is filled in while inflight is still 0. A kill in this stretch is judged by
        // the model alone, which is right because the call has not started.
        Store(board->before, now);
        Store(board->after, now);
        int dice = static_cast<int>(rng() % 100);
        enum { kSet, kSchedule, kDelete, kHost } op;
        // An absent event is only ever scheduled. A live one without a key gets it on a roll below
        // 30; otherwise rolls below 55 set, below 80 schedule and the rest delete.
        if (!now.gen)
            op = kSchedule;
        else if (!now.currentKey && dice < 30)
            op = kHost;
        else if (dice < 55)
            op = kSet;
        else if (dice < 80)
            op = kSchedule;
        else
            op = kDelete;
        uint32_t gen = 0;
        if (op == kSet || op == kSchedule) {
            // The counter lives on the board, so it carries on over all writers and no generation
            // is used twice. The states before and after a set therefore always differ.
            gen = ++board->nextGen;
            board->after.gen = gen;
            // The call can write the current schedule only where the host's key exists. A newly
            // created event has none, because a delete clears currentKey.
            board->after.current = now.currentKey.load();
        } else if (op == kDelete) {
            board->after.gen = 0;
            board->after.current = 0;
            board->after.currentKey = 0;
        } else {
            // Generation and current stay as they were: the new key is empty until the next set or
            // schedule fills it.
            board->after.currentKey = 1;
        }
        // Set after before, after and event are complete and ahead of the call itself, so a kill
        // from here on is judged by both allowed states.
        board->inflight = 1;
        LONG status;
        if (op == kHost) {
            bool created = false;
            status = HostCreateCurrent(kKillApp, name, &created);
            if (status == ERROR_SUCCESS && !created)
                status = ERROR_FILE_NOT_FOUND;
        } else if (op == kDelete) {
            status = static_cast<LONG>(KoSchedDeleteEvent(kKillApp, name.c_str()));
        } else {
            MarkedEvent m(gen);
            status = static_cast<LONG>(op == kSet ? KoSchedSetEvent(kKillApp, name.c_str(), &m.ev)
                                                  : KoSchedScheduleEvent(kKillApp, name.c_str(), &m.ev));
        }
        if (status != ERROR_SUCCESS) {
            // The top bit marks the value as an error and the test masks it off again for its
            // message: status 5 is stored as 0x80000005 and shown as 5.
            board->error = static_cast<uint32_t>(status) | 0x80000000u;
            return 1;
        }
        // The model is updated before inflight is cleared. The other way round, a kill between the
        // two would leave the old state in the model for a call that had already finished.
        Store(now, board->after);
        board->inflight = 0;
        board->ops++;
    }
}

// How the store holds an event now: generation, current schedule, and whether
// the host's key is there.
std::string ReadKillState(int e, KillState *state)
{
    EventState got;
    std::string why;
    DWORD status = ReadEvent(kKillApp, KillEventName(e), &got, &why);
    if (status == ERROR_FILE_NOT_FOUND) {
        state->gen = 0;
        state->current = 0;
        state->currentKey = 0;
        return "";
    }
    if (status != ERROR_SUCCESS)
        return "read status " + std::to_string(status);
    if (!why.empty())
        return why;
    state->gen = got.gen;
    state->current = got.current;
    // Asked for separately because an empty key and a missing one both read as a zero schedule
    // through ReadEvent.
    state->currentKey = kstest::KeyExists(
        kstest::SettingsPath(std::string(kKillApp) + "\\Events\\" + KillEventName(e) + "\\CurrentSchedule"));
    return "";
}

bool SameState(const KillState &a, const KillState &b)
{
    return a.gen == b.gen && a.current == b.current && a.currentKey == b.currentKey;
}

std::string DescribeKill(const KillState &s)
{
    return Describe(EventState{s.gen, s.current != 0}) + (s.currentKey ? " (host key)" : "");
}

TEST_F(ReliabilityTest, AKilledWriterLeavesEveryEventAsBeforeOrAfterItsCall)
{
    MarkedApp app(1);
    ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateApp(kKillApp, &app.app));
    std::string boardPath = dir_ + "/board";
    KillBoard *board = MapBoard(boardPath, true);
    ASSERT_NE(nullptr, board);
    // The first writer's first generation is 1001, well away from the 1 used for the application.
    board->nextGen = 1000;

    // A fixed seed repeats the same delays in every run; where the kills land still depends on
    // timing.
    std::mt19937 rng(12345);
    int verified = 0, killedWithCallUnderWay = 0;
    // One limit for all rounds together, not for each.
    auto deadline = Clock::now() + std::chrono::seconds(50);
    for (int round = 0; round < kKills; round++) {
        // Read before the writer starts, so that its first completed call is sure to show as a
        // change.
        uint32_t opsBefore = board->ops;
        kstest::Child child = kstest::StartChild("reliability_writer", {boardPath});
        ASSERT_GT(child.id, 0);
        // Most rounds kill a writer that is under way; some kill one that may
        // still be opening the store.
        if (round % 8 != 7) {
            // A new process can use the store at once: it completes a call.
            while (board->ops == opsBefore && !board->error && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            ASSERT_NE(opsBefore, board->ops.load()) << "round " << round << ": the writer got nothing done";
        }
        // A delay of 0 to 7999 microseconds spreads the kills over different points of a call.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 8000));
        kstest::KillChild(child);
        // The board and the store may be read only once the process is really gone, so the wait
        // has to come before the checks.
        kstest::WaitChild(child);
        ASSERT_EQ(0u, board->error.load())
            << "round " << round << ": a call failed with " << (board->error & 0x7FFFFFFF);

        ASSERT_EQ("ok", IntegrityCheck(StorePath())) << "round " << round;
        bool underWay = board->inflight != 0;
        int inflightEvent = static_cast<int>(board->event);
        killedWithCallUnderWay += underWay;
        for (int e = 0; e < kKillEvents; e++) {
            KillState got{};
            std::string why = ReadKillState(e, &got);
            ASSERT_EQ("", why) << "round " << round << ", event " << e;
            bool ok = SameState(got, board->model[e]);
            // If event 3 was being set from generation 1040 to 1041, either one is accepted here,
            // but the other seven events must still match the model exactly.
            if (underWay && e == inflightEvent)
                ok = SameState(got, board->before) || SameState(got, board->after);
            EXPECT_TRUE(ok) << "round " << round << ", event " << e << ": store holds " << DescribeKill(got)
                            << "; model " << DescribeKill(board->model[e])
                            << (underWay && e == inflightEvent
                                    ? "; call under way from " + DescribeKill(board->before) + " to " +
                                          DescribeKill(board->after)
                                    : "");
            // Stops at the first mismatch, since later rounds would build on a state that is
            // already wrong.
            if (!ok)
                return;
            // The next writer starts from what the store holds.
            Store(board->model[e], got);
        }
        // Clears what the killed writer left behind. Otherwise a next writer killed before it
        // announces a call would be counted as inside one and judged by an old before and after.
        board->inflight = 0;
        verified++;
    }
    EXPECT_EQ(kKills, verified);
    printf("kills: %d, of them inside a call: %d, calls completed: %u\n", verified, killedWithCallUnderWay,
           board->ops.load());
    // The kills did land inside calls, not only between them.
    EXPECT_GT(killedWithCallUnderWay, kKills / 2);
    munmap(board, sizeof(KillBoard));
}

} // namespace
