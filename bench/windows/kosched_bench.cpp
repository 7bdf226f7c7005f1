// kosched_bench.cpp - the Windows bench program: the same calls as the Linux
// benchmarks (bench/bench_kosched.cpp), made on KoSched.dll over the system's
// registry, timed with the performance counter. Prints one line per call,
//   figure <name> <nanoseconds per call>
// with the names the Linux benchmarks use. Its applications live below the
// settings root for the run and are deleted before and after it.
//
// Usage: kosched_bench [--min-time SECONDS] [--repetitions N]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KoSched.h"

namespace {

const char kApp[] = "BenchApp";
const char kEvent[] = "BenchEvent";
double g_minSeconds = 0.5;
int g_repetitions = 3;

std::string Settings(const std::string &below)
{
    return std::string(KOSCHED_SETTINGS_ROOT) + below;
}

void Die(const char *what, long status)
{
    fprintf(stderr, "kosched_bench: %s failed with %ld\n", what, status);
    exit(1);
}

// A full record: every string present, both schedules set. Variant 1 differs
// from variant 0 in every stored value, so that a set of one over the other
// rewrites them all.
struct FullEvent {
    KoSchedEvent ev{};
    std::string text[10];
    explicit FullEvent(int variant = 0)
    {
        static const char *const names[10] = {"AbortCmd", "CloseCmd", "Description",
                                              "DisplayName", "EventIcon", "ExecuteCmd",
                                              "PropertiesCmd", "ProgressCmd", "StartCmd",
                                              "UpdateCmd"};
        LPSTR KoSchedEvent::*const fields[10] = {
            &KoSchedEvent::AbortCmd, &KoSchedEvent::CloseCmd, &KoSchedEvent::Description,
            &KoSchedEvent::DisplayName, &KoSchedEvent::EventIcon, &KoSchedEvent::ExecuteCmd,
            &KoSchedEvent::PropertiesCmd, &KoSchedEvent::ProgressCmd, &KoSchedEvent::StartCmd,
            &KoSchedEvent::UpdateCmd};
        ev.cbSize = sizeof ev;
        for (int i = 0; i < 10; i++) {
            text[i] = std::string("C:\\Program Files\\Bench\\bench.exe /") + names[i] +
                      (variant ? " /again" : "");
            ev.*fields[i] = &text[i][0];
        }
        ev.EventType = variant ? KOSCHED_EVENT_PRIVATE : KOSCHED_EVENT_PUBLIC;
        ev.AllowFlags = variant ? EF_AllowUpTime | EF_AllowStartup | EF_AllowShutDown | EF_AllowAsYouWork
                                : EF_AllowInterval | EF_AllowPresetTime | EF_AllowNever;
        KoSchedSchedule *both[2] = {&ev.DefaultSchedule, &ev.CurrentSchedule};
        for (KoSchedSchedule *s : both) {
            s->ScheduleType = variant ? KOSCHED_SCHEDULE_PRESETTIME : KOSCHED_SCHEDULE_INTERVAL;
            s->ScheduleUnits = variant ? KOSCHED_UNITS_DAYS : KOSCHED_UNITS_HOURS;
            s->ScheduleValue = variant ? 2 : 6;
            s->Options = variant ? Opt_IdleTimeOnly | Opt_PostInstall : Opt_TriggerIfMissed;
            s->StartTime.wYear = variant ? 2025 : 2024;
            s->StartTime.wMonth = variant ? 4 : 3;
            s->StartTime.wDay = variant ? 15 : 14;
            s->StartTime.wHour = variant ? 10 : 9;
            s->StartTime.wMinute = variant ? 31 : 30;
            s->StartTime.wSecond = variant ? 1 : 0;
        }
    }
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
};

std::string EnumApp(int n) { return "Enum" + std::to_string(n); }

void DeleteApps()
{
    KoSchedDeleteApp(kApp);
    KoSchedDeleteApp(EnumApp(1000).c_str());
    KoSchedDeleteApp(EnumApp(8000).c_str());
}

void Populate()
{
    DeleteApps();
    FullApp app(kApp);
    DWORD status = KoSchedCreateApp(kApp, &app.app);
    if (status)
        Die("KoSchedCreateApp", status);
    FullEvent ev;
    if ((status = KoSchedScheduleEvent(kApp, kEvent, &ev.ev)))
        Die("KoSchedScheduleEvent", status);
    HKEY key = NULL;
    LONG st = RegCreateKeyA(HKEY_LOCAL_MACHINE,
                            Settings(std::string(kApp) + "\\Events\\" + kEvent + "\\CurrentSchedule").c_str(), &key);
    if (st)
        Die("RegCreateKeyA", st);
    RegCloseKey(key);
    if ((status = KoSchedSetEvent(kApp, kEvent, &ev.ev)))
        Die("KoSchedSetEvent", status);
    for (int n : {1000, 8000}) {
        std::string name = EnumApp(n);
        FullApp a(name.c_str());
        if ((status = KoSchedCreateApp(name.c_str(), &a.app)))
            Die("KoSchedCreateApp", status);
        for (int i = 0; i < n; i++) {
            char event[32];
            snprintf(event, sizeof event, "Event%05d", i);
            if ((status = KoSchedScheduleEvent(name.c_str(), event, &ev.ev)))
                Die("KoSchedScheduleEvent", status);
        }
    }
}

double Now()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Times body(iterations) as Google Benchmark does: more iterations until one run
// lasts the minimum time; the median of the repetitions, in ns per iteration.
template <typename Body> void Measure(const char *name, Body body)
{
    std::vector<double> results;
    long iterations = 1;
    for (int r = 0; r < g_repetitions; r++) {
        for (;;) {
            double start = Now();
            body(iterations);
            double seconds = Now() - start;
            if (seconds >= g_minSeconds || iterations >= (1L << 30)) {
                results.push_back(seconds * 1e9 / static_cast<double>(iterations));
                break;
            }
            double factor = seconds > 0 ? g_minSeconds * 1.4 / seconds : 10;
            iterations = static_cast<long>(static_cast<double>(iterations) * std::min(std::max(factor, 1.5), 10.0));
        }
    }
    std::sort(results.begin(), results.end());
    double median = results[results.size() / 2];
    printf("%-32s %14.1f ns  (%ld iterations, %d repetitions)\n", name, median, iterations, g_repetitions);
    fflush(stdout);
    printf("figure %s %.1f\n", name, median);
    fflush(stdout);
}

DWORD WINAPI CountEvent(LPCSTR, LPCSTR, KoSchedEvent *, KOSCHED_CONTEXT context)
{
    ++*reinterpret_cast<long *>(context);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--min-time"))
            g_minSeconds = atof(argv[i + 1]);
        else if (!strcmp(argv[i], "--repetitions"))
            g_repetitions = std::max(1, atoi(argv[i + 1]));
    }
    Populate();

