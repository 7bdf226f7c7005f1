// A C++ program on an installed libkosched.so: registers an application with
// an event, reads the event back and counts the applications with a lambda.
// Prints "consumer++: <DisplayName> <count>".
#include <cstdio>
#include <cstring>
#include <string>

#include <KoSched.h>

// The event is scheduled under the application registered first, then read into a separate zeroed
// structure and compared with what was sent. A failed call or a mismatch ends the program with
// exit code 1. Counting comes last, through a callback that gets the address of a local as its
// context.
int main()
{
    std::string displayName = "Nightly backup";
    KoSchedAppParams app{};
    app.cbSize = sizeof app;
    DWORD status = KoSchedCreateApp("ConsumerCxx", &app);
    if (status != ERROR_SUCCESS) {
        std::fprintf(stderr, "consumer++: KoSchedCreateApp: %lu\n", (unsigned long)status);
        return 1;
    }
    KoSchedEvent event{};
    event.cbSize = sizeof event;
    event.DisplayName = displayName.data();
    event.DefaultSchedule.ScheduleType = KOSCHED_SCHEDULE_INTERVAL;
    event.DefaultSchedule.ScheduleUnits = KOSCHED_UNITS_HOURS;
    // The value counts in the units above: 2 with hours is every two hours.
    event.DefaultSchedule.ScheduleValue = 2;
    status = KoSchedScheduleEvent("ConsumerCxx", "Backup", &event);
    if (status != ERROR_SUCCESS) {
        std::fprintf(stderr, "consumer++: KoSchedScheduleEvent: %lu\n", (unsigned long)status);
        return 1;
    }
    KoSchedEvent read{};
    read.cbSize = sizeof read;
    status = KoSchedGetEvent("ConsumerCxx", "Backup", &read);
    // The null test must precede the comparison, which is undefined on a null pointer.
    if (status != ERROR_SUCCESS || read.DisplayName == nullptr || displayName != read.DisplayName ||
        read.DefaultSchedule.ScheduleValue != 2) {
        std::fprintf(stderr, "consumer++: KoSchedGetEvent: %lu\n", (unsigned long)status);
        return 1;
    }
    // Copied before the free, because the text is printed after it.
    std::string shown = read.DisplayName;
    KoSchedFreeEvent(&read);

    int count = 0;
    // Only a lambda without captures converts to a function pointer, so count travels through the
    // context.
    KoSchedEnumAppsProc countApps = [](LPCSTR, KoSchedAppParams *, KOSCHED_CONTEXT context) -> DWORD {
        ++*reinterpret_cast<int *>(context);
        return 0;
    };
    status = KoSchedEnumApps(countApps, reinterpret_cast<KOSCHED_CONTEXT>(&count));
    if (status != ERROR_SUCCESS) {
        std::fprintf(stderr, "consumer++: KoSchedEnumApps: %lu\n", (unsigned long)status);
        return 1;
    }
    std::printf("consumer++: %s %d\n", shown.c_str(), count);
    return 0;
}
