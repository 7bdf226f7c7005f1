// localtime.cpp - local times of the store as the tools and the agent place
// them: days of the civil calendar, local times as milliseconds on the local
// calendar, and the one rule for a local time the clocks repeat (its first
// occurrence) or skip (the instant they go forward over it).
#include "schedule/localtime.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

namespace ks {

bool IsZero(const SYSTEMTIME &t)
{
    return t.wYear == 0 && t.wMonth == 0 && t.wDay == 0 && t.wHour == 0 && t.wMinute == 0 && t.wSecond == 0 &&
           t.wMilliseconds == 0 && t.wDayOfWeek == 0;
}

long long DaysFromCivil(long long year, unsigned month, unsigned day)
{
    year -= month <= 2;
    long long era = (year >= 0 ? year : year - 399) / 400;
    auto yoe = (unsigned)(year - era * 400);
    unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (long long)doe - 719468;
}

void CivilFromDays(long long days, long long *year, unsigned *month, unsigned *day)
{
    days += 719468;
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    auto doe = (unsigned)(days - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = (long long)yoe + era * 400 + (*month <= 2);
}

// A wall-clock time as seconds since 1970-01-01 00:00 of the same clock.
static long long WallSeconds(long long y, long long mo, long long d, long long h, long long mi, long long s)
{
    return DaysFromCivil(y, (unsigned)mo, (unsigned)d) * 86400 + h * 3600 + mi * 60 + s;
}

// Counts the changes of the time zone, so that each thread drops the
// conversions it kept under an older one.
static std::atomic<unsigned> g_zoneGeneration{0};

void ForgetLocalTimes()
{
    g_zoneGeneration.fetch_add(1);
}

unsigned LocalTimesGeneration()
{
    return g_zoneGeneration.load();
}

// The wall-clock time of an instant, as WallSeconds counts it; LLONG_MIN when
// the C library cannot convert it.
static long long WallAt(time_t t)
{
    struct tm tm = {};
    if (localtime_r(&t, &tm) == nullptr)
        return LLONG_MIN;
    return WallSeconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The moment a wall-clock time that the clocks skip has passed: the instant
// they go forward over it (03:00 CEST for 02:30 on the night Berlin changes
// to summer time), the first at which the local clock reads later than it.
// The offsets around it bound the search; fallback when they do not.
static time_t GapEnd(long long wall, long minOffset, long maxOffset, time_t fallback)
{
    auto lo = (time_t)(wall - maxOffset), hi = (time_t)(wall - minOffset);
    long long loWall = WallAt(lo), hiWall = WallAt(hi);
    if (loWall == LLONG_MIN || hiWall == LLONG_MIN || loWall >= wall || hiWall <= wall)
        return fallback;
    while (hi - lo > 1) {
        time_t mid = lo + (hi - lo) / 2;
        (WallAt(mid) > wall ? hi : lo) = mid;
    }
    return hi;
}

// The broken-down form of a local time with weekday, zone and offset; false
// when the C library cannot convert it. A time that exists twice (when the
// clocks go back) is the first, as --at takes it; one inside a gap (when they
// go forward) is the instant they go forward over it (GapEnd).
bool ToLocal(const SYSTEMTIME &t, struct tm *out, time_t *instant)
{
    // A listing converts each time several times (to sort, to show, for the
    // time left), and many events share times (a row's stored next fire time
    // and the one in force, both "now" for an event that never fired, differ
    // by the moments they were computed at): the last few answers are kept.
    struct Answer {
        SYSTEMTIME time;
        struct tm tm;
        time_t instant;
        bool found;
    };
    constexpr int kKept = 4;
    static thread_local Answer kept[kKept] = {};
    static thread_local int keptCount = 0, nextSlot = 0;
    static thread_local unsigned keptGeneration = 0;
    if (unsigned generation = g_zoneGeneration.load(); generation != keptGeneration) {
        keptGeneration = generation;
        keptCount = nextSlot = 0;
    }
    for (int i = 0; i < keptCount; ++i)
        if (memcmp(&kept[i].time, &t, sizeof t) == 0) {
            *out = kept[i].tm;
            if (instant != nullptr)
                *instant = kept[i].instant;
            return kept[i].found;
        }
    // One mktime without a daylight-saving hint; then, only where the offset
    // changes within a day, each offset around it tried for the wall time.
    struct tm tm = {};
    tm.tm_year = t.wYear - 1900;
    tm.tm_mon = t.wMonth - 1;
    tm.tm_mday = t.wDay;
    tm.tm_hour = t.wHour;
    tm.tm_min = t.wMinute;
    tm.tm_sec = t.wSecond;
    tm.tm_isdst = -1;
    time_t best = mktime(&tm);
    bool found = best != (time_t)-1;
    if (found) {
        long long wall = WallSeconds(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
        long offsets[3] = {tm.tm_gmtoff, 0, 0};
        time_t around[2] = {best - 86400, best + 86400};
        for (int i = 0; i < 2; ++i) {
            struct tm near = {};
            offsets[i + 1] = localtime_r(&around[i], &near) != nullptr ? near.tm_gmtoff : tm.tm_gmtoff;
        }
        if (offsets[1] != offsets[0] || offsets[2] != offsets[0]) {
            bool exact = false;
            for (long off : offsets) {
                time_t candidate = (time_t)(wall - off);
                struct tm back = {};
                if (localtime_r(&candidate, &back) == nullptr)
                    continue;
                bool reads = WallSeconds(back.tm_year + 1900, back.tm_mon + 1, back.tm_mday, back.tm_hour, back.tm_min,
                                         back.tm_sec) == wall;
                if (reads && (!exact || candidate < best)) {
                    best = candidate;
                    exact = true;
                }
            }
            if (!exact)
                best = GapEnd(wall, *std::min_element(offsets, offsets + 3), *std::max_element(offsets, offsets + 3),
                              best);
        }
    }
    found = found && localtime_r(&best, out) != nullptr;
    kept[nextSlot] = Answer{t, *out, best, found};
    nextSlot = (nextSlot + 1) % kKept;
    keptCount = std::min(keptCount + 1, kKept);
    if (instant != nullptr)
        *instant = best;
    return found;
}

std::optional<long long> LocalEpoch(const SYSTEMTIME &t)
{
    struct tm tm = {};
    time_t when = 0;
    if (IsZero(t) || !ToLocal(t, &tm, &when))
        return std::nullopt;
    return (long long)when;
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

} // namespace ks
