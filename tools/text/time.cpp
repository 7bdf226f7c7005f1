// time.cpp - local dates and times from the command line, and times as text.
#include "text/time.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include "text/numbers.h"
#include "text/status.h"

namespace ks {

static bool IsLeap(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
static int DaysInMonth(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Refuses a local time that does not exist (skipped when the clocks go
// forward), and notes which one is meant when it exists twice (when they go
// back): the first.
static void CheckLocalTime(const std::string &option, const std::string &text, int y, int mo, int d, int h, int mi,
                           int s)
{
    auto when = [&](int isDst, time_t *out) {
        struct tm tm = {};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        tm.tm_isdst = isDst;
        time_t t = mktime(&tm);
        struct tm back = {};
        if (t == (time_t)-1 || localtime_r(&t, &back) == nullptr)
            return false;
        *out = t;
        // It exists with this offset when it reads back as given.
        return back.tm_year == y - 1900 && back.tm_mon == mo - 1 && back.tm_mday == d && back.tm_hour == h &&
               back.tm_min == mi && back.tm_sec == s && back.tm_isdst == isDst;
    };
    time_t standard = 0, summer = 0;
    bool isStandard = when(0, &standard), isSummer = when(1, &summer);
    if (isStandard || isSummer) {
        if (isStandard && isSummer && standard != summer) {
            time_t first = std::min(standard, summer);
            struct tm tm = {};
            localtime_r(&first, &tm);
            char zone[64];
            strftime(zone, sizeof zone, "%Z, UTC%z", &tm);
            std::cerr << "kosched: note: " << option << " " << text
                      << ": this local time occurs twice (the clocks go back then); the first is meant (" << zone
                      << ")\n";
        }
        return;
    }
    // Outside the range the C library converts (far years), nothing to check.
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    if (mktime(&tm) == (time_t)-1)
        return;
    Usage(option + " " + text +
          ": this local time does not exist (the clocks go forward over it); give a time "
          "before or after the gap");
}

SYSTEMTIME ParseDateTime(const std::string &option, const std::string &text)
{
    std::string t = Trim(text);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, n = 0;
    int fields = 0;
    const char *p = t.c_str();
    if (sscanf(p, "%4d-%2d-%2d%n", &y, &mo, &d, &n) == 3 && (n == 10)) {
        fields = 3;
        p += n;
        if (*p == 'T' || *p == 't' || *p == ' ') {
            ++p;
            int m = 0;
            if (sscanf(p, "%2d:%2d%n", &h, &mi, &m) == 2 && m == 5) {
                fields = 5;
                p += m;
                if (*p == ':') {
                    ++p;
                    if (sscanf(p, "%2d%n", &s, &m) == 1 && m == 2) {
                        fields = 6;
                        p += m;
                    } else {
                        fields = 0;
                    }
                }
            } else {
                fields = 0;
            }
        }
    }
    if (fields == 0 || *p != '\0')
        Usage(option + " " + text + ": a date and time is YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS");
    if (y < 1601 || y > 30827)
        Usage(option + " " + text + ": year out of range: 1601 to 30827");
    if (mo < 1 || mo > 12)
        Usage(option + " " + text + ": month out of range: 1 to 12");
    if (d < 1 || d > DaysInMonth(y, mo))
        Usage(option + " " + text + ": day out of range: 1 to " + std::to_string(DaysInMonth(y, mo)));
    if (h > 23)
        Usage(option + " " + text + ": hour out of range: 0 to 23");
    if (mi > 59)
        Usage(option + " " + text + ": minute out of range: 0 to 59");
    if (s > 59)
        Usage(option + " " + text + ": second out of range: 0 to 59");
    CheckLocalTime(option, text, y, mo, d, h, mi, s);
    SYSTEMTIME st = {};
    st.wYear = (WORD)y;
    st.wMonth = (WORD)mo;
    st.wDay = (WORD)d;
    st.wHour = (WORD)h;
    st.wMinute = (WORD)mi;
    st.wSecond = (WORD)s;
    // Day of the week (not stored, but a filled record is a tidy record): Sakamoto.
    static const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    int yy = mo < 3 ? y - 1 : y;
    st.wDayOfWeek = (WORD)((yy + yy / 4 - yy / 100 + yy / 400 + offsets[mo - 1] + d) % 7);
    return st;
}

bool IsZero(const SYSTEMTIME &t)
{
    return t.wYear == 0 && t.wMonth == 0 && t.wDay == 0 && t.wHour == 0 && t.wMinute == 0 && t.wSecond == 0 &&
           t.wMilliseconds == 0 && t.wDayOfWeek == 0;
}

std::string FormatTime(const SYSTEMTIME &t)
{
    if (IsZero(t))
        return "";
    char buf[64];
    snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
             t.wSecond);
    return buf;
}

std::string FormatIsoTime(const SYSTEMTIME &t)
{
    std::string s = FormatTime(t);
    if (!s.empty())
        s[10] = 'T';
    return s;
}

// A wall-clock time as seconds since 1970-01-01 00:00 of the same clock
// (days from the civil date, proleptic Gregorian).
static long long WallSeconds(long long y, long long mo, long long d, long long h, long long mi, long long s)
{
    y -= mo <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    long long days = era * 146097 + doe - 719468;
    return days * 86400 + h * 3600 + mi * 60 + s;
}

// The broken-down form of a local time with weekday, zone and offset; false
// when the C library cannot convert it. A time that exists twice (when the
// clocks go back) is the first, as --at takes it; one inside a gap (when they
// go forward) is the instant the C library moves it to.
static bool ToLocal(const SYSTEMTIME &t, struct tm *out, time_t *instant = nullptr)
{
    // A listing converts each time several times (to sort, to show, for the
    // time left), and many events share times: the last answer is kept.
    static thread_local SYSTEMTIME lastTime = {};
    static thread_local struct tm lastTm = {};
    static thread_local time_t lastInstant = 0;
    static thread_local bool lastFound = false, cached = false;
    if (cached && memcmp(&lastTime, &t, sizeof t) == 0) {
        *out = lastTm;
        if (instant != nullptr)
            *instant = lastInstant;
        return lastFound;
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
        }
    }
    found = found && localtime_r(&best, out) != nullptr;
    lastTime = t;
    lastTm = *out;
    lastInstant = best;
    lastFound = found;
    cached = true;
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

std::string FormatShownTime(const SYSTEMTIME &t)
{
    struct tm tm = {};
    if (IsZero(t) || !ToLocal(t, &tm))
        return FormatTime(t);
    // The weekday in English whatever the locale, as the dates are ISO dates.
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    char zone[64];
    if (strftime(zone, sizeof zone, "%Z", &tm) == 0)
        zone[0] = '\0';
    char buf[128];
    snprintf(buf, sizeof buf, "%s %04d-%02d-%02d %02d:%02d:%02d%s%s", days[tm.tm_wday % 7], tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, zone[0] ? " " : "", zone);
    return buf;
}

std::string FormatIsoOffsetTime(const SYSTEMTIME &t)
{
    struct tm tm = {};
    if (IsZero(t) || !ToLocal(t, &tm))
        return FormatIsoTime(t);
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0)
        off = -off;
    char buf[128];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 3600, off / 60 % 60);
    return buf;
}

std::optional<long long> SecondsUntil(const SYSTEMTIME &t)
{
    std::optional<long long> when = LocalEpoch(t);
    if (!when)
        return std::nullopt;
    return *when - (long long)time(nullptr);
}

} // namespace ks
