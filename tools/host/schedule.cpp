// schedule.cpp - the events as the agent holds them: the reload of the whole
// tree (with the "CurrentSchedule" the agent creates from the default schedule),
// the last fire time written before a run, and when each event fires next.
//
// Next fire times of Interval and PresetTime come from the library's own rule
// (KsScheduleNextFireTime), computed for the schedule in force at the agent's
// clock. The agent adds what the library leaves to the host: which grid time a
// firing stands for, and the schedule types the library computes no time for.
#include "host.h"
#include "settings/settings.h"

#include <climits>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

#include <unistd.h>

#include "kosched_schedule.h"

namespace ks::host {

namespace {

// The schedule values of a schedule key, copied from "DefaultSchedule" into a
// new "CurrentSchedule" byte for byte (never the "EF_Allow" values).
const char *const kScheduleValues[] = {
    "ScheduleType",     "ScheduleUnits",   "ScheduleValue", "Opt_TriggerIfMissed",
    "Opt_IdleTimeOnly", "Opt_PostInstall", "SSA_Year",      "SSA_Month",
    "SSA_Day",          "SSA_Hour",        "SSA_Minute",    "SSA_Second",
};
const char *const kLastFireValues[] = {"LFT_Year", "LFT_Month", "LFT_Day", "LFT_Hour", "LFT_Minute", "LFT_Second"};

struct KeyHandle {
    HKEY h = nullptr;
    ~KeyHandle()
    {
        if (h)
            RegCloseKey(h);
    }
};

// What CreateCurrentSchedules found of each event.
enum class Found { Created, Existed, Gone };

// Creates "CurrentSchedule" for each event that lacks it and copies the
// schedule values of its "DefaultSchedule" into it, all in one transaction.
// The event key is opened, never created: an event (or its application)
// deleted since the tree was read stays deleted (Gone). An event that has a
// "CurrentSchedule" (an empty one read as no schedule, or one given it
// meanwhile by a writer, whose refresh brings it to the agent) keeps it
// (Existed). The events come grouped by application, as the tree is read:
// each application's "Events" key is opened once.
unsigned long CreateCurrentSchedules(const std::vector<HostEvent *> &events, std::vector<Found> *found)
{
    found->assign(events.size(), Found::Created);
    LONG status = KsRegistryBegin();
    if (status != ERROR_SUCCESS)
        return (unsigned long)status;
    KeyHandle eventsKey;
    LONG eventsStatus = ERROR_FILE_NOT_FOUND;
    const std::string *app = nullptr;
    for (size_t i = 0; i < events.size(); ++i) {
        HostEvent *e = events[i];
        if (app == nullptr || *app != e->app) {
            if (eventsKey.h)
                RegCloseKey(eventsKey.h);
            eventsKey.h = nullptr;
            eventsStatus = RegOpenKeyA(HKEY_LOCAL_MACHINE, (AppPath(e->app) + "\\Events").c_str(), &eventsKey.h);
            app = &e->app;
        }
        KeyHandle event, def, cur;
        status = eventsStatus == ERROR_SUCCESS ? RegOpenKeyA(eventsKey.h, e->name.c_str(), &event.h) : eventsStatus;
        if (status == ERROR_FILE_NOT_FOUND || status == ERROR_KEY_DELETED) {
            (*found)[i] = Found::Gone;
            continue;
        }
        if (status == ERROR_SUCCESS && RegOpenKeyA(event.h, "CurrentSchedule", &cur.h) == ERROR_SUCCESS) {
            (*found)[i] = Found::Existed;
            continue;
        }
        if (status == ERROR_SUCCESS)
            status = RegCreateKeyA(event.h, "CurrentSchedule", &cur.h);
        if (status != ERROR_SUCCESS) {
            KsRegistryEnd(FALSE);
            return (unsigned long)status;
        }
        if (RegOpenKeyA(event.h, "DefaultSchedule", &def.h) != ERROR_SUCCESS)
            def.h = nullptr;
        for (const char *name : kScheduleValues) {
            if (!def.h)
                break;
            BYTE data[512];
            DWORD size = sizeof data, type = 0;
            if (RegQueryValueExA(def.h, name, nullptr, &type, data, &size) == ERROR_SUCCESS)
                RegSetValueExA(cur.h, name, 0, type, data, size);
        }
    }
    return (unsigned long)KsRegistryEnd(TRUE);
}

// A "ScheduleType" word stored in the key that names no type: the record is
// out of range (it reads as type 0).
bool UnknownTypeWord(const std::string &path)
{
    KeyHandle k;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &k.h) != ERROR_SUCCESS)
        return false;
    char word[256];
    DWORD size = sizeof word - 1, type = 0;
    if (RegQueryValueExA(k.h, "ScheduleType", nullptr, &type, (BYTE *)word, &size) != ERROR_SUCCESS)
        return false;
    word[size] = 0;
    return word[0] != 0;
}

