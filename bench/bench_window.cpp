// bench_window.cpp - the host refresh's round trip: SendMessageA and
// KoSchedRefreshTessary to a host window served by another process that
// answers at once, on Google Benchmark, in a store and runtime directory of
// their own (a temporary directory).
//
// Ends with one line per benchmark, "figure <name> <nanoseconds per call>", as
// bench_kosched does.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "KoSched.h"
#include "kosched_window.h"
#include "platform.h"

namespace {

LRESULT Answer(void *, UINT message, WPARAM, LPARAM)
{
    return message == KOSCHED_REFRESH_MESSAGE ? 1 : 0;
}

// The host: another process that owns the window and answers every message.
pid_t StartHost()
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        KsHostWindow *window = KsHostWindowCreate(KOSCHED_HOST_CLASS);
        char status = window ? 'R' : 'F';
        if (write(ready[1], &status, 1) != 1 || window == NULL)
            _exit(1);
        close(ready[1]);
        for (;;)
            KsHostWindowDispatch(window, Answer, NULL, -1);
    }
    close(ready[1]);
    char status = 0;
    if (pid < 0 || read(ready[0], &status, 1) != 1 || status != 'R') {
        fprintf(stderr, "bench setup: the host window could not be made\n");
        exit(1);
    }
    close(ready[0]);
    return pid;
}

// What the refresh does on the window: find it, send, wait for the reply.
void BM_SendMessageA(benchmark::State &state)
{
    for (auto _ : state) {
        HWND window = FindWindowA(KOSCHED_HOST_CLASS, NULL);
        if (window == NULL || SendMessageA(window, KOSCHED_REFRESH_MESSAGE, 0, 0) != 1)
            state.SkipWithError("no reply from the host");
    }
}
BENCHMARK(BM_SendMessageA);

// The exported call: the same, after the store's flush.
void BM_KoSchedRefreshTessary(benchmark::State &state)
{
    for (auto _ : state) {
        if (KoSchedRefreshTessary() != 1)
            state.SkipWithError("no reply from the host");
    }
}
BENCHMARK(BM_KoSchedRefreshTessary);

// With no host: the lookup alone.
void BM_KoSchedRefreshTessaryNoHost(benchmark::State &state)
{
    std::string saved = getenv("KOSCHED_RUNTIME_DIR");
    setenv("KOSCHED_RUNTIME_DIR", (saved + "-empty").c_str(), 1);
    for (auto _ : state) {
        if (KoSchedRefreshTessary() != 0)
            state.SkipWithError("a host answered");
    }
    setenv("KOSCHED_RUNTIME_DIR", saved.c_str(), 1);
}
BENCHMARK(BM_KoSchedRefreshTessaryNoHost);

class FigureReporter : public benchmark::ConsoleReporter {
public:
    std::vector<std::pair<std::string, double>> figures;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred || (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median"))
                continue;
            std::string name = run.run_name.str();
            if (name.rfind("BM_", 0) == 0)
                name = name.substr(3);
            double ns = run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMicrosecond ? 1e3 : 1.0);
            figures.emplace_back(name, ns);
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
    if (!mkdtemp(buffer.data())) {
        perror("mkdtemp");
        return 1;
    }
    std::string dir = buffer.data();
    setenv("KOSCHED_REGISTRY", (dir + "/registry.db").c_str(), 1);
    setenv("KOSCHED_RUNTIME_DIR", (dir + "/run").c_str(), 1);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    pid_t host = StartHost();
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
    fflush(stdout);
    printf("\n");
    for (const auto &figure : reporter.figures)
        printf("figure %s %.1f\n", figure.first.c_str(), figure.second);

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
