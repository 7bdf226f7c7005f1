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
#include "commands/agent_settings.h"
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

KoSchedSchedule ListedScheduleInForce(const KoSchedEvent &r, const std::string &app, const std::string &event,
                                      HKEY events)
{
    // KoSchedGetEvent and KoSchedEnumEvents leave the current schedule and
    // LastFireTime all zero when "CurrentSchedule" does not exist (both are
    // read from that key only), so anything else in them shows the key is
    // there; and where both schedules are the same, either is the answer.
    static const KoSchedSchedule none = {};
    static const SYSTEMTIME never = {};
    if (!SameSchedule(r.CurrentSchedule, none) || !SameTime(r.LastFireTime, never))
        return r.CurrentSchedule;
    if (SameSchedule(r.CurrentSchedule, r.DefaultSchedule))
        return r.DefaultSchedule;
    if (events == nullptr)
        return CurrentScheduleExists(app, event) ? r.CurrentSchedule : r.DefaultSchedule;
    static thread_local std::string path; // kept for its buffer
    path.assign(event).append("\\CurrentSchedule");
    HKEY key = nullptr;
    if (RegOpenKeyA(events, path.c_str(), &key) != ERROR_SUCCESS)
        return r.DefaultSchedule;
    RegCloseKey(key);
    return r.CurrentSchedule;
}

SYSTEMTIME NextFireOf(const KoSchedSchedule &inForce, const SYSTEMTIME &lastFireTime)
{
    // The time the agent fires it at: none for a schedule it does not run.
    // The answer asked last is kept for the same schedule and last fire time
    // at the same millisecond (a listing asks for every event, and many share
    // both).
    static thread_local struct {
        KoSchedSchedule schedule;
        SYSTEMTIME last, next;
        int64_t nowMs;
        bool kept;
    } asked = {};
    int64_t nowMs = NowMs();
    if (asked.kept && asked.nowMs == nowMs && SameSchedule(asked.schedule, inForce) &&
        SameTime(asked.last, lastFireTime))
        return asked.next;
    SYSTEMTIME next = {};
    PlannedFireTime(inForce, lastFireTime, nowMs, &next);
    asked = {inForce, lastFireTime, next, nowMs, true};
    return next;
}

namespace {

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

const AgentPlan &PlanOfStore()
{
    // Asked once per store (a listing of both scopes reads two).
    static std::map<std::string, AgentPlan> byStore;
    const char *path = KsRegistryPath();
    std::string store = path ? path : "";
    auto found = byStore.find(store);
    if (found == byStore.end())
        found = byStore.emplace(store, AskAgentPlan()).first;
    return found->second;
}

const std::map<std::string, host::RunRecord> &ResultsOfStore()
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
    return found->second;
}

} // namespace

ListedStore ListedStoreInUse()
{
    ListedStore store;
    store.settings = &SettingsOfStore();
    store.plan = &PlanOfStore();
    store.results = &ResultsOfStore();
    return store;
}

std::string ListedKey(const std::string &app, const std::string &event)
{
    return Lower(app) + "\\" + Lower(event);
}

host::EventSettings ListedSettings(const ListedStore &store, const std::string &key, const std::string &app,
                                   const std::string &event)
{
    auto it = store.settings->find(key);
    if (it == store.settings->end() || (it->second.loaded && !CurrentScheduleExists(app, event)))
        return host::EventSettings{};
    return it->second;
}

SYSTEMTIME ListedNextFire(const ListedStore &store, const std::string &key, const KoSchedSchedule &inForce,
                          const KoSchedSchedule &asFired, const SYSTEMTIME &lastFireTime, int *agentPid)
{
    const AgentPlan &plan = *store.plan;
    *agentPid = 0;
    if (plan.pid == 0)
        return NextFireOf(asFired, lastFireTime);
    auto it = plan.events.find(key);
    if (it == plan.events.end() || it->second.first != ScheduleStamp(inForce, lastFireTime))
        return NextFireOf(asFired, lastFireTime);
    *agentPid = plan.pid;
    const nlohmann::json &at = it->second.second;
    return at.is_number_integer() ? FromLocalMs(at.get<int64_t>()) : SYSTEMTIME{};
}

std::string ListedLastResult(const ListedStore &store, const std::string &key, const std::string &app,
                             const std::string &event)
{
    auto it = store.results->find(key);
    if (it == store.results->end())
        return "";
    // An event without "CurrentSchedule" is one no agent has loaded yet: one
    // made anew after a delete that no agent saw has no result so far.
    return CurrentScheduleExists(app, event) ? it->second.result : "";
}

} // namespace ks