// Whether the record holds a value read from its "CurrentSchedule" key: the
// library leaves the current schedule and the last fire time zero when the key
// is absent, so a record with any of them set has the key, and only an
// all-zero one needs a look at the store (the key may exist and be empty).
bool ReadFromCurrentKey(const EventInfo &info)
{
    static const KoSchedSchedule kNoSchedule = {};
    static const SYSTEMTIME kNoTime = {};
    return memcmp(&info.currentSchedule, &kNoSchedule, sizeof kNoSchedule) != 0 ||
           memcmp(&info.lastFireTime, &kNoTime, sizeof kNoTime) != 0;
}

std::string OrDash(const std::string &s)
{
    return s.empty() ? "-" : s;
}

// Why the schedule in force cannot run, or "" when it can.
std::string OutOfRange(const HostEvent &e)
{
    const KoSchedSchedule &s = e.schedule;
    LONG period = KsSchedulePeriodSeconds(&s);
    switch (s.ScheduleType) {
    case KOSCHED_SCHEDULE_INTERVAL:
    case KOSCHED_SCHEDULE_UPTIME:
    case KOSCHED_SCHEDULE_ASYOUWORK:
        if (period <= 0)
            return std::string(ScheduleTypeName(s.ScheduleType)) + " schedule without a valid period (value " +
                   std::to_string(s.ScheduleValue) + ", units " + OrDash(UnitName(s.ScheduleUnits)) + ")";
        break;
    case KOSCHED_SCHEDULE_PRESETTIME:
        if (period <= 0 && s.ScheduleValue != 0)
            return "PresetTime schedule with a period out of range (value " + std::to_string(s.ScheduleValue) +
                   ", units " + OrDash(UnitName(s.ScheduleUnits)) + ")";
        break;
    default:
        break;
    }
    return "";
}

int64_t PeriodMs(const KoSchedSchedule &s)
{
    return (int64_t)KsSchedulePeriodSeconds(&s) * 1000;
}

int64_t TruncateToSecond(int64_t ms)
{
    return ms - (((ms % 1000) + 1000) % 1000);
}

} // namespace

static ReloadResult ReadTree();

bool EventGone(const HostEvent &event)
{
    KeyHandle k;
    LONG status = RegOpenKeyA(HKEY_LOCAL_MACHINE, EventPath(event.app, event.name).c_str(), &k.h);
    return status == ERROR_FILE_NOT_FOUND || status == ERROR_KEY_DELETED;
}

void CheckpointStore()
{
    // After each reload and each pass of firings the agent folds the store's
    // write-ahead log into the database, so that no caller's commit has to and
    // the log stays small while the agent runs. A checkpoint that cannot
    // finish now (a busy store) is tried again next time.
    KsRegistryCheckpoint();
}

ReloadResult ReloadTree()
{
    auto started = std::chrono::steady_clock::now();
    ReloadResult r = ReadTree();
    r.milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    return r;
}

