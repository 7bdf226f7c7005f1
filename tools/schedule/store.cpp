// store.cpp - the schedule in force in the store: "CurrentSchedule" made from
// "DefaultSchedule", and the "LFT_" values written before a run. The value
// names are the library's: the schedule's own, the "Opt_" option values by
// the library's option names, the "SSA_" start and "LFT_" last fire dates.
#include "schedule/store.h"

#include "kosched_names.h"
#include "kosched_registry.h"

namespace ks {

namespace {

struct KeyHandle {
    HKEY h = nullptr;
    KeyHandle() = default;
    KeyHandle(const KeyHandle &) = delete;
    KeyHandle &operator=(const KeyHandle &) = delete;
    ~KeyHandle()
    {
        if (h)
            RegCloseKey(h);
    }
};

const char kCurrentSchedule[] = "CurrentSchedule";
const char kDefaultSchedule[] = "DefaultSchedule";
// The words of a date's values after their prefix, in the order of SYSTEMTIME.
const char *const kDateWords[] = {"Year", "Month", "Day", "Hour", "Minute", "Second"};

// The schedule values of a schedule key, in the order they are copied.
const std::vector<std::string> &ScheduleValueNames()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n = {"ScheduleType", "ScheduleUnits", "ScheduleValue"};
        for (DWORD i = 0; KsScheduleOptionName(i) != nullptr; ++i)
            n.push_back(std::string("Opt_") + KsScheduleOptionName(i));
        for (const char *word : kDateWords)
            n.push_back(std::string("SSA_") + word);
        return n;
    }();
    return names;
}

} // namespace

std::string EventKeyPath(const std::string &app, const std::string &event)
{
    return KOSCHED_SETTINGS_ROOT + app + "\\Events\\" + event;
}

bool HasCurrentSchedule(const std::string &app, const std::string &event)
{
    KeyHandle k;
    std::string path = EventKeyPath(app, event) + "\\" + kCurrentSchedule;
    return RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &k.h) == ERROR_SUCCESS;
}

unsigned long MakeCurrentSchedules(std::vector<ScheduleToMake> &events)
{
    LONG status = KsRegistryBegin();
    if (status != ERROR_SUCCESS)
        return (unsigned long)status;
    // Events of one application come together: its "Events" key is opened once.
    KeyHandle eventsKey;
    LONG eventsStatus = ERROR_FILE_NOT_FOUND;
    const std::string *app = nullptr;
    for (ScheduleToMake &e : events) {
        if (app == nullptr || *app != e.app) {
            if (eventsKey.h)
                RegCloseKey(eventsKey.h);
            eventsKey.h = nullptr;
            std::string path = KOSCHED_SETTINGS_ROOT + e.app + "\\Events";
            eventsStatus = RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &eventsKey.h);
            app = &e.app;
        }
        KeyHandle event, def, cur;
        status = eventsStatus == ERROR_SUCCESS ? RegOpenKeyA(eventsKey.h, e.event.c_str(), &event.h) : eventsStatus;
        if (status == ERROR_FILE_NOT_FOUND || status == ERROR_KEY_DELETED) {
            e.gone = true;
            continue;
        }
        if (status == ERROR_SUCCESS && RegOpenKeyA(event.h, kCurrentSchedule, &cur.h) == ERROR_SUCCESS) {
            e.existed = true;
            continue;
        }
        if (status == ERROR_SUCCESS)
            status = RegCreateKeyA(event.h, kCurrentSchedule, &cur.h);
        if (status != ERROR_SUCCESS) {
            KsRegistryEnd(FALSE);
            return (unsigned long)status;
        }
        if (RegOpenKeyA(event.h, kDefaultSchedule, &def.h) != ERROR_SUCCESS)
            continue;
        for (const std::string &name : ScheduleValueNames()) {
            BYTE data[512];
            DWORD size = sizeof data, type = 0;
            if (RegQueryValueExA(def.h, name.c_str(), nullptr, &type, data, &size) == ERROR_SUCCESS)
                RegSetValueExA(cur.h, name.c_str(), 0, type, data, size);
        }
    }
    return (unsigned long)KsRegistryEnd(TRUE);
}

LONG WriteLastFireValues(const std::string &app, const std::string &event, const SYSTEMTIME &due)
{
    KeyHandle cur;
    std::string path = EventKeyPath(app, event) + "\\" + kCurrentSchedule;
    LONG status = RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &cur.h);
    const WORD words[6] = {due.wYear, due.wMonth, due.wDay, due.wHour, due.wMinute, due.wSecond};
    for (int i = 0; i < 6 && status == ERROR_SUCCESS; ++i) {
        DWORD v = words[i];
        std::string name = std::string("LFT_") + kDateWords[i];
        status = RegSetValueExA(cur.h, name.c_str(), 0, REG_DWORD, (const BYTE *)&v, sizeof v);
    }
    return status;
}

} // namespace ks
