// agent_state.cpp - what the host agent keeps of an event, as the commands
// show it: the schedule in force ("CurrentSchedule", or the default schedule
// the agent makes it from), its next fire time, and the result of the event's
// last run in the agent's history.
#include "commands/commands.h"

#include <cstdio>
#include <map>
#include <string>

#include "history/history.h"
#include "kosched_schedule.h"
#include "text/escape.h"

namespace ks {

bool CurrentScheduleExists(const std::string &app, const std::string &event)
{
    return KeyExists(EventPath(app, event) + "\\CurrentSchedule");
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
    SYSTEMTIME next = {};
    KsScheduleNextFireTime(&inForce, &lastFireTime, nullptr, &next);
    return next;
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
