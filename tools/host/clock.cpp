// clock.cpp - the agent's clock: local times as milliseconds on the local
// calendar, the wall-clock time at which a local time comes, the boot clock, and
// the test seam that shifts the agent's clock.
#include "host.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

namespace ks::host {

namespace {

// Seconds the agent's clock runs ahead of the machine's (test seam only).
long long g_offsetSeconds = 0;
bool g_offsetRead = false;

int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    unsigned yoe = (unsigned)(year - era * 400);
    unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (int64_t)doe - 719468;
}

void CivilFromDays(int64_t days, int64_t *year, unsigned *month, unsigned *day)
{
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned doe = (unsigned)(days - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = (int64_t)yoe + era * 400 + (*month <= 2);
}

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
    int64_t year;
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
    SYSTEMTIME t = FromLocalMs(localMs);
    struct tm local = {};
    local.tm_year = t.wYear - 1900;
    local.tm_mon = t.wMonth - 1;
    local.tm_mday = t.wDay;
    local.tm_hour = t.wHour;
    local.tm_min = t.wMinute;
    local.tm_sec = t.wSecond;
    local.tm_isdst = -1;
    time_t seconds = mktime(&local);
    struct timespec at = {};
    at.tv_sec = seconds - (time_t)Offset();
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
    // The C library reads the zone file again only when TZ changes; a change
    // of TZ and back makes it read the zone as it is now.
    const char *tz = getenv("TZ");
    std::string saved = tz ? tz : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    if (tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

std::string FormatMs(int64_t localMs)
{
    return FormatTime(FromLocalMs(localMs));
}

} // namespace ks::host
