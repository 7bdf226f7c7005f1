// kosched_bench.cpp - the Windows bench program: the same calls as the Linux
// benchmarks (bench/bench_kosched.cpp), made on KoSched.dll over the system's
// registry, timed with the performance counter. Prints one line per call,
//   figure <name> <nanoseconds per call>
// with the names the Linux benchmarks use. Its applications live below the
// settings root for the run and are deleted before and after it.
//
// Usage: kosched_bench [--min-time SECONDS] [--repetitions N] [--with-host]
//                      [--only FIGURE]
// With --with-host only the write calls are timed, with the host window of
// bench/windows/host running in another process. With --only just that figure
// is timed (KoSchedGetEvent makes only the event it reads), so that bench.sh
// can take turns with the Linux side figure by figure.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KoSched.h"
#include "fixture.h"

namespace {

using fixture::EnumApp;
using fixture::FullApp;
using fixture::FullEvent;
using fixture::kApp;
using fixture::kEvent;
using fixture::Settings;

double g_minSeconds = 0.5;
int g_repetitions = 3;
const char *g_only = nullptr; // the one figure to time, or all

void Die(const char *what, long status)
{
    fprintf(stderr, "kosched_bench: %s failed with %ld\n", what, status);
    exit(1);
}

void DeleteApps()
{
    KoSchedDeleteApp(kApp);
    KoSchedDeleteApp(EnumApp(1000).c_str());
    KoSchedDeleteApp(EnumApp(8000).c_str());
}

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
    DeleteApps();
    DWORD status = fixture::MakeBenchEvent(HostCreateKey);
    if (status)
        Die("the bench event", status);
    if (g_only != nullptr && strcmp(g_only, "KoSchedGetEvent") == 0)
        return;
    for (int n : fixture::kEnumSizes)
        if ((status = fixture::MakeEvents(EnumApp(n).c_str(), n)))
            Die("the enumeration events", status);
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
    if (g_only != nullptr && strcmp(g_only, name) != 0)
        return;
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

// The write calls again, each one sending its refresh to the host window that
// another process owns (bench/windows/host): waits up to 60 s for the window,
// makes the host's tree (1,000 events, as the Linux host agent's store) and
// prints the figures with the suffix "_host".
int RunWithHost()
{
    for (int waited = 0; FindWindowA(KOSCHED_HOST_CLASS, NULL) == NULL; waited++) {
        if (waited == 600) {
            fprintf(stderr, "kosched_bench: no window of class %s within 60 s\n", KOSCHED_HOST_CLASS);
            return 1;
        }
        Sleep(100);
    }
    if (KoSchedRefreshTessary() != 1) {
        fprintf(stderr, "kosched_bench: the host window does not answer the refresh with 1\n");
        return 1;
    }
    DeleteApps();
    KoSchedDeleteApp(fixture::kHostApp);
    DWORD status = fixture::MakeBenchEvent(HostCreateKey);
    if (status == 0)
        status = fixture::MakeEvents(fixture::kHostApp, fixture::kHostEvents - 1);
    if (status)
        Die("the host's tree", status);
    Measure("KoSchedSetEvent_host", [](long n) {
        FullEvent ev[2] = {FullEvent(0), FullEvent(1)};
        for (long i = 0; i < n; i++)
            if (DWORD s = KoSchedSetEvent(kApp, kEvent, &ev[i & 1].ev))
                Die("KoSchedSetEvent", s);
    });
    Measure("KoSchedScheduleDeleteEvent_host", [](long n) {
        FullEvent ev;
        for (long i = 0; i < n; i++) {
            if (DWORD s = KoSchedScheduleEvent(kApp, "BenchNew", &ev.ev))
                Die("KoSchedScheduleEvent", s);
            if (DWORD s = KoSchedDeleteEvent(kApp, "BenchNew"))
                Die("KoSchedDeleteEvent", s);
        }
    });
    KoSchedDeleteApp(kApp);
    KoSchedDeleteApp(fixture::kHostApp);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    bool withHost = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--min-time") && i + 1 < argc)
            g_minSeconds = atof(argv[++i]);
        else if (!strcmp(argv[i], "--repetitions") && i + 1 < argc)
            g_repetitions = std::max(1, atoi(argv[++i]));
        else if (!strcmp(argv[i], "--with-host"))
            withHost = true;
        else if (!strcmp(argv[i], "--only") && i + 1 < argc)
            g_only = argv[++i];
    }
    if (withHost)
        return RunWithHost();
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

    // The single registry operations need the whole tree.
    if (g_only != nullptr && strncmp(g_only, "Reg", 3) != 0) {
        DeleteApps();
        return 0;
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
            if (LONG s = RegSetValueExA(eventKey, "BenchValue", 0, REG_SZ, reinterpret_cast<const BYTE *>(data),
                                        sizeof data))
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
