// clock.cpp - the clock the agent fires by and the tools plan by: the local
// time now, shifted by the test seam, and the instant of a local time on it.
#include "schedule/clock.h"

#include <cstdlib>
#include <fstream>
#include <optional>

#include "schedule/localtime.h"

namespace ks {

namespace {

// Seconds the clock runs ahead of the machine's (test seam only).
long long g_offsetSeconds = 0;
bool g_offsetRead = false;

void ReadOffset()
{
    g_offsetRead = true;
    g_offsetSeconds = 0;
    if (const char *file = getenv("KOSCHED_HOST_TEST_CLOCK_FILE"); file && *file) {
        std::ifstream in(file);
        long long v = 0;
        if (in >> v)
            g_offsetSeconds = v;
        return;
    }
    if (const char *text = getenv("KOSCHED_HOST_TEST_CLOCK_OFFSET"); text && *text)
        g_offsetSeconds = strtoll(text, nullptr, 10);
}

long long Offset()
{
    if (!g_offsetRead)
        ReadOffset();
    return g_offsetSeconds;
}

} // namespace

void ReloadClockOffset()
{
    ReadOffset();
}

int64_t NowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    time_t seconds = now.tv_sec + (time_t)Offset();
    // The local time of the second asked last is kept (a listing asks for
    // every event), until the second or the time zone changes.
    static thread_local time_t keptSeconds = 0;
    static thread_local int64_t keptMs = 0;
    static thread_local unsigned keptGeneration = 0;
    static thread_local bool kept = false;
    unsigned generation = LocalTimesGeneration();
    if (!kept || seconds != keptSeconds || generation != keptGeneration) {
        struct tm local;
        if (localtime_r(&seconds, &local) == nullptr)
            return 0;
        int64_t days = DaysFromCivil(local.tm_year + 1900LL, (unsigned)local.tm_mon + 1, (unsigned)local.tm_mday);
        keptMs = ((days * 24 + local.tm_hour) * 60 + local.tm_min) * 60000LL + local.tm_sec * 1000LL;
        keptSeconds = seconds;
        keptGeneration = generation;
        kept = true;
    }
    return keptMs + now.tv_nsec / 1000000;
}

SYSTEMTIME Now()
{
    return FromLocalMs(NowMs());
}

struct timespec RealTimeAt(int64_t localMs)
{
    // The rule the listings show: the first of a local time that occurs
    // twice, the instant the clocks go forward over one inside a gap.
    SYSTEMTIME t = FromLocalMs(localMs);
    std::optional<long long> seconds = LocalEpoch(t);
    struct timespec at = {};
    at.tv_sec = seconds ? (time_t)*seconds - (time_t)Offset() : 1;
    at.tv_nsec = (long)t.wMilliseconds * 1000000L;
    if (at.tv_sec < 1)
        at.tv_sec = 1;
    return at;
}

} // namespace ks