    Measure("KoSchedGetEvent", [](long n) {
        KoSchedEvent ev{};
        ev.cbSize = sizeof ev;
        for (long i = 0; i < n; i++) {
            if (KoSchedGetEvent(kApp, kEvent, &ev))
                Die("KoSchedGetEvent", 0);
            KoSchedFreeEvent(&ev);
        }
    });
    // Each set changes every value: the two variants take turns.
    Measure("KoSchedSetEvent", [](long n) {
        FullEvent ev[2] = {FullEvent(0), FullEvent(1)};
        for (long i = 0; i < n; i++)
            if (DWORD s = KoSchedSetEvent(kApp, kEvent, &ev[i & 1].ev))
                Die("KoSchedSetEvent", s);
    });
    Measure("KoSchedScheduleDeleteEvent", [](long n) {
        FullEvent ev;
        for (long i = 0; i < n; i++) {
            if (DWORD s = KoSchedScheduleEvent(kApp, "BenchNew", &ev.ev))
                Die("KoSchedScheduleEvent", s);
            if (DWORD s = KoSchedDeleteEvent(kApp, "BenchNew"))
                Die("KoSchedDeleteEvent", s);
        }
    });
    Measure("KoSchedGetAppParams", [](long n) {
        KoSchedAppParams app{};
        app.cbSize = sizeof app;
        for (long i = 0; i < n; i++) {
            if (DWORD s = KoSchedGetAppParams(kApp, &app))
                Die("KoSchedGetAppParams", s);
            KoSchedFreeAppParams(&app);
        }
    });
    for (int events : {1000, 8000}) {
        std::string app = EnumApp(events);
        std::string name = "KoSchedEnumEvents_" + std::to_string(events);
        Measure(name.c_str(), [&](long n) {
            for (long i = 0; i < n; i++) {
                long count = 0;
                DWORD s = KoSchedEnumEvents(app.c_str(), CountEvent, reinterpret_cast<KOSCHED_CONTEXT>(&count));
                if (s || count != events)
                    Die("KoSchedEnumEvents", s);
            }
        });
    }

    std::string eventPath = Settings(std::string(kApp) + "\\Events\\" + kEvent);
    Measure("RegOpenKeyA", [&](long n) {
        for (long i = 0; i < n; i++) {
            HKEY key = NULL;
            if (LONG s = RegOpenKeyA(HKEY_LOCAL_MACHINE, eventPath.c_str(), &key))
                Die("RegOpenKeyA", s);
            RegCloseKey(key);
        }
    });
    HKEY eventKey = NULL;
    if (LONG s = RegOpenKeyA(HKEY_LOCAL_MACHINE, eventPath.c_str(), &eventKey))
        Die("RegOpenKeyA", s);
    Measure("RegQueryValueExA", [&](long n) {
        char data[512];
        for (long i = 0; i < n; i++) {
            DWORD type = 0, size = sizeof data;
            if (LONG s = RegQueryValueExA(eventKey, "ExecuteCmd", NULL, &type, reinterpret_cast<BYTE *>(data), &size))
                Die("RegQueryValueExA", s);
        }
    });
    Measure("RegSetValueExA", [&](long n) {
        static const char data[] = "C:\\Program Files\\Bench\\bench.exe /set";
        for (long i = 0; i < n; i++)
            if (LONG s = RegSetValueExA(eventKey, "BenchValue", 0, REG_SZ, reinterpret_cast<const BYTE *>(data), sizeof data))
                Die("RegSetValueExA", s);
    });
    RegCloseKey(eventKey);
    HKEY enumKey = NULL;
    if (LONG s = RegOpenKeyA(HKEY_LOCAL_MACHINE, Settings(EnumApp(1000) + "\\Events").c_str(), &enumKey))
        Die("RegOpenKeyA", s);
    Measure("RegEnumKeyA", [&](long n) {
        char name[MAX_PATH];
        DWORD index = 0;
        for (long i = 0; i < n; i++) {
            if (LONG s = RegEnumKeyA(enumKey, index, name, MAX_PATH))
                Die("RegEnumKeyA", s);
            if (++index == 1000)
                index = 0;
        }
    });
    RegCloseKey(enumKey);

    DeleteApps();
    return 0;
}
