// schedule.cpp - the events as the agent holds them: the reload of the whole
// tree (with the "CurrentSchedule" the agent creates from the default schedule)
// and the last fire times written before a run. When each event fires is the
// schedule module's (schedule/due.h).
#include "host.h"
#include "settings/settings.h"

#include <climits>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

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
            std::string path = EventPath(e.app, e.name) + "\\CurrentSchedule";
            if (HasCurrentSchedule(e.app, e.name)) {
                e.schedule = e.info.currentSchedule;
            } else {
                e.schedule = e.info.defaultSchedule;
                e.created = true;
                missing.push_back(r.events.size());
            }
            std::string why = NotRunReason(e.schedule);
            if (why.empty() && e.schedule.ScheduleType == 0 && !e.created && UnknownTypeWord(path))
                why = "unknown schedule type word";
            if (!why.empty()) {
                r.skipped.push_back("skipped " + e.app + "\\" + e.name + ": " + why);
                if (!e.created)
                    continue;
                e.schedule.ScheduleType = 0; // stored, but never fired
            }
            r.events.push_back(std::move(e));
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
        // not theirs.
        std::vector<std::pair<std::string, std::string>> lives;
        lives.reserve(create.size());
        for (const ScheduleToMake &e : create)
            lives.emplace_back(e.app, e.event);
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
        // An event given a "CurrentSchedule" meanwhile keeps it (its writer's
        // refresh brings it to the agent) and is no longer marked created.
        for (size_t i = 0; i < missing.size(); ++i)
            if (create[i].existed)
                r.events[missing[i]].created = false;
        // What was deleted since the read is not loaded.
        std::vector<bool> drop(r.events.size(), false);
        for (size_t i = 0; i < missing.size(); ++i)
            drop[missing[i]] = create[i].gone;
        size_t kept = 0;
        for (size_t i = 0; i < r.events.size(); ++i)
            if (!drop[i]) {
                if (kept != i)
                    r.events[kept] = std::move(r.events[i]);
                ++kept;
            }
        r.events.resize(kept);
    }
    CheckpointStore();
    return r;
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
