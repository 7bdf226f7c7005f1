// setevent_calls.cpp - N KoSchedSetEvent calls on the store named by
// KOSCHED_REGISTRY, between two marker lines written to stderr, for looking at
// the system calls they make:
//   KOSCHED_REGISTRY=/tmp/s/registry.db strace -f -e trace=fdatasync,fsync,write
//       -o calls.strace kosched_setevent_calls 10000   (one command line)
//   awk '/BEGIN/{p=1} /END/{p=0} p && /sync/' calls.strace
// The store is set up first (an application, an event) and checkpointed with
// KsRegistryCheckpoint, as a host agent leaves it. Prints p50/p99/max of the
// calls and the size of the -wal file at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KoSched.h"
#include "kosched_registry.h"

int main(int argc, char **argv)
{
    int n = argc > 1 ? std::atoi(argv[1]) : 10000;
    const char *store = getenv("KOSCHED_REGISTRY");
    if (n <= 0 || store == nullptr) {
        fprintf(stderr, "usage: KOSCHED_REGISTRY=FILE %s [CALLS]\n", argv[0]);
        return 2;
    }
    KoSchedAppParams app{};
    app.cbSize = sizeof app;
    std::string name = "Calls", command[2] = {"/opt/calls/run", "/opt/calls/run --again"};
    app.AppName = name.data();
    KoSchedEvent ev{};
    ev.cbSize = sizeof ev;
    ev.DisplayName = name.data();
    ev.EventType = KOSCHED_EVENT_PUBLIC;
    ev.AllowFlags = EF_AllowInterval;
    ev.DefaultSchedule.ScheduleType = KOSCHED_SCHEDULE_INTERVAL;
    ev.DefaultSchedule.ScheduleUnits = KOSCHED_UNITS_HOURS;
    ev.DefaultSchedule.ScheduleValue = 2;
    DWORD status = KoSchedCreateApp("CallsApp", &app);
    if (status == ERROR_SUCCESS)
        status = KoSchedScheduleEvent("CallsApp", "CallsEvent", &ev);
    if (status != ERROR_SUCCESS) {
        fprintf(stderr, "set-up failed with %lu\n", static_cast<unsigned long>(status));
        return 1;
    }
    LONG checkpoint = KsRegistryCheckpoint();
    if (checkpoint != ERROR_SUCCESS)
        fprintf(stderr, "KsRegistryCheckpoint gave %ld\n", static_cast<long>(checkpoint));

    std::vector<double> micros(static_cast<size_t>(n));
    if (write(2, "BEGIN\n", 6) < 0)
        return 1;
    for (int i = 0; i < n; i++) {
        ev.ExecuteCmd = command[i & 1].data();
        ev.DefaultSchedule.ScheduleValue = 2 + (i & 1);
        auto start = std::chrono::steady_clock::now();
        status = KoSchedSetEvent("CallsApp", "CallsEvent", &ev);
        auto end = std::chrono::steady_clock::now();
        if (status != ERROR_SUCCESS) {
            fprintf(stderr, "KoSchedSetEvent failed with %lu\n", static_cast<unsigned long>(status));
            return 1;
        }
        micros[static_cast<size_t>(i)] = std::chrono::duration<double, std::micro>(end - start).count();
    }
    if (write(2, "END\n", 4) < 0)
        return 1;
    std::sort(micros.begin(), micros.end());
    struct stat info {};
    stat((std::string(store) + "-wal").c_str(), &info);
    printf("%d calls: p50 %.1f us, p99 %.1f us, max %.1f us; -wal file %lld bytes\n", n, micros[micros.size() / 2],
           micros[micros.size() * 99 / 100], micros.back(), static_cast<long long>(info.st_size));
    return 0;
}
