// agent_state.cpp - what the host agent keeps of an event, as the commands
// show it: the schedule in force ("CurrentSchedule", or the default schedule
// the agent makes it from), its next fire time (the running agent's own plan
// where it has one), and the result of the event's last run in the agent's
// history.
#include "commands/commands.h"

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "client/client.h"
#include "history/history.h"
#include "kosched_registry.h"
#include "kosched_schedule.h"
#include "schedule/clock.h"
#include "schedule/due.h"
#include "schedule/localtime.h"
#include "schedule/store.h"
#include "text/escape.h"

namespace ks {

bool CurrentScheduleExists(const std::string &app, const std::string &event)
{
    return HasCurrentSchedule(app, event);
}

KoSchedSchedule ScheduleInForce(const EventInfo &e)
{
    // Without a current schedule, the agent makes it from the default one.
    return CurrentScheduleExists(e.app, e.name) ? e.currentSchedule : e.defaultSchedule;
}

namespace {

bool SameTime(const SYSTEMTIME &a, const SYSTEMTIME &b)
{
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDayOfWeek == b.wDayOfWeek && a.wDay == b.wDay &&
           a.wHour == b.wHour && a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

bool SameSchedule(const KoSchedSchedule &a, const KoSchedSchedule &b)
{
    return a.ScheduleType == b.ScheduleType && a.ScheduleUnits == b.ScheduleUnits &&
           a.ScheduleValue == b.ScheduleValue && a.Options == b.Options && SameTime(a.StartTime, b.StartTime);
}

} // namespace

KoSchedSchedule ListedScheduleInForce(const EventInfo &e, HKEY events)
{
    // KoSchedGetEvent and KoSchedEnumEvents leave the current schedule and
    // LastFireTime all zero when "CurrentSchedule" does not exist (both are
    // read from that key only), so anything else in them shows the key is
    // there; and where both schedules are the same, either is the answer.
    static const KoSchedSchedule none = {};
    static const SYSTEMTIME never = {};
    if (!SameSchedule(e.currentSchedule, none) || !SameTime(e.lastFireTime, never))
        return e.currentSchedule;
    if (SameSchedule(e.currentSchedule, e.defaultSchedule))
        return e.defaultSchedule;
    if (events == nullptr)
        return ScheduleInForce(e);
    std::string path = e.name + "\\CurrentSchedule";
    HKEY key = nullptr;
    if (RegOpenKeyA(events, path.c_str(), &key) != ERROR_SUCCESS)
        return e.defaultSchedule;
    RegCloseKey(key);
    return e.currentSchedule;
}

SYSTEMTIME NextFireOf(const KoSchedSchedule &inForce, const SYSTEMTIME &lastFireTime)
{
    // The time the agent fires it at: none for a schedule it does not run.
    SYSTEMTIME next = {};
    PlannedFireTime(inForce, lastFireTime, NowMs(), &next);
    return next;
}

namespace {

// The running agent's plan of the store in use: its events' next due times
// by "app\event" lower-cased, each with the stamp of the schedule it was
// made from. Empty (pid 0) when no agent answers or it serves another store.
struct AgentPlan {
    int pid = 0;
    std::map<std::string, std::pair<std::string, nlohmann::json>> events;
};

bool SameFile(const std::string &a, const std::string &b)
{
    struct stat x, y;
    return !a.empty() && !b.empty() && stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

AgentPlan AskAgentPlan()
{
    using nlohmann::json;
    AgentPlan plan;
    std::string reply, error;
    if (!host::ControlRequest(json{{"command", "plan"}}.dump(), &reply, &error))
        return plan;
    json j = json::parse(reply, nullptr, false);
    const char *path = KsRegistryPath();
    std::string store = path ? path : "";
    if (!j.is_object() || !j.value("ok", false) || !j["events"].is_array() || !j["store"].is_string() ||
        !SameFile(j["store"].get<std::string>(), store))
        return plan;
    for (const json &e : j["events"])
        if (e.is_object() && e["app"].is_string() && e["event"].is_string() && e["schedule"].is_string())
            plan.events[Lower(e["app"].get<std::string>()) + "\\" + Lower(e["event"].get<std::string>())] = {
                e["schedule"].get<std::string>(), e.value("atMs", json(nullptr))};
    plan.pid = j.value("pid", 0);
    return plan;
}

} // namespace

SYSTEMTIME ListedNextFire(const EventInfo &e, const KoSchedSchedule &inForce, const KoSchedSchedule &asFired,
                          int *agentPid)
{
    // Asked once per store (a listing of both scopes reads two).
    static std::map<std::string, AgentPlan> byStore;
    const char *path = KsRegistryPath();
    std::string store = path ? path : "";
    auto found = byStore.find(store);
    if (found == byStore.end())
        found = byStore.emplace(store, AskAgentPlan()).first;
    const AgentPlan &plan = found->second;
    *agentPid = 0;
    auto it = plan.events.find(Lower(e.app) + "\\" + Lower(e.name));
    if (plan.pid == 0 || it == plan.events.end() || it->second.first != ScheduleStamp(inForce, e.lastFireTime))
        return NextFireOf(asFired, e.lastFireTime);
    *agentPid = plan.pid;
    const nlohmann::json &at = it->second.second;
    return at.is_number_integer() ? FromLocalMs(at.get<int64_t>()) : SYSTEMTIME{};
}

std::string LastResultText(const EventInfo &e)
{
    // Read once per store (a listing of both scopes reads two).
    static std::map<std::string, std::map<std::string, host::RunRecord>> byHistory;
    std::string history = host::HistoryPath();
    auto found = byHistory.find(history);
    if (found == byHistory.end()) {
        std::string error;
        std::map<std::string, host::RunRecord> read = host::HistoryLastResults(&error);
        if (!error.empty())
            fprintf(stderr, "kosched: warning: %s; no last results shown\n", Printable(error).c_str());
        found = byHistory.emplace(history, std::move(read)).first;
    }
    const std::map<std::string, host::RunRecord> &results = found->second;
    auto it = results.find(Lower(e.app) + "\\" + Lower(e.name));
    if (it == results.end())
        return "";
    // An event without "CurrentSchedule" is one no agent has loaded yet: one
    // made anew after a delete that no agent saw has no result so far.
    return CurrentScheduleExists(e.app, e.name) ? it->second.result : "";
}

} // namespace ks
