// commands.h - the commands of kosched as tables: each command group (app,
// event, menu) and the commands of kosched itself (export, import, refresh)
// list their commands with the options each adds and the function that runs it;
// main.cpp wires the tables into the command line.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "KoSched.h"
#include "commands/records.h"
#include "history/history.h"
#include "settings/settings.h"

namespace CLI {
class App;
}

namespace ks {

// What the command line gave one command: its arguments and flags, and the
// option values of its group's fields (made by its add-options function).
struct Request {
    std::string app, item, file;
    bool asJson = false;
    bool noRefresh = false;
    bool noLegend = false, full = false; // listings: --no-legend, --full
    std::shared_ptr<void> fields;

    template <class T> T &MakeFields()
    {
        auto made = std::make_shared<T>();
        fields = made;
        return *made;
    }
    template <class T> const T &Fields() const { return *static_cast<const T *>(fields.get()); }
};

// One command: its name and help, the function that adds its arguments and
// options (binding them to a Request of its own), and the one that runs it
// and gives the exit code.
struct Command {
    const char *name;
    const char *help;
    void (*addOptions)(CLI::App *cmd, Request &request);
    int (*run)(const Request &request);
};

// A group of commands under one word ("kosched app ..."); a group without a
// name holds commands of kosched itself.
struct CommandGroup {
    const char *name;
    const char *help;
    const Command *commands;
    size_t count;
};

extern const CommandGroup kAppCommands;      // app.cpp
extern const CommandGroup kEventCommands;    // event.cpp
extern const CommandGroup kMenuCommands;     // menu.cpp
extern const CommandGroup kTransferCommands; // transfer.cpp: export, import, edit
extern const CommandGroup kRefreshCommands;  // refresh.cpp
extern const CommandGroup kScheduleCommands; // next.cpp: schedule next

int CmdRefresh();
// Once per run: a warning on stderr when the runtime directory cannot hold host
// windows, so that no refresh can reach a host (KsRuntimeDirExplain's line).
void WarnRuntimeDir();

// --- what the host agent keeps of an event (agent_state.cpp) ------------------------
// For `kosched event show`: the schedule in force ("CurrentSchedule", or the
// default schedule the agent makes it from) and its next fire time.
KoSchedSchedule ScheduleInForce(const EventInfo &e);
// Whether the event has a "CurrentSchedule" key (the agent makes one for every
// event it has loaded).
bool CurrentScheduleExists(const std::string &app, const std::string &event);
// The next fire time of a schedule in force after the event's last firing.
SYSTEMTIME NextFireOf(const KoSchedSchedule &inForce, const SYSTEMTIME &lastFireTime);

// For `kosched event list`, which asks the same of every event of a store:
// the running host agent's plan of the store in use (its events' next due
// times by ListedKey, each with the stamp of the schedule it was made from;
// pid 0 when no agent answers or it serves another store), the agent's
// settings of the events and the last results of its history, each read once
// per store and held for the life of the process.
struct AgentPlan {
    int pid = 0;
    std::map<std::string, std::pair<std::string, nlohmann::json>> events;
};
struct ListedStore {
    const AgentPlan *plan = nullptr;
    const std::map<std::string, host::EventSettings> *settings = nullptr;
    const std::map<std::string, host::RunRecord> *results = nullptr;
};
ListedStore ListedStoreInUse();
// "app\event" lower-cased: the key of an event in those.
std::string ListedKey(const std::string &app, const std::string &event);
// The schedule in force of a record of KoSchedEnumEvents: the key is looked
// for only where the record leaves the answer open, below events, the
// application's "Events" key the caller holds open (nullptr: from the root).
KoSchedSchedule ListedScheduleInForce(const KoSchedEvent &r, const std::string &app, const std::string &event,
                                      HKEY events);
// ShownSettings (agent_settings.h) of the event of that key.
host::EventSettings ListedSettings(const ListedStore &store, const std::string &key, const std::string &app,
                                   const std::string &event);
// The next fire time in force: the running host agent's own plan when it
// serves the store in use and holds the event as read (its schedule in force
// and last fire time), with *agentPid set to the agent's pid; else
// NextFireOf's of asFired (the schedule in force as the agent fires it), with
// *agentPid 0.
SYSTEMTIME ListedNextFire(const ListedStore &store, const std::string &key, const KoSchedSchedule &inForce,
                          const KoSchedSchedule &asFired, const SYSTEMTIME &lastFireTime, int *agentPid);
// The result of the event's last run in the agent's history ("" for none).
std::string ListedLastResult(const ListedStore &store, const std::string &key, const std::string &app,
                             const std::string &event);

} // namespace ks
