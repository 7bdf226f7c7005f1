// bench_kosched.cpp - the public calls and the single registry operations of the
// embedded store, on Google Benchmark, in a store of their own (a temporary
// directory named by KOSCHED_REGISTRY).
//
// Besides the usual report, the program ends with one line per benchmark,
//   figure <name> <nanoseconds per call>
// in the same form as the Windows bench program prints them, so that
// scripts/bench.sh can set the two side by side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KoSched.h"
#include "bench_agent.h"
#include "fixture.h"
#include "kosched_registry.h"

namespace {

using fixture::EnumApp;
using fixture::FullApp;
using fixture::FullEvent;
using fixture::kApp;
using fixture::kEvent;
using fixture::Settings;

void Die(const char *what, long status)
{
    fprintf(stderr, "bench setup: %s failed with %ld\n", what, status);
    exit(1);
}

// The host's part of an event: a key below the settings root.
DWORD HostCreateKey(const std::string &below)
{
    HKEY key = NULL;
    LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, Settings(below).c_str(), &key);
    if (status == ERROR_SUCCESS)
        RegCloseKey(key);
    return (DWORD)status;
}

void Populate()
{
    DWORD status = fixture::MakeBenchEvent(HostCreateKey);
    if (status)
        Die("the bench event", status);
    for (int n : fixture::kEnumSizes) {
        // One transaction for the whole filling: only the set-up is faster for it.
        KsRegistryBegin();
        status = fixture::MakeEvents(EnumApp(n).c_str(), n);
        KsRegistryEnd(TRUE);
        if (status)
            Die("the enumeration events", status);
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
        LONG status =
            RegOpenKeyA(HKEY_LOCAL_MACHINE, Settings(std::string(kApp) + "\\Events\\" + kEvent).c_str(), &key);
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

// --- The write calls with the real host agent running ---------------------------
//
// KOSCHED_BENCH_HOST names the kosched program: its host agent (`kosched host`)
// is started in another process over a store of its own that holds 1,000
// events (fixture.h), none of them due, and the write calls are timed again
// against that store, each one waiting for the host's answer to its refresh.
// What the agent did meanwhile (reloads, firings, starts of the log) is
// printed for each figure.

benchagent::Agent gHost;
struct AgentWork {
    benchagent::Activity before, after;
    bool seen = false;
};
std::map<std::string, AgentWork> gAgentWork;

// Notes what the agent does from now until the object ends, for figure.
class WatchAgent {
public:
    WatchAgent(const benchagent::Agent &agent, const std::string &figure)
        : agent_(agent), work_(gAgentWork[figure]), before_(benchagent::Read(agent))
    {
    }
    ~WatchAgent()
    {
        benchagent::Activity after = benchagent::Read(agent_);
        if (!work_.seen)
            work_.before = before_;
        work_.after = after;
        work_.seen = true;
    }

private:
    const benchagent::Agent &agent_;
    AgentWork &work_;
    benchagent::Activity before_;
};

// "agent FIGURE RELOADS FIRINGS RESTARTS" for bench.sh, and the same in words.
void PrintAgentWork(const std::string &figure, const benchagent::Activity &before, const benchagent::Activity &after)
{
    printf("the agent while %s was measured (its warm-up and every repetition): %s\n", figure.c_str(),
           benchagent::Describe(before, after).c_str());
    printf("agent %s %ld %ld %ld\n", figure.c_str(), after.reloads - before.reloads, after.firings - before.firings,
           benchagent::StartsOver(before, after));
}

void BM_KoSchedSetEvent_host(benchmark::State &state)
{
    benchagent::UseStore use(gHost);
    WatchAgent watch(gHost, "KoSchedSetEvent_host");
    FullEvent ev[2] = {FullEvent(0), FullEvent(1)};
    int turn = 0;
    for (auto _ : state) {
        turn ^= 1;
        if (KoSchedSetEvent(kApp, kEvent, &ev[turn].ev))
            state.SkipWithError("KoSchedSetEvent failed");
    }
}

void BM_KoSchedScheduleDeleteEvent_host(benchmark::State &state)
{
    benchagent::UseStore use(gHost);
    WatchAgent watch(gHost, "KoSchedScheduleDeleteEvent_host");
    FullEvent ev;
    for (auto _ : state) {
        if (KoSchedScheduleEvent(kApp, "BenchNew", &ev.ev))
            state.SkipWithError("KoSchedScheduleEvent failed");
        if (KoSchedDeleteEvent(kApp, "BenchNew"))
            state.SkipWithError("KoSchedDeleteEvent failed");
    }
}

void RegisterHostBenchmarks()
{
    // Timed by the clock: the caller mostly waits for the host, which costs it
    // no CPU time. After a warm-up: the host's first reload after it started
    // checkpoints the whole log of the set-up, and a write waits for that once.
    benchmark::RegisterBenchmark("BM_KoSchedSetEvent_host", BM_KoSchedSetEvent_host)->UseRealTime()->MinWarmUpTime(0.3);
    benchmark::RegisterBenchmark("BM_KoSchedScheduleDeleteEvent_host", BM_KoSchedScheduleDeleteEvent_host)
        ->UseRealTime()
        ->MinWarmUpTime(0.3);
}

// KoSchedSetEvent while the agent fires 1,000 events: a second agent over a
// store whose 999 HostApp events fall due together a few seconds after it
// starts, and calls are made from its first answer on until it has fired them
// all (at most maxSeconds), one every kFiringPaceMs (a writer that writes
// without a pause keeps the agent reloading, and it fires nothing); each call
// is timed by the clock, the figure is their mean, and what the agent did
// meanwhile is printed with it.
const int kFiringPaceMs = 1;

void MeasureWhileFiring(const std::string &dir, double maxSeconds)
{
    benchagent::Agent firing;
    if (!benchagent::Start(firing, getenv("KOSCHED_BENCH_HOST"), dir, "firing-host", true))
        return;
    {
        benchagent::UseStore use(firing);
        FullEvent ev[2] = {FullEvent(0), FullEvent(1)};
        benchagent::Activity before = benchagent::Read(firing), now = before;
        long calls = 0;
        double timed = 0, slowest = 0;
        auto start = std::chrono::steady_clock::now();
        while (now.firings - before.firings < fixture::kHostEvents - 1 &&
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < maxSeconds) {
            for (int i = 0; i < 100; i++, calls++) {
                auto begin = std::chrono::steady_clock::now();
                if (DWORD status = KoSchedSetEvent(kApp, kEvent, &ev[calls & 1].ev))
                    Die("KoSchedSetEvent", status);
                double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
                timed += ns;
                slowest = std::max(slowest, ns);
                std::this_thread::sleep_for(std::chrono::milliseconds(kFiringPaceMs));
            }
            now = benchagent::Read(firing);
        }
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        printf("KoSchedSetEvent while the agent fires its events: %ld calls in %.2f s, the slowest %.1f ms\n", calls,
               elapsed, slowest / 1e6);
        PrintAgentWork("KoSchedSetEvent_host_firing", before, now);
        printf("figure KoSchedSetEvent_host_firing %.1f\n", timed / (double)calls);
    }
    benchagent::Stop(firing);
}

// --- Stalls: every one of 10,000 KoSchedSetEvent calls, timed alone ---------------
//
// The calls start from a log that KsRegistryCheckpoint has just started over,
// as the host agent keeps it, so that no checkpoint falls into a caller's call
// (10,000 sets write about 40 MiB of log, below the 64 MiB where a caller
// checkpoints when no host does), over a -wal file that earlier calls have
// grown (10,000 untimed sets first), as in a store in use. Three runs of
// 10,000; the figure is the run whose max/p50 is the median of the three, and
// every run is printed. For the slowest call of each run the bench also tells
// whether the scheduler took the processor from the caller during it (an
// involuntary context switch, counted by getrusage outside the timing) or the
// call faulted pages in.

struct LatencyRun {
    double p50, p99, max;
    long preempted, faults; // of the slowest call
};

LatencyRun TimeSetEvents(int calls, bool checkpointFirst)
{
    FullEvent ev[2] = {FullEvent(0), FullEvent(1)};
    struct Call {
        double ns;
        long preempted, faults;
    };
    std::vector<Call> timed;
    timed.reserve(calls);
    LONG checkpoint = checkpointFirst ? KsRegistryCheckpoint() : ERROR_SUCCESS;
    if (checkpoint != ERROR_SUCCESS)
        Die("KsRegistryCheckpoint", checkpoint);
    for (int i = 0; i < calls; i++) {
        struct rusage before, after;
        getrusage(RUSAGE_THREAD, &before);
        auto start = std::chrono::steady_clock::now();
        DWORD status = KoSchedSetEvent(kApp, kEvent, &ev[i & 1].ev);
        auto end = std::chrono::steady_clock::now();
        getrusage(RUSAGE_THREAD, &after);
        if (status)
            Die("KoSchedSetEvent", status);
        timed.push_back({std::chrono::duration<double, std::nano>(end - start).count(),
                         after.ru_nivcsw - before.ru_nivcsw, after.ru_minflt - before.ru_minflt});
    }
    Call slowest =
        *std::max_element(timed.begin(), timed.end(), [](const Call &a, const Call &b) { return a.ns < b.ns; });
    std::vector<double> ns;
    ns.reserve(calls);
    for (const Call &c : timed)
        ns.push_back(c.ns);
    std::sort(ns.begin(), ns.end());
    return {ns[calls / 2], ns[calls * 99 / 100], ns.back(), slowest.preempted, slowest.faults};
}

// The same measure of a piece of arithmetic as long as the median call, which
// makes no system call and touches no memory: what its slowest run loses is
// the machine's (interrupts, other processes, a hypervisor taking the
// processor), the floor under the stall figure on this machine. Printed with
// the median max/p50 of as many runs as the calls had.
uint64_t Arithmetic(long steps)
{
    uint64_t x = 1;
    for (long i = 0; i < steps; i++)
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x;
}

void PrintMachineNoise(double medianNs, int calls, int runs)
{
    volatile uint64_t sink = 0;
    const long kProbe = 1000000;
    auto start = std::chrono::steady_clock::now();
    sink = sink + Arithmetic(kProbe);
    double probeNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    long steps = std::max(1L, (long)(kProbe * medianNs / probeNs));
    std::vector<double> ratios;
    std::vector<double> ns(calls);
    double pieceNs = 0;
    for (int r = 0; r < runs; r++) {
        for (int i = 0; i < calls; i++) {
            auto begin = std::chrono::steady_clock::now();
            sink = sink + Arithmetic(steps);
            ns[i] = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
        }
        std::sort(ns.begin(), ns.end());
        ratios.push_back(ns.back() / ns[calls / 2]);
        pieceNs = ns[calls / 2];
    }
    std::sort(ratios.begin(), ratios.end());
    printf("the machine's noise: %d runs of %d times %.1f us of arithmetic alone, max/p50 %.1f, %.1f, %.1f "
           "(median %.1f)\n",
           runs, calls, pieceNs / 1e3, ratios[0], ratios[runs / 2], ratios[runs - 1], ratios[runs / 2]);
    printf("figure Noise_max_over_p50_ratio %.2f\n", ratios[runs / 2]);
}

// Waits, a few seconds at most, until the agent has started the store's log
// over, as it does once the writers pause: whether it did.
bool WaitForLogStart(const benchagent::Agent &agent)
{
    uint32_t before = benchagent::Read(agent).restarts;
    for (int i = 0; i < 400; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (benchagent::Read(agent).restarts != before)
            return true;
    }
    return false;
}

// The runs, their figures with suffix (KoSchedSetEvent<suffix>_p50 ...), and,
// with an agent, what it did during each run. Each run starts from a log just
// started over: without an agent by KsRegistryCheckpoint, with one by the
// agent in the pause before the run; with an agent the agent checkpoints as
// it does during the run.
void PrintSetEventLatencies(const char *suffix, const benchagent::Agent *agent)
{
    const int kCalls = 10000;
    const int kRuns = 3;
    {
        FullEvent ev[2] = {FullEvent(0), FullEvent(1)};
        for (int i = 0; i < kCalls; i++)
            if (DWORD status = KoSchedSetEvent(kApp, kEvent, &ev[i & 1].ev))
                Die("KoSchedSetEvent", status);
    }
    std::vector<LatencyRun> runs;
    benchagent::Activity first = agent ? benchagent::Read(*agent) : benchagent::Activity{};
    for (int r = 0; r < kRuns; r++) {
        bool started = agent == nullptr || WaitForLogStart(*agent);
        benchagent::Activity before = agent ? benchagent::Read(*agent) : benchagent::Activity{};
        LatencyRun run = TimeSetEvents(kCalls, agent == nullptr);
        std::string work = agent
                               ? std::string(started ? "" : "; the agent had not started the log over before it") +
                                     "; the agent meanwhile: " + benchagent::Describe(before, benchagent::Read(*agent))
                               : std::string();
        printf("KoSchedSetEvent%s, %d calls timed one by one (run %d of %d): p50 %.1f us, p99 %.1f us, max %.1f us = "
               "%.1f x p50; the slowest call %s%s\n",
               suffix, kCalls, r + 1, kRuns, run.p50 / 1e3, run.p99 / 1e3, run.max / 1e3, run.max / run.p50,
               run.preempted > 0 ? "lost the processor to the scheduler"
               : run.faults > 0  ? "faulted pages in"
                                 : "ran through",
               work.c_str());
        runs.push_back(run);
    }
    if (agent)
        PrintAgentWork(std::string("KoSchedSetEvent") + suffix + "_stalls", first, benchagent::Read(*agent));
    std::sort(runs.begin(), runs.end(),
              [](const LatencyRun &a, const LatencyRun &b) { return a.max / a.p50 < b.max / b.p50; });
    const LatencyRun &m = runs[kRuns / 2];
    printf("figure KoSchedSetEvent%s_p50 %.1f\nfigure KoSchedSetEvent%s_p99 %.1f\nfigure KoSchedSetEvent%s_max %.1f\n",
           suffix, m.p50, suffix, m.p99, suffix, m.max);
    if (agent == nullptr)
        PrintMachineNoise(m.p50, kCalls, kRuns);
}

// --- A store for the listing: `kosched_bench --make-list-store PATH N [current]` --
//
// N events in applications of 1,000 (List000, List001, ...), each application
// written in one transaction. With "current" each event also has its
// "CurrentSchedule" key, as a store the host agent keeps has.
int MakeListStore(const char *path, long events, bool current)
{
    std::string dir = std::filesystem::path(path).parent_path().string();
    setenv("KOSCHED_REGISTRY", path, 1);
    setenv("KOSCHED_RUNTIME_DIR", (dir + "/run").c_str(), 1); // no host there
    fixture::FullEvent ev;
    for (long made = 0, app = 0; made < events; app++) {
        char name[32];
        snprintf(name, sizeof name, "List%03ld", app);
        int count = (int)std::min<long>(1000, events - made);
        KsRegistryBegin();
        DWORD status = fixture::MakeEvents(name, count);
        for (int i = 0; current && status == 0 && i < count; i++) {
            std::string event = fixture::EventName(i);
            status = HostCreateKey(std::string(name) + "\\Events\\" + event + "\\CurrentSchedule");
            if (status == 0)
                status = KoSchedSetEvent(name, event.c_str(), &ev.ev);
        }
        LONG committed = KsRegistryEnd(TRUE);
        if (status || committed)
            Die("the listing's store", status ? (long)status : (long)committed);
        made += count;
    }
    printf("made %s with %ld events%s\n", path, events, current ? " and their \"CurrentSchedule\" keys" : "");
    return 0;
}

// --- The enumeration of a whole store: `kosched_bench --enum-store PATH [ROUNDS]`
//
// Every event of every application of the store at PATH, through
// KoSchedEnumEvents, ROUNDS times (5) in this one process: the time of each
// round per event, the median, and the process's VmRSS and VmHWM after them.
DWORD WINAPI NoteApp(LPCSTR appName, KoSchedAppParams *, KOSCHED_CONTEXT context)
{
    reinterpret_cast<std::vector<std::string> *>(context)->push_back(appName);
    return 0;
}

DWORD WINAPI CountEnumerated(LPCSTR, LPCSTR, KoSchedEvent *, KOSCHED_CONTEXT context)
{
    ++*reinterpret_cast<long *>(context);
    return 0;
}

long StatusKib(const char *field)
{
    FILE *status = fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    size_t length = strlen(field);
    while (status != nullptr && fgets(line, sizeof line, status) != nullptr)
        if (strncmp(line, field, length) == 0 && line[length] == ':')
            kib = atol(line + length + 1);
    if (status != nullptr)
        fclose(status);
    return kib;
}

int EnumStore(const char *path, int rounds)
{
    setenv("KOSCHED_REGISTRY", path, 1);
    std::vector<std::string> apps;
    DWORD status = KoSchedEnumApps(NoteApp, reinterpret_cast<KOSCHED_CONTEXT>(&apps));
    if (status)
        Die("KoSchedEnumApps", (long)status);
    std::vector<double> perEvent;
    for (int round = 0; round < rounds; round++) {
        long events = 0;
        auto start = std::chrono::steady_clock::now();
        for (const std::string &app : apps)
            if ((status = KoSchedEnumEvents(app.c_str(), CountEnumerated, reinterpret_cast<KOSCHED_CONTEXT>(&events))))
                Die("KoSchedEnumEvents", (long)status);
        double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        perEvent.push_back(events ? ns / (double)events : 0);
        printf("round %d: %ld events in %.1f ms, %.2f us per event\n", round + 1, events, ns / 1e6,
               perEvent.back() / 1e3);
    }
    std::sort(perEvent.begin(), perEvent.end());
    double median = perEvent.empty() ? 0 : perEvent[perEvent.size() / 2];
    printf("median %.2f us per event; VmRSS %ld KiB, VmHWM %ld KiB\n", median / 1e3, StatusKib("VmRSS"),
           StatusKib("VmHWM"));
    printf("figure KoSchedEnumEvents_store_per_event %.1f\n", median);
    return 0;
}

// Records each benchmark's time per call (the median when repeated) for the
// figure lines.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    FigureReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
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
            const std::string warmUp = "/min_warmup_time:";
            if (size_t at = name.find(warmUp); at != std::string::npos)
                name.erase(at, name.find('/', at + 1) - at);
            const std::string realTime = "/real_time";
            if (name.size() > realTime.size() &&
                name.compare(name.size() - realTime.size(), realTime.size(), realTime) == 0)
                name.resize(name.size() - realTime.size());
            for (char &c : name)
                if (c == '/')
                    c = '_';
            double ns = run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMillisecond   ? 1e6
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
    if ((argc == 4 || (argc == 5 && strcmp(argv[4], "current") == 0)) && strcmp(argv[1], "--make-list-store") == 0)
        return MakeListStore(argv[2], atol(argv[3]), argc == 5);
    if ((argc == 3 || argc == 4) && strcmp(argv[1], "--enum-store") == 0)
        return EnumStore(argv[2], argc == 4 ? std::max(1, atoi(argv[3])) : 5);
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
    bool withHost = benchagent::Start(gHost, getenv("KOSCHED_BENCH_HOST"), dir, "host", false);
    if (withHost)
        RegisterHostBenchmarks();
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    fflush(stdout);
    for (const auto &[figure, work] : gAgentWork)
        PrintAgentWork(figure, work.before, work.after);
    reporter.Print();
    // KOSCHED_BENCH_LATENCIES=0: the benchmarks alone; KOSCHED_BENCH_FIRING=0:
    // no agent that fires.
    bool latencies =
        getenv("KOSCHED_BENCH_LATENCIES") == nullptr || strcmp(getenv("KOSCHED_BENCH_LATENCIES"), "0") != 0;
    bool firing = getenv("KOSCHED_BENCH_FIRING") == nullptr || strcmp(getenv("KOSCHED_BENCH_FIRING"), "0") != 0;
    if (withHost && latencies) {
        benchagent::UseStore use(gHost);
        PrintSetEventLatencies("_host", &gHost);
    }
    benchagent::Stop(gHost);
    if (withHost && firing)
        MeasureWhileFiring(dir, 30.0);
    if (latencies)
        PrintSetEventLatencies("", nullptr);

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
