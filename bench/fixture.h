// fixture.h - the records both bench programs make (bench/bench_kosched.cpp on
// Linux, bench/windows/kosched_bench.cpp on KoSched.dll under Wine), so that
// both halves of every ratio time the same calls on the same data.
//
// The tree: an application "BenchApp" (every string, Display and Grouping set)
// with one event "BenchEvent" whose ten strings and both schedules are set and
// whose "CurrentSchedule" key the host has made; applications "Enum1000" and
// "Enum8000" with that many events "Event00000", ... of the same record. The
// store a host agent runs over holds 1,000 events: "BenchEvent" and 999 of
// "HostApp", none of them due; the store of an agent that fires holds
// "BenchEvent" and 999 events of "HostApp" due a few seconds after it starts.
#ifndef KOSCHED_BENCH_FIXTURE_H
#define KOSCHED_BENCH_FIXTURE_H

#include <cstdio>
#include <string>

#include "KoSched.h"

namespace fixture {

const char kApp[] = "BenchApp";
const char kEvent[] = "BenchEvent";
const char kHostApp[] = "HostApp";
const int kHostEvents = 1000; // events of the store a host runs over, BenchEvent included
const int kEnumSizes[2] = {1000, 8000};

inline std::string Settings(const std::string &below)
{
    return std::string(KOSCHED_SETTINGS_ROOT) + below;
}

inline std::string EnumApp(int n)
{
    return "Enum" + std::to_string(n);
}

inline std::string EventName(int i)
{
    char name[32];
    snprintf(name, sizeof name, "Event%05d", i);
    return name;
}

// A full record: every string present, both schedules set. Variant 1 differs
// from variant 0 in every stored value but one, so that a set of one over the
// other rewrites them: the current schedule's PostInstall bit is 0 in both,
// since the agent fires a PostInstall event it has never fired. Neither
// variant is ever due, so that a host agent running over these events never
// fires one while it is measured: variant 0 is PresetTime from 2099 on (an
// Interval that never fired is due at once), variant 1 Never.
struct FullEvent {
    KoSchedEvent ev{};
    std::string text[10];
    explicit FullEvent(int variant = 0)
    {
        static const char *const names[10] = {"AbortCmd",   "CloseCmd",      "Description", "DisplayName", "EventIcon",
                                              "ExecuteCmd", "PropertiesCmd", "ProgressCmd", "StartCmd",    "UpdateCmd"};
        LPSTR KoSchedEvent::*const fields[10] = {&KoSchedEvent::AbortCmd,      &KoSchedEvent::CloseCmd,
                                                 &KoSchedEvent::Description,   &KoSchedEvent::DisplayName,
                                                 &KoSchedEvent::EventIcon,     &KoSchedEvent::ExecuteCmd,
                                                 &KoSchedEvent::PropertiesCmd, &KoSchedEvent::ProgressCmd,
                                                 &KoSchedEvent::StartCmd,      &KoSchedEvent::UpdateCmd};
        ev.cbSize = sizeof ev;
        for (int i = 0; i < 10; i++) {
            text[i] = std::string("C:\\Program Files\\Bench\\bench.exe /") + names[i] + (variant ? " /again" : "");
            ev.*fields[i] = &text[i][0];
        }
        ev.EventType = variant ? KOSCHED_EVENT_PRIVATE : KOSCHED_EVENT_PUBLIC;
        ev.AllowFlags = variant ? EF_AllowUpTime | EF_AllowStartup | EF_AllowShutDown | EF_AllowAsYouWork
                                : EF_AllowInterval | EF_AllowPresetTime | EF_AllowNever;
        KoSchedSchedule *both[2] = {&ev.DefaultSchedule, &ev.CurrentSchedule};
        for (KoSchedSchedule *s : both) {
            s->ScheduleType = variant ? KOSCHED_SCHEDULE_NEVER : KOSCHED_SCHEDULE_PRESETTIME;
            s->ScheduleUnits = variant ? KOSCHED_UNITS_DAYS : KOSCHED_UNITS_HOURS;
            s->ScheduleValue = variant ? 2 : 6;
            s->Options = variant ? Opt_IdleTimeOnly : Opt_TriggerIfMissed;
            if (variant && s == &ev.DefaultSchedule)
                s->Options |= Opt_PostInstall;
            s->StartTime.wYear = variant ? 2100 : 2099;
            s->StartTime.wMonth = variant ? 4 : 3;
            s->StartTime.wDay = variant ? 15 : 14;
            s->StartTime.wHour = variant ? 10 : 9;
            s->StartTime.wMinute = variant ? 31 : 30;
            s->StartTime.wSecond = variant ? 1 : 0;
        }
    }
    FullEvent(const FullEvent &) = delete; // ev points into text
    FullEvent &operator=(const FullEvent &) = delete;
};

struct FullApp {
    KoSchedAppParams app{};
    std::string text[7];
    explicit FullApp(const char *name)
    {
        app.cbSize = sizeof app;
        text[0] = "bench.ico";
        text[1] = name;
        text[2] = "C:\\Program Files\\Bench\\";
        text[3] = "bench-main.ico";
        text[4] = "Bench menu information";
        text[5] = "&Bench";
        text[6] = "The benchmark application";
        app.AppIcon = &text[0][0];
        app.AppName = &text[1][0];
        app.BasePath = &text[2][0];
        app.MainIcon = &text[3][0];
        app.MenuInfo = &text[4][0];
        app.MenuText = &text[5][0];
        app.ToolTip = &text[6][0];
        app.Display = 1;
        app.Grouping = 2;
    }
    FullApp(const FullApp &) = delete;
    FullApp &operator=(const FullApp &) = delete;
};

// Makes BenchApp with BenchEvent (and the host's "CurrentSchedule" key, made
// with createKey(path below the settings root)), then sets the event, so that
// it holds both schedules. Returns the first failing status, or 0.
template <typename CreateKey> DWORD MakeBenchEvent(CreateKey createKey)
{
    FullApp app(kApp);
    FullEvent ev;
    DWORD status = KoSchedCreateApp(kApp, &app.app);
    if (status == 0)
        status = KoSchedScheduleEvent(kApp, kEvent, &ev.ev);
    if (status == 0)
        status = createKey(std::string(kApp) + "\\Events\\" + kEvent + "\\CurrentSchedule");
    if (status == 0)
        status = KoSchedSetEvent(kApp, kEvent, &ev.ev);
    return status;
}

// Makes application appName with events Event00000 to Event<count - 1>; with
// start, events whose schedule (PresetTime, every 6 hours from start) a host
// agent fires at start, all at once.
inline DWORD MakeEvents(const char *appName, int count, const SYSTEMTIME *start = nullptr)
{
    FullApp app(appName);
    FullEvent ev;
    if (start != nullptr) {
        ev.ev.DefaultSchedule.StartTime = *start;
        ev.ev.CurrentSchedule.StartTime = *start;
    }
    DWORD status = KoSchedCreateApp(appName, &app.app);
    for (int i = 0; status == 0 && i < count; i++)
        status = KoSchedScheduleEvent(appName, EventName(i).c_str(), &ev.ev);
    return status;
}

} // namespace fixture

#endif // KOSCHED_BENCH_FIXTURE_H