static ReloadResult ReadTree()
{
    ReloadResult r;
    std::vector<AppInfo> apps;
    r.status = LoadApps(&apps);
    if (r.status != 0) {
        r.error = "listing applications: " + StatusText(r.status);
        return r;
    }
    r.apps = apps.size();
    r.appInfo = apps;
    // Room for as many events as the last reload read, and a few more: the
    // records are not moved again as the list grows.
    static std::atomic<size_t> lastRead{0};
    size_t expected = lastRead.load(std::memory_order_relaxed);
    r.events.reserve(expected + expected / 16 + 16);
    std::vector<size_t> missing;
    for (const AppInfo &a : apps) {
        std::vector<EventInfo> events;
        std::vector<std::pair<std::string, unsigned long>> damaged;
        unsigned long status = LoadEventsEach(a.key, &events, &damaged);
        if (status != 0) {
            r.skipped.push_back("skipped the events of " + a.key + ": " + StatusText(status));
            continue;
        }
        for (const auto &[name, why] : damaged)
            r.skipped.push_back("skipped " + a.key + "\\" + name + ": cannot read the record: " + StatusText(why));
        std::vector<MenuInfo> menus;
        if (LoadMenus(a.key, &menus) == 0) {
            r.menus += menus.size();
            r.menuItems.insert(r.menuItems.end(), menus.begin(), menus.end());
        }
        for (EventInfo &info : events) {
            HostEvent e;
            e.app = a.key;
            e.name = info.name;
            e.key = Lower(a.key) + "\\" + Lower(info.name);
            e.basePath = a.basePath.value_or("");
            e.info = std::move(info);
            if (!ReadFromCurrentKey(e.info)) {
                // No "CurrentSchedule" read: made below, or found there.
                missing.push_back(r.events.size());
                r.events.push_back(std::move(e));
                continue;
            }
            e.schedule = e.info.currentSchedule;
            std::string why = OutOfRange(e);
            if (why.empty() && e.schedule.ScheduleType == 0 &&
                UnknownTypeWord(EventPath(e.app, e.name) + "\\CurrentSchedule"))
                why = "unknown schedule type word";
            if (!why.empty()) {
                r.skipped.push_back("skipped " + e.app + "\\" + e.name + ": " + why);
                continue;
            }
            r.events.push_back(std::move(e));
        }
    }
    if (!missing.empty()) {
        // A test seam: time between the read and the write, for a writer to
        // delete what was read.
        if (const char *delay = getenv("KOSCHED_HOST_TEST_WRITE_DELAY_MS"); delay && *delay)
            usleep((useconds_t)strtoul(delay, nullptr, 10) * 1000);
        std::vector<HostEvent *> create;
        create.reserve(missing.size());
        for (size_t i : missing)
            create.push_back(&r.events[i]);
        // The agent's settings of events of those names deleted before are
        // not theirs. An event read without a schedule in force may still
        // have an empty "CurrentSchedule" (it stays, and so do its
        // settings): only those rows whose event lacks the key are dropped.
        std::vector<std::pair<std::string, std::string>> lives;
        std::map<std::string, EventSettings> rows;
        std::string unread;
        if (SettingsReadAll(&rows, &unread) == SettingsReading::Read)
            for (const HostEvent *e : create) {
                auto row = rows.find(e->key);
                if (row != rows.end() && row->second.loaded &&
                    !KeyExists(EventPath(e->app, e->name) + "\\CurrentSchedule"))
                    lives.emplace_back(e->app, e->name);
            }
        if (std::string why; !SettingsBeforeNewLives(lives, &why))
            r.skipped.push_back("error: " + why +
                                "; the settings of deleted events of those names may be taken for "
                                "those of the events made anew");
        std::vector<Found> found;
        unsigned long status = CreateCurrentSchedules(create, &found);
        if (status != 0) {
            r.status = status;
            r.error =
                "creating \"CurrentSchedule\" of " + std::to_string(create.size()) + " events: " + StatusText(status);
            return r;
        }
        // What was deleted since the read is not loaded; a record out of
        // range is skipped with its line (one that was just created is kept,
        // stored but never fired).
        std::vector<bool> drop(r.events.size(), false);
        for (size_t i = 0; i < missing.size(); ++i) {
            HostEvent &e = r.events[missing[i]];
            if (found[i] == Found::Gone) {
                drop[missing[i]] = true;
                continue;
            }
            e.created = found[i] == Found::Created;
            e.schedule = e.created ? e.info.defaultSchedule : e.info.currentSchedule;
            std::string why = OutOfRange(e);
            if (why.empty() && e.schedule.ScheduleType == 0 && !e.created &&
                UnknownTypeWord(EventPath(e.app, e.name) + "\\CurrentSchedule"))
                why = "unknown schedule type word";
            if (!why.empty()) {
                r.skipped.push_back("skipped " + e.app + "\\" + e.name + ": " + why);
                if (!e.created)
                    drop[missing[i]] = true;
                else
                    e.schedule.ScheduleType = 0; // stored, but never fired
            }
        }
        size_t kept = 0;
        for (size_t i = 0; i < r.events.size(); ++i)
            if (!drop[i]) {
                if (kept != i)
                    r.events[kept] = std::move(r.events[i]);
                ++kept;
            }
        r.events.resize(kept);
    }
    lastRead.store(r.events.size(), std::memory_order_relaxed);
    CheckpointStore();
    return r;
}

