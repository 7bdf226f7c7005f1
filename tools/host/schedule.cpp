// schedule.cpp - the events as the agent holds them: the reload of the whole
// tree (with the "CurrentSchedule" the agent creates from the default schedule)
// and the last fire times written before a run. When each event fires is the
// schedule module's (schedule/due.h).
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

#include "schedule/store.h"

namespace ks::host {

namespace {

struct KeyHandle {
    HKEY h = nullptr;
    ~KeyHandle()
    {
        if (h)
            RegCloseKey(h);
    }
};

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

} // namespace

static ReloadResult ReadTree(bool records);

EventIndex IndexEvents(const std::vector<HostEvent> &events)
{
    EventIndex index(events.size());
    for (size_t i = 0; i < events.size(); ++i)
        index[i] = (uint32_t)i;
    std::sort(index.begin(), index.end(), [&](uint32_t a, uint32_t b) { return events[a].key < events[b].key; });
    return index;
}

size_t FindEvent(const std::vector<HostEvent> &events, const EventIndex &index, const std::string &key)
{
    auto at = std::lower_bound(index.begin(), index.end(), key,
                               [&](uint32_t i, const std::string &k) { return events[i].key < k; });
    return at != index.end() && events[*at].key == key ? *at : SIZE_MAX;
}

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

ReloadResult ReloadTree(bool records)
{
    auto started = std::chrono::steady_clock::now();
    ReloadResult r = ReadTree(records);
    r.milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    return r;
}

static ReloadResult ReadTree(bool records)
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
            e.lastFireTime = info.lastFireTime;
            e.hasExecute = info.executeCmd && !info.executeCmd->empty();
            if (!ReadFromCurrentKey(info)) {
                // No "CurrentSchedule" read: made below, or found there.
                missing.push_back(r.events.size());
                e.schedule = info.defaultSchedule; // in force once made
                r.events.push_back(std::move(e));
                if (records)
                    r.records.push_back(std::move(info));
                continue;
            }
            e.schedule = info.currentSchedule;
            std::string why = NotRunReason(e.schedule);
            if (why.empty() && e.schedule.ScheduleType == 0 &&
                UnknownTypeWord(EventPath(e.app, e.name) + "\\CurrentSchedule"))
                why = "unknown schedule type word";
            if (!why.empty()) {
                r.skipped.push_back("skipped " + e.app + "\\" + e.name + ": " + why);
                continue;
            }
            r.events.push_back(std::move(e));
            if (records)
                r.records.push_back(std::move(info));
        }
    }
    if (!missing.empty()) {
        // A test seam: time between the read and the write, for a writer to
        // delete what was read.
        if (const char *delay = getenv("KOSCHED_HOST_TEST_WRITE_DELAY_MS"); delay && *delay)
            usleep((useconds_t)strtoul(delay, nullptr, 10) * 1000);
        std::vector<ScheduleToMake> create;
        create.reserve(missing.size());
        for (size_t i : missing)
            create.push_back({r.events[i].app, r.events[i].name});
        // The agent's settings of events of those names deleted before are
        // not theirs. An event read without a schedule in force may still
        // have an empty "CurrentSchedule" (it stays, and so do its
        // settings): only those rows whose event lacks the key are dropped.
        std::vector<std::pair<std::string, std::string>> lives;
        std::map<std::string, EventSettings> rows;
        std::string unread;
        if (SettingsReadAll(&rows, &unread) == SettingsReading::Read)
            for (size_t i : missing) {
                const HostEvent &e = r.events[i];
                auto row = rows.find(e.key);
                if (row != rows.end() && row->second.loaded && !HasCurrentSchedule(e.app, e.name))
                    lives.emplace_back(e.app, e.name);
            }
        if (std::string why; !SettingsBeforeNewLives(lives, &why))
            r.skipped.push_back("error: " + why +
                                "; the settings of deleted events of those names may be taken for "
                                "those of the events made anew");
        unsigned long status = MakeCurrentSchedules(create);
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
            if (create[i].gone) {
                drop[missing[i]] = true;
                continue;
            }
            e.created = !create[i].existed;
            if (!e.created)
                e.schedule = {}; // an empty key found there: no schedule in force
            std::string why = NotRunReason(e.schedule);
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
                if (kept != i) {
                    r.events[kept] = std::move(r.events[i]);
                    if (records)
                        r.records[kept] = std::move(r.records[i]);
                }
                ++kept;
            }
        r.events.resize(kept);
        if (records)
            r.records.resize(kept);
    }
    lastRead.store(r.events.size(), std::memory_order_relaxed);
    CheckpointStore();
    return r;
}

