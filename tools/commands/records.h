// records.h - applications, events and menu items read through the public
// interface (KoSched.h) into plain copies, and the registry group that keeps a
// command's read-change-write whole.
//
// The tool is a client of the library's public interface and of the registry
// functions of kosched_registry.h; it knows nothing of the library's insides.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KoSched.h"
#include "kosched_registry.h"
#include "text/status.h"

namespace ks {

// One registry group (KsRegistryBegin ... KsRegistryEnd) around a command's
// read-change-write, so that no other process writes between its read and its
// write: the group holds the store's write lock from its start. A failure that
// leaves the scope before Commit rolls everything back. KoSched calls inside a
// group commit nothing themselves; a refresh the command sends itself belongs
// after Commit, so that the host reloads what was committed.
class RegistryGroup {
public:
    explicit RegistryGroup(const std::string &what)
    {
        Check(what, (unsigned long)KsRegistryBegin());
        open_ = true;
    }
    void Commit(const std::string &what)
    {
        open_ = false;
        Check(what, (unsigned long)KsRegistryEnd(TRUE));
    }
    ~RegistryGroup()
    {
        if (open_)
            KsRegistryEnd(FALSE);
    }
    RegistryGroup(const RegistryGroup &) = delete;
    RegistryGroup &operator=(const RegistryGroup &) = delete;

private:
    bool open_ = false;
};

using OptString = std::optional<std::string>;
OptString Copy(LPCSTR s); // nullopt for NULL
struct AppInfo {
    std::string key; // the application key's name
    OptString appIcon, appName, basePath, mainIcon, menuInfo, menuText, toolTip;
    DWORD display = 0, grouping = 0;
};
struct EventInfo {
    std::string app, name;
    OptString abortCmd, closeCmd, description, displayName, eventIcon, executeCmd, propertiesCmd, progressCmd, startCmd,
        updateCmd;
    DWORD allowFlags = 0, eventType = 0;
    SYSTEMTIME lastFireTime = {}, nextFireTime = {};
    KoSchedSchedule defaultSchedule = {}, currentSchedule = {};
};
struct MenuInfo {
    std::string app, name;
    OptString itemCmd, itemIcon;
};
AppInfo ToAppInfo(LPCSTR key, const KoSchedAppParams &p);
EventInfo ToEventInfo(LPCSTR app, LPCSTR name, const KoSchedEvent &e);
// Each returns a status (0 on success). LoadEvents gives no events, and 0, for a
// registered application whose "Events" key does not exist yet.
unsigned long LoadApps(std::vector<AppInfo> *apps);
unsigned long LoadEvents(const std::string &app, std::vector<EventInfo> *events);
// The same, except that an event whose record cannot be read (a key name too
// long for the library's paths, say) is left out alone: its key name and
// status go to *skipped and every other event is read. The status is that of
// listing the events.
unsigned long LoadEventsEach(const std::string &app, std::vector<EventInfo> *events,
                             std::vector<std::pair<std::string, unsigned long>> *skipped);
// Calls each(app, event name, record) for every event of a registered
// application while the library enumerates them (the record is the library's,
// valid during the call); what each throws ends the enumeration and is thrown
// again here. Returns a status as LoadEvents.
using EventVisitor = void (*)(void *context, LPCSTR app, LPCSTR name, const KoSchedEvent &event);
unsigned long ForEachEvent(const std::string &app, EventVisitor each, void *context);
// Menu items: the subkeys of the menu group key <root>\<app>\Menus\<app>, each
// read with KoSchedGetMenuParams.
unsigned long LoadMenus(const std::string &app, std::vector<MenuInfo> *menus);
// 0 when the application is registered, 2 when not, another status on failure.
unsigned long AppStatus(const std::string &app);
// The full registry path (below HKEY_LOCAL_MACHINE) of a key of an application,
// and of an event's key.
std::string AppPath(const std::string &app);
std::string EventPath(const std::string &app, const std::string &event);
// Whether the key at path (below HKEY_LOCAL_MACHINE) exists and can be opened.
bool KeyExists(const std::string &path);
// A key or value name lower-cased (ASCII letters only), for comparing names
// as the registry does.
std::string Lower(const std::string &s);

} // namespace ks