namespace {

// Writes the "LFT_" values of one event inside the open transaction.
LONG SetLastFireValues(const HostEvent &event, const SYSTEMTIME &due)
{
    KeyHandle cur;
    LONG status =
        RegOpenKeyA(HKEY_LOCAL_MACHINE, (EventPath(event.app, event.name) + "\\CurrentSchedule").c_str(), &cur.h);
    const WORD words[6] = {due.wYear, due.wMonth, due.wDay, due.wHour, due.wMinute, due.wSecond};
    for (int i = 0; i < 6 && status == ERROR_SUCCESS; ++i) {
        DWORD v = words[i];
        status = RegSetValueExA(cur.h, kLastFireValues[i], 0, REG_DWORD, (const BYTE *)&v, sizeof v);
    }
    return status;
}

// One transaction for all of writes; the status of the first failure.
// *begun tells whether the transaction began (the store could be locked).
LONG WriteTogether(std::vector<LastFireWrite> &writes, size_t from, size_t count, bool *begun)
{
    LONG status = KsRegistryBegin();
    *begun = status == ERROR_SUCCESS;
    if (status != ERROR_SUCCESS)
        return status;
    for (size_t i = from; i < from + count; ++i) {
        status = SetLastFireValues(*writes[i].event, writes[i].due);
        if (status != ERROR_SUCCESS) {
            // Rolled back: nothing of the group is half written.
            KsRegistryEnd(FALSE);
            return status;
        }
    }
    return KsRegistryEnd(TRUE);
}

} // namespace

unsigned long WriteLastFireTimes(std::vector<LastFireWrite> &writes)
{
    bool begun = false;
    LONG status = writes.empty() ? ERROR_SUCCESS : WriteTogether(writes, 0, writes.size(), &begun);
    if (status == ERROR_SUCCESS || !begun || writes.size() == 1) {
        for (LastFireWrite &w : writes)
            w.status = (unsigned long)status;
        return begun || writes.empty() ? 0 : (unsigned long)status;
    }
    // One of them failed: each alone, so that the others are written.
    for (size_t i = 0; i < writes.size(); ++i) {
        writes[i].status = (unsigned long)WriteTogether(writes, i, 1, &begun);
        if (!begun) {
            // The store cannot be locked now: the rest are not written either.
            for (size_t j = i; j < writes.size(); ++j)
                writes[j].status = writes[i].status;
            return writes[i].status;
        }
    }
    return 0;
}

const char *TriggerName(Trigger t)
{
    switch (t) {
    case Trigger::Schedule:
        return "schedule";
    case Trigger::Missed:
        return "missed";
    case Trigger::Startup:
        return "startup";
    case Trigger::Shutdown:
        return "shutdown";
    case Trigger::UpTime:
        return "uptime";
    case Trigger::PostInstall:
        return "postinstall";
    case Trigger::Manual:
        return "manual";
    }
    return "";
}

int64_t GridTime(const HostEvent &e, int64_t fireMs, int64_t lastMs)
{
    const KoSchedSchedule &s = e.schedule;
    int64_t period = PeriodMs(s);
    if (s.ScheduleType == KOSCHED_SCHEDULE_PRESETTIME) {
        int64_t start = LocalMs(s.StartTime);
        if (start != INT64_MIN && start <= fireMs) {
            int64_t grid = period > 0 ? start + (fireMs - start) / period * period : start;
            if (lastMs == INT64_MIN || grid > lastMs)
                return grid;
        }
    }
    if (lastMs != INT64_MIN && lastMs < fireMs && period > 0) {
        int64_t grid = lastMs + (fireMs - lastMs) / period * period;
        if (grid > lastMs)
            return grid;
    }
    return TruncateToSecond(fireMs);
}

