/* time.cpp - local time and the conversions between SYSTEMTIME and FILETIME.
 *
 * A FILETIME counts 100-nanosecond ticks since 1 January 1601 00:00, here with
 * no time zone of its own: the core converts local times to ticks and back.
 * Dates use the proleptic Gregorian calendar that Windows uses. */
#include "runtime_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

constexpr uint64_t kTicksPerMillisecond = 10000;
constexpr uint64_t kTicksPerSecond = 10000000;
constexpr uint64_t kTicksPerDay = 86400 * kTicksPerSecond;
/* Days from 1 January 1601 to 1 January 1970. */
constexpr int64_t kDays1601To1970 = 134774;

bool IsLeapYear(unsigned year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned DaysInMonth(unsigned year, unsigned month)
{
    static const unsigned char days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

/* Days since 1 January 1970 of a date (a year counted from March 1 inside each
 * 400-year era, so that the leap day falls at the end). */
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    unsigned yearOfEra = (unsigned)(year - era * 400);
    unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + (int64_t)dayOfEra - 719468;
}

void CivilFromDays(int64_t days, int64_t *year, unsigned *month, unsigned *day)
{
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned dayOfEra = (unsigned)(days - era * 146097);
    unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    unsigned mp = (5 * dayOfYear + 2) / 153;
    *day = dayOfYear - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = (int64_t)yearOfEra + era * 400 + (*month <= 2);
}

uint64_t TicksOf(const FILETIME *ft)
{
    return ((uint64_t)ft->dwHighDateTime << 32) | ft->dwLowDateTime;
}

/* How long a look at the system's time zone stays good. */
constexpr int64_t kZoneCheckNs = 100'000'000;

std::mutex zoneLock;
bool zoneRead = false;  /* the fields below hold a reading */
bool zoneTzSet = false; /* TZ was set then, to zoneTz */
char zoneTz[256];
int64_t zoneChecked = 0; /* CLOCK_MONOTONIC ns of that reading */

/* Reads the time zone again (tzset) when TZ is not what it was at the last
 * reading, or when that reading is older than kZoneCheckNs: with TZ unset or
 * naming a zone file, tzset looks at the file (a system call), which several
 * readings of one call need not each repeat. A change of TZ shows at the next
 * reading, a change of the system's zone within kZoneCheckNs. A TZ too long
 * to keep is read every time. */
void ReadZoneIfChanged()
{
    struct timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    int64_t now = (int64_t)mono.tv_sec * 1000000000 + mono.tv_nsec;
    std::lock_guard<std::mutex> hold(zoneLock);
    const char *tz = getenv("TZ");
    bool same = tz != nullptr ? zoneTzSet && strcmp(zoneTz, tz) == 0 : !zoneTzSet;
    if (zoneRead && same && now - zoneChecked < kZoneCheckNs)
        return;
    tzset();
    size_t length = tz != nullptr ? strlen(tz) : 0;
    zoneRead = length < sizeof zoneTz;
    zoneTzSet = tz != nullptr;
    if (zoneRead)
        memcpy(zoneTz, tz != nullptr ? tz : "", length + 1);
    zoneChecked = now;
}

} // namespace

extern "C" void GetLocalTime(LPSYSTEMTIME st)
{
    /* Read into our own memory first: the seam holds a lock while it copies,
     * and a fault on the caller's record must not happen under it. */
    SYSTEMTIME set;
    if (SeamClockNow(&set)) {
        *st = set;
        return;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    ReadZoneIfChanged();
    struct tm local;
    if (localtime_r(&now.tv_sec, &local) == NULL) {
        SYSTEMTIME zero = {};
        *st = zero;
        return;
    }
    st->wYear = (WORD)(local.tm_year + 1900);
    st->wMonth = (WORD)(local.tm_mon + 1);
    st->wDayOfWeek = (WORD)local.tm_wday;
    st->wDay = (WORD)local.tm_mday;
    st->wHour = (WORD)local.tm_hour;
    st->wMinute = (WORD)local.tm_min;
    /* A leap second reads as the last second of its minute. */
    st->wSecond = (WORD)(local.tm_sec > 59 ? 59 : local.tm_sec);
    st->wMilliseconds = (WORD)(now.tv_nsec / 1000000);
}

extern "C" BOOL SystemTimeToFileTime(const SYSTEMTIME *st, LPFILETIME ft)
{
    if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
        st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 ||
        st->wMilliseconds > 999)
        return FALSE;
    int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + kDays1601To1970;
    uint64_t ticks = (uint64_t)days * kTicksPerDay +
                     ((uint64_t)st->wHour * 3600 + (uint64_t)st->wMinute * 60 + st->wSecond) * kTicksPerSecond +
                     (uint64_t)st->wMilliseconds * kTicksPerMillisecond;
    ft->dwLowDateTime = (DWORD)ticks;
    ft->dwHighDateTime = (DWORD)(ticks >> 32);
    return TRUE;
}

extern "C" BOOL FileTimeToSystemTime(const FILETIME *ft, LPSYSTEMTIME st)
{
    uint64_t ticks = TicksOf(ft);
    if (ticks >= (UINT64_C(1) << 63))
        return FALSE;
    int64_t days = (int64_t)(ticks / kTicksPerDay);
    uint64_t rest = ticks % kTicksPerDay;
    int64_t year;
    unsigned month, day;
    CivilFromDays(days - kDays1601To1970, &year, &month, &day);
    st->wYear = (WORD)year;
    st->wMonth = (WORD)month;
    /* 1 January 1601 was a Monday. */
    st->wDayOfWeek = (WORD)((days + 1) % 7);
    st->wDay = (WORD)day;
    st->wHour = (WORD)(rest / (3600 * kTicksPerSecond));
    st->wMinute = (WORD)(rest / (60 * kTicksPerSecond) % 60);
    st->wSecond = (WORD)(rest / kTicksPerSecond % 60);
    st->wMilliseconds = (WORD)(rest / kTicksPerMillisecond % 1000);
    return TRUE;
}

extern "C" LONG CompareFileTime(const FILETIME *a, const FILETIME *b)
{
    uint64_t x = TicksOf(a);
    uint64_t y = TicksOf(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}
