// clock.cpp - the agent's clock: local times as milliseconds on the local
// calendar, the wall-clock time at which a local time comes, the boot clock, and
// the test seam that shifts the agent's clock.
#include "host.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <unistd.h>

#include "text/time.h"

namespace ks::host {

namespace {

// Seconds the agent's clock runs ahead of the machine's (test seam only).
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

int64_t LocalMs(const SYSTEMTIME &t)
{
    if (t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 || t.wDay > 31 || t.wYear < 1601 || t.wHour > 23 ||
        t.wMinute > 59 || t.wSecond > 59 || t.wMilliseconds > 999)
        return INT64_MIN;
    static const unsigned char monthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (t.wYear % 4 == 0 && t.wYear % 100 != 0) || t.wYear % 400 == 0;
    if (t.wDay > monthDays[t.wMonth - 1] || (t.wMonth == 2 && !leap && t.wDay > 28))
        return INT64_MIN;
    int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay);
    return ((days * 24 + t.wHour) * 60 + t.wMinute) * 60000LL + t.wSecond * 1000LL + t.wMilliseconds;
}

SYSTEMTIME FromLocalMs(int64_t ms)
{
    int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
    int64_t rest = ms - days * 86400000;
    long long year;
    unsigned month, day;
    CivilFromDays(days, &year, &month, &day);
    SYSTEMTIME t = {};
    t.wYear = (WORD)year;
    t.wMonth = (WORD)month;
    t.wDay = (WORD)day;
    t.wDayOfWeek = (WORD)(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday (4)
    t.wHour = (WORD)(rest / 3600000);
    t.wMinute = (WORD)(rest / 60000 % 60);
    t.wSecond = (WORD)(rest / 1000 % 60);
    t.wMilliseconds = (WORD)(rest % 1000);
    return t;
}

int64_t NowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    time_t seconds = now.tv_sec + (time_t)Offset();
    struct tm local;
    if (localtime_r(&seconds, &local) == nullptr)
        return 0;
    int64_t days = DaysFromCivil(local.tm_year + 1900LL, (unsigned)local.tm_mon + 1, (unsigned)local.tm_mday);
    return ((days * 24 + local.tm_hour) * 60 + local.tm_min) * 60000LL + local.tm_sec * 1000LL + now.tv_nsec / 1000000;
}

SYSTEMTIME Now()
{
    return FromLocalMs(NowMs());
}

struct timespec RealTimeAt(int64_t localMs)
{
    // The rule the listings show: the first of a local time that occurs
    // twice, and the C library's moment for one inside a gap.
    SYSTEMTIME t = FromLocalMs(localMs);
    std::optional<long long> seconds = LocalEpoch(t);
    struct timespec at = {};
    at.tv_sec = seconds ? (time_t)*seconds - (time_t)Offset() : 1;
    at.tv_nsec = (long)t.wMilliseconds * 1000000L;
    if (at.tv_sec < 1)
        at.tv_sec = 1;
    return at;
}

int64_t BootMs()
{
    struct timespec up;
    clock_gettime(CLOCK_BOOTTIME, &up);
    return (int64_t)up.tv_sec * 1000 + up.tv_nsec / 1000000;
}

void ReloadTimeZone()
{
    // Without TZ the C library checks /etc/localtime on each tzset and reads
    // it again when it changed, so the environment stays as it is. With TZ
    // set it reads its zone file again only when the value of TZ changes:
    // TZ then alternates between two spellings of the same file ("/x" and
    // "//x", "Zone/Name" and "./Zone/Name"). Each overwrites the one value
    // in place, so every local time read meanwhile is of that zone. A rule
    // of its own ("CET-1CEST,...") names no file and is left alone.
    static std::string spellings[2];
    static int current = 0;
    const char *tz = getenv("TZ");
    if (tz != nullptr && *tz != '\0' && (spellings[0].empty() || (tz != spellings[0] && tz != spellings[1]))) {
        std::string file = tz[0] == ':' ? tz + 1 : tz;
        const char *dir = getenv("TZDIR");
        std::string path =
            file.front() == '/' ? file : std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + file;
        spellings[0] = tz;
        spellings[1] = access(path.c_str(), R_OK) != 0 ? "" : file.front() == '/' ? "/" + file : "./" + file;
        current = 0;
    }
    if (tz != nullptr && *tz != '\0' && !spellings[1].empty()) {
        current = 1 - current;
        setenv("TZ", spellings[current].c_str(), 1);
    }
    tzset();
    ForgetLocalTimes();
}

std::string FormatMs(int64_t localMs)
{
    return FormatTime(FromLocalMs(localMs));
}

} // namespace ks::host