Due NextFiring(const HostEvent &e, EventState &state, int64_t nowMs, int64_t bootLocalMs)
{
    Due d;
    const KoSchedSchedule &s = e.schedule;
    int64_t lastMs = LocalMs(e.info.lastFireTime);
    if (lastMs > nowMs)
        lastMs = INT64_MIN; // a last firing after now counts as none, as in the library's rule
    // PostInstall: once, when the agent first sees the event (it never fired).
    if ((s.Options & Opt_PostInstall) && LocalMs(e.info.lastFireTime) == INT64_MIN) {
        d.due = true;
        d.atMs = nowMs;
        d.grid = FromLocalMs(TruncateToSecond(nowMs));
        d.trigger = Trigger::PostInstall;
        return d;
    }
    switch (s.ScheduleType) {
    case KOSCHED_SCHEDULE_INTERVAL:
    case KOSCHED_SCHEDULE_PRESETTIME: {
        // Asked at the very millisecond of the last firing, the rule answers
        // "now" (fired just now); the agent asks a moment after it.
        int64_t askMs = lastMs != INT64_MIN && nowMs <= lastMs ? lastMs + 1 : nowMs;
        SYSTEMTIME now = FromLocalMs(askMs), next = {};
        if (!KsScheduleNextFireTime(&s, &e.info.lastFireTime, &now, &next))
            return d;
        int64_t nextMs = LocalMs(next);
        if (nextMs == INT64_MIN)
            return d;
        // A PresetTime that never fired and whose start passed unseen (the
        // agent was not running, or the clock jumped over it): the library's
        // rule counts its periods from now, which would skip the start. With
        // TriggerIfMissed (or IdleTimeOnly) the agent catches it up at once,
        // as it does every other missed firing.
        int64_t startMs = LocalMs(s.StartTime);
        bool missedStart = s.ScheduleType == KOSCHED_SCHEDULE_PRESETTIME && lastMs == INT64_MIN &&
                           startMs != INT64_MIN && startMs <= nowMs &&
                           (s.Options & (Opt_TriggerIfMissed | Opt_IdleTimeOnly)) != 0;
        if (missedStart)
            nextMs = nowMs;
        if (lastMs != INT64_MIN && nextMs <= lastMs)
            return d; // a PresetTime without a period that fired at its start: done
        d.due = true;
        d.atMs = nextMs;
        int64_t fire = nextMs > nowMs ? nextMs : nowMs;
        int64_t grid = GridTime(e, fire, lastMs);
        d.grid = FromLocalMs(grid);
        // Due at once although it fired before: periods were missed.
        d.trigger = nextMs <= askMs && (lastMs != INT64_MIN || missedStart) ? Trigger::Missed : Trigger::Schedule;
        return d;
    }
    case KOSCHED_SCHEDULE_UPTIME: {
        int64_t period = PeriodMs(s);
        if (period <= 0)
            return d;
        if (lastMs != INT64_MIN && lastMs >= bootLocalMs - 1000)
            return d; // fired in this boot
        d.due = true;
        d.atMs = bootLocalMs + period;
        d.grid = FromLocalMs(TruncateToSecond(d.atMs > nowMs ? d.atMs : nowMs));
        d.trigger = Trigger::UpTime;
        return d;
    }
    case KOSCHED_SCHEDULE_STARTUP:
        if (state.startupDone)
            return d;
        d.due = true;
        d.atMs = nowMs;
        d.grid = FromLocalMs(TruncateToSecond(nowMs));
        d.trigger = Trigger::Startup;
        return d;
    case KOSCHED_SCHEDULE_ASYOUWORK: {
        int64_t period = PeriodMs(s);
        if (period <= 0)
            return d;
        if (state.activeMs < 0) {
            // Time before the agent saw the event is counted as active, up to
            // one period: a missed period is not caught up more than once.
            state.activeMs = lastMs == INT64_MIN ? 0 : std::min(nowMs - lastMs, period);
            state.countedAtMs = nowMs;
        }
        d.due = true;
        d.atMs = nowMs + (period - state.activeMs);
        d.grid = FromLocalMs(TruncateToSecond(d.atMs > nowMs ? d.atMs : nowMs));
        d.trigger = Trigger::Schedule;
        return d;
    }
    default:
        return d; // ShutDown fires only when the agent stops; Never and 0 never by schedule
    }
}

Due CachedFiring(const HostEvent &e, EventState &state, int64_t nowMs, int64_t bootLocalMs, long generation)
{
    bool same = state.cached && state.cachedGeneration == generation &&
                memcmp(&state.cachedSchedule, &e.schedule, sizeof e.schedule) == 0 &&
                memcmp(&state.cachedLast, &e.info.lastFireTime, sizeof e.info.lastFireTime) == 0;
    bool unchanged = state.cached && memcmp(&state.cachedSchedule, &e.schedule, sizeof e.schedule) == 0 &&
                     memcmp(&state.cachedLast, &e.info.lastFireTime, sizeof e.info.lastFireTime) == 0;
    // After a setting of the clock, a time the clock went past is due (as a
    // timer that elapsed); any other is computed again.
    if (unchanged && !same && state.due.due && state.due.atMs <= nowMs &&
        e.schedule.ScheduleType != KOSCHED_SCHEDULE_ASYOUWORK) {
        state.cachedGeneration = generation;
        return state.due;
    }
    // AsYouWork counts worked time at each look; the other types are kept.
    if (same && e.schedule.ScheduleType != KOSCHED_SCHEDULE_ASYOUWORK)
        return state.due;
    state.due = NextFiring(e, state, nowMs, bootLocalMs);
    state.cached = true;
    state.cachedGeneration = generation;
    state.cachedSchedule = e.schedule;
    state.cachedLast = e.info.lastFireTime;
    return state.due;
}

} // namespace ks::host