namespace {

// The value that holds action's command (NULL: no such action).
const char *CommandValue(const std::string &action)
{
    static const std::pair<const char *, const char *> kValues[] = {
        {"execute", "ExecuteCmd"}, {"abort", "AbortCmd"},           {"start", "StartCmd"},      {"close", "CloseCmd"},
        {"update", "UpdateCmd"},   {"properties", "PropertiesCmd"}, {"progress", "ProgressCmd"}};
    for (const auto &[name, value] : kValues)
        if (action == name)
            return value;
    return nullptr;
}

} // namespace

unsigned long ReadCommand(const std::string &app, const std::string &event, const std::string &action,
                          std::string *command)
{
    // The one value, read as the library reads a record's string: its stored
    // bytes, up to the first zero byte (a value stored without one ends where
    // its bytes end); an absent value is no command.
    command->clear();
    const char *value = CommandValue(action);
    if (value == nullptr)
        return ERROR_INVALID_PARAMETER;
    KeyHandle k;
    LONG status = RegOpenKeyA(HKEY_LOCAL_MACHINE, EventPath(app, event).c_str(), &k.h);
    if (status == ERROR_KEY_DELETED)
        status = ERROR_FILE_NOT_FOUND;
    if (status != ERROR_SUCCESS)
        return (unsigned long)status;
    std::string bytes(256, '\0');
    DWORD size = (DWORD)bytes.size();
    status = RegQueryValueExA(k.h, value, nullptr, nullptr, (BYTE *)bytes.data(), &size);
    if (status == ERROR_MORE_DATA) {
        bytes.assign((size_t)size, '\0');
        status = RegQueryValueExA(k.h, value, nullptr, nullptr, (BYTE *)bytes.data(), &size);
    }
    if (status == ERROR_FILE_NOT_FOUND)
        return 0; // no such value: nothing to run
    if (status != ERROR_SUCCESS)
        return (unsigned long)(status == ERROR_KEY_DELETED ? ERROR_FILE_NOT_FOUND : status);
    bytes.resize(std::min<size_t>(size, bytes.size()));
    command->assign(bytes.c_str());
    return 0;
}

std::string CommandUnread(unsigned long status)
{
    if (status == ERROR_FILE_NOT_FOUND)
        return "its event is gone from the store";
    return "its record cannot be read: " + StatusText(status);
}

namespace {

// One transaction for all of writes; the status of the first failure.
// *begun tells whether the transaction began (the store could be locked).
LONG WriteTogether(std::vector<LastFireWrite> &writes, size_t from, size_t count, bool *begun)
{
    LONG status = KsRegistryBegin();
    *begun = status == ERROR_SUCCESS;
    if (status != ERROR_SUCCESS)
        return status;
    for (size_t i = from; i < from + count; ++i) {
        status = WriteLastFireValues(writes[i].event->app, writes[i].event->name, writes[i].due);
        if (status != ERROR_SUCCESS) {
            // Rolled back: nothing of the group is half written.
            KsRegistryEnd(FALSE);
            return status;
        }
        // The command that runs is the one stored with the firing recorded;
        // in this transaction the event's key was just found.
        writes[i].commandStatus =
            ReadCommand(writes[i].event->app, writes[i].event->name, "execute", &writes[i].command);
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

} // namespace ks::host
