// records.cpp - reading applications, events and menu items through the public
// interface into plain copies that outlive the library's records.
#include "commands/records.h"

#include "regfile/regfile.h"

#include <exception>
#include <new>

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

static bool KeyExists(const std::string &path)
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

unsigned long LoadEventsEach(const std::string &app, std::vector<EventInfo> *events,
                             std::vector<std::pair<std::string, unsigned long>> *skipped)
{
    unsigned long status = LoadEvents(app, events);
    if (status == 0 || status == ERROR_FILE_NOT_FOUND)
        return status;
    // One record the enumeration could not read ended it: read them one by one.
    events->clear();
    HKEY key = nullptr;
    status = (unsigned long)RegOpenKeyA(HKEY_LOCAL_MACHINE, (AppPath(app) + "\\Events").c_str(), &key);
    if (status != 0)
        return status;
    std::vector<std::string> names;
    for (DWORD index = 0;; ++index) {
        char name[MAX_PATH];
        LONG s = RegEnumKeyA(key, index, name, sizeof name);
        if (s == ERROR_NO_MORE_ITEMS)
            break;
        if (s != ERROR_SUCCESS) {
            RegCloseKey(key);
            return (unsigned long)s;
        }
        names.push_back(name);
    }
    RegCloseKey(key);
    for (const std::string &name : names) {
        KoSchedEvent e = {};
        e.cbSize = sizeof e;
        unsigned long s = KoSchedGetEvent(app.c_str(), name.c_str(), &e);
        if (s == ERROR_FILE_NOT_FOUND)
            continue; // deleted since the listing
        if (s != 0) {
            skipped->push_back({name, s});
            continue;
        }
        events->push_back(ToEventInfo(app.c_str(), name.c_str(), e));
        KoSchedFreeEvent(&e);
    }
    return 0;
}

namespace {

struct Visit {
    EventVisitor each;
    void *context;
    std::exception_ptr failure;
};

// The status that ends an enumeration whose visitor threw.
constexpr DWORD kVisitorFailed = 0xE0000001UL;

DWORD WINAPI VisitEvent(LPCSTR appName, LPCSTR eventName, KoSchedEvent *event, KOSCHED_CONTEXT context)
{
    Visit *visit = reinterpret_cast<Visit *>(context);
    try {
        visit->each(visit->context, appName, eventName, *event);
        return 0;
    } catch (...) {
        visit->failure = std::current_exception();
        return kVisitorFailed;
    }
}

} // namespace

unsigned long ForEachEvent(const std::string &app, EventVisitor each, void *context)
{
    Visit visit{each, context, nullptr};
    unsigned long status = KoSchedEnumEvents(app.c_str(), VisitEvent, reinterpret_cast<KOSCHED_CONTEXT>(&visit));
    if (visit.failure)
        std::rethrow_exception(visit.failure);
    if (status == ERROR_FILE_NOT_FOUND && !KeyExists(AppPath(app) + "\\Events") && KeyExists(AppPath(app)))
        status = 0;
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
