// bench_kosched.cpp - the public calls and the single registry operations of the
// embedded store, on Google Benchmark, in a store of their own (a temporary
// directory named by KOSCHED_REGISTRY).
//
// Besides the usual report, the program ends with one line per benchmark,
//   figure <name> <nanoseconds per call>
// in the same form as the Windows bench program prints them, so that
// scripts/bench.sh can set the two side by side.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "KoSched.h"
#include "kosched_registry.h"

namespace {

const char kApp[] = "BenchApp";
const char kEvent[] = "BenchEvent";

std::string Settings(const std::string &below)
{
    return std::string(KOSCHED_SETTINGS_ROOT) + below;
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
            ev.*fields[i] = text[i].data();
        }
        ev.EventType = variant ? KOSCHED_EVENT_PRIVATE : KOSCHED_EVENT_PUBLIC;
        ev.AllowFlags = variant ? EF_AllowUpTime | EF_AllowStartup | EF_AllowShutDown | EF_AllowAsYouWork
                                : EF_AllowInterval | EF_AllowPresetTime | EF_AllowNever;
        for (KoSchedSchedule *s : {&ev.DefaultSchedule, &ev.CurrentSchedule}) {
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
        app.AppIcon = text[0].data();
        app.AppName = text[1].data();
        app.BasePath = text[2].data();
        app.MainIcon = text[3].data();
        app.MenuInfo = text[4].data();
        app.MenuText = text[5].data();
        app.ToolTip = text[6].data();
        app.Display = 1;
        app.Grouping = 2;
    }
};

void Die(const char *what, long status)
{
    fprintf(stderr, "bench setup: %s failed with %ld\n", what, status);
    exit(1);
}

// The host's part of an event: its "CurrentSchedule" key, so that a set writes
// and a read reads both schedules.
void HostCreateCurrent(const std::string &app, const std::string &event)
{
    HKEY key = NULL;
    LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE,
                                Settings(app + "\\Events\\" + event + "\\CurrentSchedule").c_str(), &key);
    if (status != ERROR_SUCCESS)
        Die("RegCreateKeyA CurrentSchedule", status);
    RegCloseKey(key);
}

std::string EnumApp(int n) { return "Enum" + std::to_string(n); }

void Populate()
{
    FullApp app(kApp);
    DWORD status = KoSchedCreateApp(kApp, &app.app);
    if (status)
        Die("KoSchedCreateApp", status);
    FullEvent ev;
    if ((status = KoSchedScheduleEvent(kApp, kEvent, &ev.ev)))
        Die("KoSchedScheduleEvent", status);
    HostCreateCurrent(kApp, kEvent);
    if ((status = KoSchedSetEvent(kApp, kEvent, &ev.ev)))
        Die("KoSchedSetEvent", status);
    for (int n : {1000, 8000}) {
        std::string name = EnumApp(n);
        FullApp a(name.c_str());
        if ((status = KoSchedCreateApp(name.c_str(), &a.app)))
            Die("KoSchedCreateApp", status);
        // One transaction for the whole filling: only the set-up is faster for it.
        KsRegistryBegin();
        for (int i = 0; i < n; i++) {
            char event[32];
            snprintf(event, sizeof event, "Event%05d", i);
            if ((status = KoSchedScheduleEvent(name.c_str(), event, &ev.ev)))
                Die("KoSchedScheduleEvent", status);
        }
        KsRegistryEnd(TRUE);
    }
}

// --- The public calls -----------------------------------------------------------

void BM_KoSchedGetEvent(benchmark::State &state)
{
    KoSchedEvent ev{};
    ev.cbSize = sizeof ev;
    for (auto _ : state) {
        DWORD status = KoSchedGetEvent(kApp, kEvent, &ev);
        if (status)
            state.SkipWithError("KoSchedGetEvent failed");
        KoSchedFreeEvent(&ev);
    }
}
BENCHMARK(BM_KoSchedGetEvent);

// Each set changes every value: the two variants take turns.
void BM_KoSchedSetEvent(benchmark::State &state)
{
    FullEvent ev[2] = {FullEvent(0), FullEvent(1)};
    int turn = 0;
    for (auto _ : state) {
        turn ^= 1;
        if (KoSchedSetEvent(kApp, kEvent, &ev[turn].ev))
            state.SkipWithError("KoSchedSetEvent failed");
    }
}
BENCHMARK(BM_KoSchedSetEvent);

void BM_KoSchedScheduleDeleteEvent(benchmark::State &state)
{
    FullEvent ev;
    for (auto _ : state) {
        if (KoSchedScheduleEvent(kApp, "BenchNew", &ev.ev))
            state.SkipWithError("KoSchedScheduleEvent failed");
        if (KoSchedDeleteEvent(kApp, "BenchNew"))
            state.SkipWithError("KoSchedDeleteEvent failed");
    }
}
BENCHMARK(BM_KoSchedScheduleDeleteEvent);

