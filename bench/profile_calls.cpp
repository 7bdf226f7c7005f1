// profile_calls.cpp - a fixed number of calls to profile, for callgrind, whose
// counts (unlike times) repeat exactly: makes the bench tree of fixture.h in a
// store of its own (a temporary directory), warms up, then makes N calls of each
// kind, each kind inside a function of its own to collect:
//
//   valgrind --tool=callgrind --toggle-collect=ProfiledGetEvent kosched_profile 100
//
// ProfiledGetEvent (N KoSchedGetEvent with KoSchedFreeEvent), ProfiledSetEvent
// (N KoSchedSetEvent, the two records taking turns), ProfiledEnumEvents (one
// KoSchedEnumEvents over 1,000 events), ProfiledEnumEventsWithCurrent (the
// same over 1,000 events whose "CurrentSchedule" key the host made, and set
// again, as a store the host keeps holds them). Running it with two values of
// N and taking the difference gives the instructions of one call.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "KoSched.h"
#include "fixture.h"
#include "kosched_registry.h"

namespace {

void Die(const char *what, long status)
{
    fprintf(stderr, "kosched_profile: %s failed with %ld\n", what, status);
    exit(1);
}

DWORD CreateBelowSettings(const std::string &below)
{
    HKEY key = NULL;
    LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, fixture::Settings(below).c_str(), &key);
    if (status == ERROR_SUCCESS)
        RegCloseKey(key);
    return (DWORD)status;
}

DWORD WINAPI CountEvent(LPCSTR, LPCSTR, KoSchedEvent *, KOSCHED_CONTEXT context)
{
    ++*reinterpret_cast<long *>(context);
    return 0;
}

} // namespace

extern "C" __attribute__((noinline)) void ProfiledGetEvent(long n)
{
    for (long i = 0; i < n; i++) {
        KoSchedEvent ev{};
        ev.cbSize = sizeof ev;
        if (DWORD status = KoSchedGetEvent(fixture::kApp, fixture::kEvent, &ev))
            Die("KoSchedGetEvent", status);
        KoSchedFreeEvent(&ev);
    }
}

extern "C" __attribute__((noinline)) void ProfiledSetEvent(long n, fixture::FullEvent *records)
{
    for (long i = 0; i < n; i++)
        if (DWORD status = KoSchedSetEvent(fixture::kApp, fixture::kEvent, &records[i & 1].ev))
            Die("KoSchedSetEvent", status);
}

extern "C" __attribute__((noinline)) void ProfiledEnumEvents(const char *app, long events)
{
    long count = 0;
    DWORD status = KoSchedEnumEvents(app, CountEvent, reinterpret_cast<KOSCHED_CONTEXT>(&count));
    if (status || count != events)
        Die("KoSchedEnumEvents", status);
}

extern "C" __attribute__((noinline)) void ProfiledEnumEventsWithCurrent(const char *app, long events)
{
    long count = 0;
    DWORD status = KoSchedEnumEvents(app, CountEvent, reinterpret_cast<KOSCHED_CONTEXT>(&count));
    if (status || count != events)
        Die("KoSchedEnumEvents", status);
}

int main(int argc, char **argv)
{
    long n = argc > 1 ? atol(argv[1]) : 100;
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kosched-profile-XXXXXX";
    if (!mkdtemp(pattern.data()))
        Die("mkdtemp", errno);
    setenv("KOSCHED_REGISTRY", (pattern + "/registry.db").c_str(), 1);
    setenv("KOSCHED_RUNTIME_DIR", (pattern + "/run").c_str(), 1);

    if (DWORD status = fixture::MakeBenchEvent(CreateBelowSettings))
        Die("the bench event", status);
    const int events = fixture::kEnumSizes[0];
    std::string app = fixture::EnumApp(events);
    KsRegistryBegin();
    DWORD status = fixture::MakeEvents(app.c_str(), events);
    KsRegistryEnd(TRUE);
    if (status)
        Die("the enumeration events", status);
    const std::string withCurrent = "EnumCurrent1000";
    KsRegistryBegin();
    status = fixture::MakeEvents(withCurrent.c_str(), events);
    fixture::FullEvent full;
    for (int i = 0; status == 0 && i < events; i++) {
        std::string event = fixture::EventName(i);
        status = CreateBelowSettings(withCurrent + "\\Events\\" + event + "\\CurrentSchedule");
        if (status == 0)
            status = KoSchedSetEvent(withCurrent.c_str(), event.c_str(), &full.ev);
    }
    KsRegistryEnd(TRUE);
    if (status)
        Die("the enumeration events with their current schedules", status);

    fixture::FullEvent records[2] = {fixture::FullEvent(0), fixture::FullEvent(1)};
    // Warm up outside the collected functions: connection, caches, statements.
    for (int i = 0; i < 5; i++) {
        KoSchedEvent ev{};
        ev.cbSize = sizeof ev;
        KoSchedGetEvent(fixture::kApp, fixture::kEvent, &ev);
        KoSchedFreeEvent(&ev);
        KoSchedSetEvent(fixture::kApp, fixture::kEvent, &records[i & 1].ev);
    }
    ProfiledGetEvent(n);
    ProfiledSetEvent(n, records);
    ProfiledEnumEvents(app.c_str(), events);
    ProfiledEnumEventsWithCurrent(withCurrent.c_str(), events);

    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    return 0;
}
