// records.cpp - reading applications, events and menu items through the public
// interface into plain copies that outlive the library's records.
#include "commands/records.h"

#include "regfile/regfile.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>

#include "schedule/store.h"
#include "text/escape.h"

namespace ks {

OptString Copy(LPCSTR s)
{
    if (s == nullptr)
        return std::nullopt;
    return std::string(s);
}

AppInfo ToAppInfo(LPCSTR key, const KoSchedAppParams &p)
{
    AppInfo a;
    a.key = key;
    a.appIcon = Copy(p.AppIcon);
    a.appName = Copy(p.AppName);
    a.basePath = Copy(p.BasePath);
    a.mainIcon = Copy(p.MainIcon);
    a.menuInfo = Copy(p.MenuInfo);
    a.menuText = Copy(p.MenuText);
    a.toolTip = Copy(p.ToolTip);
    a.display = p.Display;
    a.grouping = p.Grouping;
    return a;
}

EventInfo ToEventInfo(LPCSTR app, LPCSTR name, const KoSchedEvent &e)
{
    EventInfo v;
    v.app = app;
    v.name = name;
    v.abortCmd = Copy(e.AbortCmd);
    v.closeCmd = Copy(e.CloseCmd);
    v.description = Copy(e.Description);
    v.displayName = Copy(e.DisplayName);
    v.eventIcon = Copy(e.EventIcon);
    v.executeCmd = Copy(e.ExecuteCmd);
    v.propertiesCmd = Copy(e.PropertiesCmd);
    v.progressCmd = Copy(e.ProgressCmd);
    v.startCmd = Copy(e.StartCmd);
    v.updateCmd = Copy(e.UpdateCmd);
    v.allowFlags = e.AllowFlags;
    v.eventType = e.EventType;
    v.lastFireTime = e.LastFireTime;
    v.nextFireTime = e.NextFireTime;
    v.defaultSchedule = e.DefaultSchedule;
    v.currentSchedule = e.CurrentSchedule;
    return v;
}

namespace {

// Callbacks never let a C++ exception out: the library would take it for a fault.
DWORD WINAPI CollectApp(LPCSTR appName, KoSchedAppParams *params, KOSCHED_CONTEXT context)
{
    try {
        reinterpret_cast<std::vector<AppInfo> *>(context)->push_back(ToAppInfo(appName, *params));
        return 0;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD WINAPI CollectEvent(LPCSTR appName, LPCSTR eventName, KoSchedEvent *event, KOSCHED_CONTEXT context)
{
    try {
        reinterpret_cast<std::vector<EventInfo> *>(context)->push_back(ToEventInfo(appName, eventName, *event));
        return 0;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

} // namespace

unsigned long LoadApps(std::vector<AppInfo> *apps)
{
    unsigned long status = KoSchedEnumApps(CollectApp, reinterpret_cast<KOSCHED_CONTEXT>(apps));
    // An empty store has no settings root yet: no applications.
    if (status == ERROR_FILE_NOT_FOUND)
        status = 0;
    return status;
}

unsigned long AppStatus(const std::string &app)
{
    KoSchedAppParams p = {};
    p.cbSize = sizeof p;
    unsigned long status = KoSchedGetAppParams(app.c_str(), &p);
    if (status == 0)
        KoSchedFreeAppParams(&p);
    return status;
}

std::string AppPath(const std::string &app)
{
    return SettingsRootPath() + "\\" + app;
}

std::string EventPath(const std::string &app, const std::string &event)
{
    return EventKeyPath(app, event);
}

std::string Lower(const std::string &s)
{
    std::string out = s;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return out;
}

bool KeyExists(const std::string &path)
{
    HKEY key = nullptr;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

unsigned long LoadEvents(const std::string &app, std::vector<EventInfo> *events)
{
    unsigned long status = KoSchedEnumEvents(app.c_str(), CollectEvent, reinterpret_cast<KOSCHED_CONTEXT>(events));
    if (status == ERROR_FILE_NOT_FOUND && !KeyExists(AppPath(app) + "\\Events") && KeyExists(AppPath(app)))
        status = 0;
    return status;
}

namespace {

// The key names below the application's "Events" key, in the registry's order
// (the order in which the library enumerates them).
unsigned long EventKeyNames(const std::string &app, std::vector<std::string> *names)
{
    HKEY key = nullptr;
    LONG status = RegOpenKeyA(HKEY_LOCAL_MACHINE, (AppPath(app) + "\\Events").c_str(), &key);
    if (status != ERROR_SUCCESS)
        return (unsigned long)status;
    for (DWORD index = 0;; ++index) {
        char name[MAX_PATH];
        status = RegEnumKeyA(key, index, name, sizeof name);
        if (status != ERROR_SUCCESS)
            break;
        names->push_back(name);
    }
    RegCloseKey(key);
    return status == ERROR_NO_MORE_ITEMS ? 0 : (unsigned long)status;
}

// Reads one event as KoSchedEnumEvents would have given it to a callback.
unsigned long ReadOne(const std::string &app, const std::string &name, EventInfo *out)
{
    KoSchedEvent e = {};
    e.cbSize = sizeof e;
    unsigned long status = KoSchedGetEvent(app.c_str(), name.c_str(), &e);
    if (status != 0)
        return status;
    *out = ToEventInfo(app.c_str(), name.c_str(), e);
    KoSchedFreeEvent(&e);
    return 0;
}

} // namespace

unsigned long LoadEventsEach(const std::string &app, std::vector<EventInfo> *events,
                             std::vector<std::pair<std::string, unsigned long>> *skipped)
{
    unsigned long status = LoadEvents(app, events);
    if (status == 0 || status == ERROR_FILE_NOT_FOUND)
        return status;
    // One record the enumeration could not read ended it: read them one by one.
    events->clear();
    std::vector<std::string> names;
    status = EventKeyNames(app, &names);
    if (status != 0)
        return status;
    for (const std::string &name : names) {
        EventInfo e;
        unsigned long s = ReadOne(app, name, &e);
        if (s == ERROR_FILE_NOT_FOUND)
            continue; // deleted since the listing
        if (s != 0)
            skipped->push_back({name, s});
        else
            events->push_back(std::move(e));
    }
    return 0;
}

namespace {

struct Visit {
    EventVisitor each;
    void *context;
    std::exception_ptr failure;
    std::string last; // the event last visited
    size_t visited = 0;
};

// The status that ends an enumeration whose visitor threw.
constexpr DWORD kVisitorFailed = 0xE0000001UL;

DWORD WINAPI VisitEvent(LPCSTR appName, LPCSTR eventName, KoSchedEvent *event, KOSCHED_CONTEXT context)
{
    Visit *visit = reinterpret_cast<Visit *>(context);
    try {
        visit->each(visit->context, appName, eventName, *event);
        visit->last = eventName;
        ++visit->visited;
        return 0;
    } catch (...) {
        visit->failure = std::current_exception();
        return kVisitorFailed;
    }
}

// After an enumeration that a record it could not read ended: visits the
// events after the last one visited, one by one, and skips each that cannot be
// read with a warning that names it.
unsigned long VisitTheRest(const std::string &app, Visit *visit)
{
    std::vector<std::string> names;
    unsigned long status = EventKeyNames(app, &names);
    if (status != 0)
        return status;
    size_t from = std::min(visit->visited, names.size());
    if (visit->visited > 0)
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == visit->last) {
                from = i + 1;
                break;
            }
    for (size_t i = from; i < names.size(); ++i) {
        KoSchedEvent e = {};
        e.cbSize = sizeof e;
        unsigned long s = KoSchedGetEvent(app.c_str(), names[i].c_str(), &e);
        if (s == ERROR_FILE_NOT_FOUND)
            continue; // deleted since the listing
        if (s != 0) {
            fprintf(stderr, "kosched: warning: skipped event \"%s\" of \"%s\": cannot read the record: %s\n",
                    Printable(names[i]).c_str(), Printable(app).c_str(), StatusText(s).c_str());
            continue;
        }
        try {
            visit->each(visit->context, app.c_str(), names[i].c_str(), e);
        } catch (...) {
            KoSchedFreeEvent(&e);
            throw;
        }
        KoSchedFreeEvent(&e);
    }
    return 0;
}

} // namespace

unsigned long ForEachEvent(const std::string &app, EventVisitor each, void *context)
{
    Visit visit{each, context, nullptr, {}, 0};
    unsigned long status = KoSchedEnumEvents(app.c_str(), VisitEvent, reinterpret_cast<KOSCHED_CONTEXT>(&visit));
    if (visit.failure)
        std::rethrow_exception(visit.failure);
    if (status == ERROR_FILE_NOT_FOUND && !KeyExists(AppPath(app) + "\\Events") && KeyExists(AppPath(app)))
        status = 0;
    if (status != 0 && status != ERROR_FILE_NOT_FOUND)
        status = VisitTheRest(app, &visit);
    return status;
}

unsigned long LoadMenus(const std::string &app, std::vector<MenuInfo> *menus)
{
    HKEY group = nullptr;
    std::string path = AppPath(app) + "\\Menus\\" + app;
    LONG status = RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &group);
    if (status == ERROR_FILE_NOT_FOUND)
        return KeyExists(AppPath(app)) ? 0 : ERROR_FILE_NOT_FOUND;
    if (status != ERROR_SUCCESS)
        return status;
    std::vector<std::string> names;
    for (DWORD index = 0;; ++index) {
        char name[MAX_PATH];
        status = RegEnumKeyA(group, index, name, sizeof name);
        if (status == ERROR_NO_MORE_ITEMS) {
            status = 0;
            break;
        }
        if (status != ERROR_SUCCESS)
            break;
        names.push_back(name);
    }
    RegCloseKey(group);
    if (status != 0)
        return status;
    for (const std::string &name : names) {
        KoSchedMenuParams p = {};
        p.cbSize = sizeof p;
        unsigned long s = KoSchedGetMenuParams(app.c_str(), name.c_str(), &p);
        if (s == ERROR_FILE_NOT_FOUND)
            continue; // deleted since the listing
        if (s != 0)
            return s;
        MenuInfo m;
        m.app = app;
        m.name = name;
        m.itemCmd = Copy(p.ItemCmd);
        m.itemIcon = Copy(p.ItemIcon);
        KoSchedFreeMenuParams(&p);
        menus->push_back(m);
    }
    return 0;
}

} // namespace ks