void BM_KoSchedGetAppParams(benchmark::State &state)
{
    KoSchedAppParams app{};
    app.cbSize = sizeof app;
    for (auto _ : state) {
        if (KoSchedGetAppParams(kApp, &app))
            state.SkipWithError("KoSchedGetAppParams failed");
        KoSchedFreeAppParams(&app);
    }
}
BENCHMARK(BM_KoSchedGetAppParams);

DWORD WINAPI CountEvent(LPCSTR, LPCSTR, KoSchedEvent *, KOSCHED_CONTEXT context)
{
    ++*reinterpret_cast<long *>(context);
    return 0;
}

void BM_KoSchedEnumEvents(benchmark::State &state)
{
    std::string app = EnumApp(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        long count = 0;
        if (KoSchedEnumEvents(app.c_str(), CountEvent, reinterpret_cast<KOSCHED_CONTEXT>(&count)) ||
            count != state.range(0))
            state.SkipWithError("KoSchedEnumEvents failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_KoSchedEnumEvents)->Arg(1000)->Arg(8000)->Unit(benchmark::kMillisecond);

// --- Single registry operations ------------------------------------------------

void BM_RegOpenKeyA(benchmark::State &state)
{
    std::string path = Settings(std::string(kApp) + "\\Events\\" + kEvent);
    for (auto _ : state) {
        HKEY key = NULL;
        if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key))
            state.SkipWithError("RegOpenKeyA failed");
        RegCloseKey(key);
    }
}
BENCHMARK(BM_RegOpenKeyA);

struct OpenEventKey {
    HKEY key = NULL;
    OpenEventKey()
    {
        LONG status = RegOpenKeyA(HKEY_LOCAL_MACHINE,
                                  Settings(std::string(kApp) + "\\Events\\" + kEvent).c_str(), &key);
        if (status)
            Die("RegOpenKeyA", status);
    }
    ~OpenEventKey() { RegCloseKey(key); }
};

void BM_RegQueryValueExA(benchmark::State &state)
{
    OpenEventKey open;
    char data[512];
    for (auto _ : state) {
        DWORD type = 0, size = sizeof data;
        if (RegQueryValueExA(open.key, "ExecuteCmd", NULL, &type, reinterpret_cast<BYTE *>(data), &size))
            state.SkipWithError("RegQueryValueExA failed");
        benchmark::DoNotOptimize(data);
    }
}
BENCHMARK(BM_RegQueryValueExA);

void BM_RegSetValueExA(benchmark::State &state)
{
    OpenEventKey open;
    static const char data[] = "C:\\Program Files\\Bench\\bench.exe /set";
    for (auto _ : state) {
        if (RegSetValueExA(open.key, "BenchValue", 0, REG_SZ, reinterpret_cast<const BYTE *>(data), sizeof data))
            state.SkipWithError("RegSetValueExA failed");
    }
}
BENCHMARK(BM_RegSetValueExA);

// One step of an enumeration of 1,000 subkeys, index after index.
void BM_RegEnumKeyA(benchmark::State &state)
{
    HKEY key = NULL;
    LONG status = RegOpenKeyA(HKEY_LOCAL_MACHINE, Settings(EnumApp(1000) + "\\Events").c_str(), &key);
    if (status)
        Die("RegOpenKeyA", status);
    DWORD index = 0;
    char name[MAX_PATH];
    for (auto _ : state) {
        if (RegEnumKeyA(key, index, name, MAX_PATH))
            state.SkipWithError("RegEnumKeyA failed");
        if (++index == 1000)
            index = 0;
    }
    RegCloseKey(key);
}
BENCHMARK(BM_RegEnumKeyA);

// Records each benchmark's time per call (the median when repeated) for the
// figure lines.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    FigureReporter()
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    std::map<std::string, double> figures, medians;
    std::vector<std::string> order;
    std::set<std::string> seen;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred)
                continue;
            std::string name = run.run_name.str();
            if (name.rfind("BM_", 0) == 0)
                name = name.substr(3);
            for (char &c : name)
                if (c == '/')
                    c = '_';
            double ns = run.GetAdjustedRealTime() *
                        (run.time_unit == benchmark::kMillisecond   ? 1e6
                         : run.time_unit == benchmark::kMicrosecond ? 1e3
                         : run.time_unit == benchmark::kSecond      ? 1e9
                                                                    : 1.0);
            if (seen.insert(name).second)
                order.push_back(name);
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median")
                    medians[name] = ns;
            } else {
                figures[name] = ns;
            }
        }
    }
    void Print() const
    {
        printf("\n");
        for (const auto &name : order) {
            auto m = medians.find(name);
            double ns = m != medians.end() ? m->second : figures.at(name);
            printf("figure %s %.1f\n", name.c_str(), ns);
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kosched-bench-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        Die("mkdtemp", errno);
    std::string dir = buffer.data();
    setenv("KOSCHED_REGISTRY", (dir + "/registry.db").c_str(), 1);
    setenv("KOSCHED_RUNTIME_DIR", (dir + "/run").c_str(), 1);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Populate();
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fflush(stdout);
    reporter.Print();

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
