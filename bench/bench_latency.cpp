// bench_latency.cpp - the spread of KoSchedSetEvent: 10,000 calls, each timed
// on its own, reported as counters p50_us, p99_us and max_us (and max/p50), so
// that a call that stalls (a checkpoint of the -wal file, a wait for a lock)
// shows. In the store of kosched_bench, on an event of its own.
//   SetEventLatency/no_host: nobody else uses the store; the -wal file starts
//     empty, as a host agent or the last process to close leaves it.
//   SetEventLatency/checkpointing_host: another process calls
//     KsRegistryCheckpoint every 10 ms meanwhile, as a host agent does.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "KoSched.h"
#include "kosched_registry.h"

namespace {

const char kLatencyApp[] = "LatencyApp";
const char kLatencyEvent[] = "LatencyEvent";

struct LatencyEvent {
    KoSchedEvent ev{};
    std::string text[3];
    explicit LatencyEvent(int variant)
    {
        ev.cbSize = sizeof ev;
        text[0] = variant ? "Latency, again" : "Latency";
        text[1] = variant ? "/opt/bench/run --again" : "/opt/bench/run";
        text[2] = variant ? "A second description" : "A description";
        ev.DisplayName = text[0].data();
        ev.ExecuteCmd = text[1].data();
        ev.Description = text[2].data();
        ev.EventType = variant ? KOSCHED_EVENT_PRIVATE : KOSCHED_EVENT_PUBLIC;
        ev.AllowFlags = EF_AllowInterval | EF_AllowPresetTime;
        ev.DefaultSchedule.ScheduleType = KOSCHED_SCHEDULE_INTERVAL;
        ev.DefaultSchedule.ScheduleUnits = variant ? KOSCHED_UNITS_MINUTES : KOSCHED_UNITS_HOURS;
        ev.DefaultSchedule.ScheduleValue = variant ? 90 : 2;
    }
};

bool EnsureLatencyEvent()
{
    KoSchedEvent ev{};
    ev.cbSize = sizeof ev;
    if (KoSchedGetEvent(kLatencyApp, kLatencyEvent, &ev) == ERROR_SUCCESS) {
        KoSchedFreeEvent(&ev);
        return true;
    }
    KoSchedAppParams app{};
    app.cbSize = sizeof app;
    std::string name = "Latency";
    app.AppName = name.data();
    LatencyEvent event(0);
    return KoSchedCreateApp(kLatencyApp, &app) == ERROR_SUCCESS &&
           KoSchedScheduleEvent(kLatencyApp, kLatencyEvent, &event.ev) == ERROR_SUCCESS;
}

// A host agent's checkpoints, in a process of its own, until it is stopped.
pid_t StartCheckpointingHost()
{
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) {
            KsRegistryCheckpoint();
            usleep(10000);
        }
    }
    return pid;
}

void SetEventLatency(benchmark::State &state, bool host)
{
    if (!EnsureLatencyEvent()) {
        state.SkipWithError("the event could not be made");
        return;
    }
    if (KsRegistryCheckpoint() != ERROR_SUCCESS) {
        state.SkipWithError("KsRegistryCheckpoint failed");
        return;
    }
    pid_t hostPid = host ? StartCheckpointingHost() : 0;
    if (host)
        usleep(20000);
    LatencyEvent events[2] = {LatencyEvent(0), LatencyEvent(1)};
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(state.max_iterations));
    int turn = 0;
    for (auto _ : state) {
        turn ^= 1;
        auto start = std::chrono::steady_clock::now();
        DWORD status = KoSchedSetEvent(kLatencyApp, kLatencyEvent, &events[turn].ev);
        auto end = std::chrono::steady_clock::now();
        if (status != ERROR_SUCCESS) {
            state.SkipWithError("KoSchedSetEvent failed");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    if (hostPid > 0) {
        kill(hostPid, SIGKILL);
        waitpid(hostPid, nullptr, 0);
    }
    if (micros.empty())
        return;
    state.counters["slowest_call"] =
        static_cast<double>(std::max_element(micros.begin(), micros.end()) - micros.begin());
    std::sort(micros.begin(), micros.end());
    auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = micros.back();
    state.counters["max_over_p50"] = micros.back() / at(0.50);
}

BENCHMARK_CAPTURE(SetEventLatency, no_host, false)->Iterations(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(SetEventLatency, checkpointing_host, true)->Iterations(10000)->Unit(benchmark::kMicrosecond);

} // namespace
