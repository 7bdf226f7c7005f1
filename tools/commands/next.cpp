// next.cpp - `kosched event next`: the next fire times of an event's schedule
// in force, each from the one before, as systemd-analyze calendar
// --iterations shows a calendar's; and `kosched schedule next`, the same for a
// schedule given on the command line.
//
// The times are the host agent's plan (schedule/due.h): the library's rule
// for the schedule in force, asked a moment after the firing before it, with
// the last fire time the agent records for that firing (its grid time).
#include "commands/next.h"

#include <CLI/CLI.hpp>

#include <climits>
#include <iterator>
#include <iostream>
#include <vector>

#include "commands/common.h"
#include "commands/schedule_fields.h"
#include "kosched_schedule.h"
#include "schedule/clock.h"
#include "schedule/due.h"
#include "output/json.h"
#include "text/duration.h"
#include "text/escape.h"
#include "text/names.h"
#include "text/numbers.h"
#include "text/schedule.h"
#include "text/status.h"
#include "text/time.h"

namespace ks {

namespace {

const ItemKind kEvent = {"event", "events", "event"};

struct NextFields {
    Opt count;
};

void AddCountOpt(CLI::App *cmd, Opt &count)
{
    AddOpt(cmd, count, "--count", "how many fire times: 1 (the default) to " + std::to_string(kMaxNextCount))
        .opt->type_name("NUMBER");
}

unsigned long ParseCount(const Opt &count)
{
    if (!count.given())
        return 1;
    unsigned long n = ParseDword("--count", count.value);
    if (n < 1 || n > kMaxNextCount)
        Usage("--count " + count.value + ": out of range: 1 to " + std::to_string(kMaxNextCount));
    return n;
}

std::string LeftOf(const SYSTEMTIME &t)
{
    std::optional<long long> left = SecondsUntil(t);
    return !left || *left <= 0 ? "now" : "in " + FormatDuration(*left);
}

// The fire times as a numbered table: number, time, time left.
void PrintTimes(const std::vector<SYSTEMTIME> &times, bool ended)
{
    std::vector<std::string> cells;
    size_t width = 0;
    for (const SYSTEMTIME &t : times) {
        cells.push_back(FormatShownTime(t));
        width = std::max(width, cells.back().size());
    }
    std::string counter = std::to_string(times.size());
    for (size_t i = 0; i < times.size(); ++i) {
        std::string n = std::to_string(i + 1);
        std::cout << std::string(counter.size() - n.size(), ' ') << n << "  " << cells[i]
                  << std::string(width - cells[i].size() + 2, ' ') << LeftOf(times[i]) << "\n";
    }
    if (ended)
        std::cout << "then never again\n";
}

json TimesJson(const std::vector<SYSTEMTIME> &times)
{
    json a = json::array();
    for (const SYSTEMTIME &t : times) {
        std::optional<long long> left = SecondsUntil(t);
        a.push_back({{"Time", TimeJson(t)}, {"SecondsLeft", left ? json(*left < 0 ? 0 : *left) : json(nullptr)}});
    }
    return a;
}

// Why a schedule has no fire time at all, in words; "" when it has one.
std::string NoFireTimes(const KoSchedSchedule &s, const SYSTEMTIME &lastFire)
{
    SYSTEMTIME next = {};
    if (KsScheduleNextFireTime(&s, &lastFire, nullptr, &next)) {
        std::string why = NotRunReason(s);
        return why.empty() ? "" : "no fire times: the host agent does not run this schedule: " + why;
    }
    return std::string("no fire times: this schedule fires ") +
           (s.ScheduleType == KOSCHED_SCHEDULE_NEVER || s.ScheduleType == KOSCHED_SCHEDULE_NONE
                ? "never"
                : "by an event of the host agent, not at a time of the clock");
}

int EventNext(const std::string &app, const std::string &event, unsigned long count, bool asJson)
{
    RequireItemNames(kEvent, app, event);
    RequireStore();
    KoSchedEvent record = {};
    record.cbSize = sizeof record;
    unsigned long status = KoSchedGetEvent(app.c_str(), event.c_str(), &record);
    CheckItemRead(kEvent, app, event, status);
    EventInfo e = ToEventInfo(app.c_str(), event.c_str(), record);
    KoSchedFreeEvent(&record);

    bool current = CurrentScheduleExists(app, event);
    KoSchedSchedule s = ScheduleInForce(e);
    bool ended = false;
    std::vector<SYSTEMTIME> times = NextFireTimes(s, e.lastFireTime, count, NowMs(), &ended);
    if (asJson) {
        json j;
        j["Application"] = e.app;
        j["Event"] = e.name;
        j["ScheduleInForce"] = current ? "CurrentSchedule" : "DefaultSchedule";
        j["Schedule"] = ScheduleJson(s);
        j["LastFireTime"] = TimeJson(e.lastFireTime);
        j["NextFireTimes"] = TimesJson(times);
        j["Ended"] = ended;
        PrintJson(j);
        return kExitOk;
    }
    std::cout << "event " << Printable(e.name) << " of " << Printable(e.app) << ": " << ScheduleInWords(s) << " ("
              << (current ? "the current schedule" : "the default schedule, until the host agent makes the current one")
              << ")\n";
    if (times.empty()) {
        std::string none = NoFireTimes(s, e.lastFireTime);
        if (!none.empty())
            std::cout << none << "\n";
        else
            std::cout << "never fires again"
                      << (IsZero(e.lastFireTime) ? "" : " (last fired " + FormatShownTime(e.lastFireTime) + ")")
                      << "\n";
        return kExitOk;
    }
    PrintTimes(times, ended);
    return kExitOk;
}

struct ScheduleNextFields {
    ScheduleFields schedule;
    Opt count;
};

// `kosched schedule next`: the fire times of a schedule given on the command
// line, as an event that never fired would have them; nothing is stored.
int ScheduleNext(const Request &request)
{
    const ScheduleNextFields &f = request.Fields<ScheduleNextFields>();
    if (!f.schedule.ScheduleGiven())
        Usage("give a schedule: --every, --at or --type (with --units, --value, --options as needed)");
    KoSchedSchedule s = {};
    f.schedule.Apply("", &s);
    unsigned long n = ParseCount(f.count);
    SYSTEMTIME never = {};
    bool ended = false;
    std::vector<SYSTEMTIME> times = NextFireTimes(s, never, n, NowMs(), &ended);
    if (request.asJson) {
        json j;
        j["Schedule"] = ScheduleJson(s);
        j["NextFireTimes"] = TimesJson(times);
        j["Ended"] = ended;
        PrintJson(j);
        return kExitOk;
    }
    std::cout << "schedule: " << ScheduleInWords(s) << "\n";
    if (times.empty()) {
        std::string none = NoFireTimes(s, never);
        std::cout << (none.empty() ? std::string("no fire times: the start has passed") : none) << "\n";
        return kExitOk;
    }
    PrintTimes(times, ended);
    return kExitOk;
}

void AddScheduleNextArgs(CLI::App *cmd, Request &request)
{
    ScheduleNextFields &f = request.MakeFields<ScheduleNextFields>();
    f.schedule.Add(cmd, "", "the");
    AddCountOpt(cmd, f.count);
    AddJsonFlag(cmd, request);
}

const Command kScheduleCommandList[] = {
    {"next", "show the fire times a schedule would have, storing nothing", AddScheduleNextArgs, ScheduleNext},
};

} // namespace

const CommandGroup kScheduleCommands = {"schedule", "try schedules out without storing them", kScheduleCommandList,
                                        std::size(kScheduleCommandList)};

void AddEventNextArgs(CLI::App *cmd, Request &request)
{
    AddItemArgs(cmd, request, "event", "the event's key name");
    AddCountOpt(cmd, request.MakeFields<NextFields>().count);
    AddJsonFlag(cmd, request);
}

int RunEventNext(const Request &request)
{
    return EventNext(request.app, request.item, ParseCount(request.Fields<NextFields>().count), request.asJson);
}

} // namespace ks
