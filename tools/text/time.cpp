// time.cpp - local dates and times from the command line, and times as text.
#include "text/time.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

#include "schedule/localtime.h"
#include "text/numbers.h"
#include "text/status.h"

namespace ks {

// The wall clock's seconds as clock_gettime reads them, the clock the library's
// and the agent's local times come from (time() may read a coarser clock that
// still shows the second before).
static time_t WallSeconds()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

static bool IsLeap(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
static int DaysInMonth(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}
static std::string ShortDateTime(int y, int mo, int d, int h, int mi, int s)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
    return buf;
}

// A wall-clock time as a broken-down time (no offset known yet).
static struct tm WallTime(int y, int mo, int d, int h, int mi, int s, int isDst)
{
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = isDst;
    return tm;
}

// The moments at which a wall-clock time occurs in the time zone in force
// (TZ): 0 (skipped when the clocks go forward), 1, or 2 (repeated when they go
// back; at[0] is the first). -1 when the C library cannot convert the date at
// all (far years).
static int Occurrences(int y, int mo, int d, int h, int mi, int s, time_t at[2])
{
    auto when = [&](int isDst, time_t *out) {
        struct tm tm = WallTime(y, mo, d, h, mi, s, isDst);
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
    if (isStandard && isSummer && standard != summer) {
        at[0] = std::min(standard, summer);
        at[1] = std::max(standard, summer);
        return 2;
    }
    if (isStandard || isSummer) {
        at[0] = at[1] = isStandard ? standard : summer;
        return 1;
    }
    struct tm noon = WallTime(y, mo, d, 12, 0, 0, -1);
    return mktime(&noon) == (time_t)-1 ? -1 : 0;
}

// "CEST, UTC+0200": the zone's abbreviation and offset at a moment.
static std::string ZoneAt(time_t t)
{
    struct tm tm = {};
    localtime_r(&t, &tm);
    char zone[64];
    strftime(zone, sizeof zone, "%Z, UTC%z", &tm);
    return zone;
}

// Refuses a wall-clock time that does not exist in the zone in force (skipped
// when the clocks go forward), and notes which one is meant when it exists
// twice (when they go back): the first. *at is that moment; false for a date
// the C library cannot convert (far years), where nothing is checked.
static bool CheckWallTime(const std::string &option, const std::string &text, const std::string &where, int y, int mo,
                          int d, int h, int mi, int s, time_t *at)
{
    time_t both[2] = {0, 0};
    int n = Occurrences(y, mo, d, h, mi, s, both);
    if (n == 2)
        std::cerr << "kosched: note: " << option << " " << text << ": this " << where
                  << " occurs twice (the clocks go back then); the first is meant (" << ZoneAt(both[0]) << ")\n";
    if (n == 0)
        Usage(option + " " + text + ": this " + where +
              " does not exist (the clocks go forward over it); give a time before or after the gap");
    *at = both[0];
    return n > 0;
}

// The time zone database the zone names of --at are looked up in.
static const char kZoneDir[] = "/usr/share/zoneinfo";

// A zone name such as "Europe/Berlin": a relative path of names made of
// letters, digits, '_', '+' and '-' (so no "." or ".." component), without a
// leading '/', naming a compiled zone file (one that starts with "TZif") of the zone
// database. Otherwise a usage failure.
static void CheckZoneName(const std::string &option, const std::string &text, const std::string &zone)
{
    bool shaped = !zone.empty() && zone.size() <= 255 && zone.front() != '/' && zone.back() != '/';
    size_t componentStart = 0;
    for (size_t i = 0; shaped && i <= zone.size(); ++i) {
        if (i == zone.size() || zone[i] == '/') {
            std::string component = zone.substr(componentStart, i - componentStart);
            if (component.empty() || component == "." || component == "..")
                shaped = false;
            componentStart = i + 1;
            continue;
        }
        char c = zone[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '+'))
            shaped = false;
    }
    if (!shaped)
        Usage(option + " " + text + ": \"" + zone +
              "\" is not a time zone name: a name of the zone database such as Europe/Berlin or UTC (letters, "
              "digits, _ + - and /; no . or .. part, no leading /)");
    std::string path = std::string(kZoneDir) + "/" + zone;
    char magic[4] = {};
    FILE *f = fopen(path.c_str(), "rb");
    bool isZone = false;
    if (f != nullptr) {
        isZone = fread(magic, 1, sizeof magic, f) == sizeof magic && memcmp(magic, "TZif", 4) == 0;
        fclose(f);
    }
    if (!isZone)
        Usage(option + " " + text + ": unknown time zone \"" + zone + "\": no such zone in " + kZoneDir +
              " (names such as Europe/Berlin, America/New_York, UTC)");
}

// Sets TZ for the life of the object and puts the caller's back at its end.
class ZoneInForce {
public:
    explicit ZoneInForce(const std::string &tz)
    {
        const char *old = getenv("TZ");
        hadOld_ = old != nullptr;
        if (hadOld_)
            old_ = old;
        setenv("TZ", tz.c_str(), 1);
        tzset();
    }
    ~ZoneInForce()
    {
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ZoneInForce(const ZoneInForce &) = delete;
    ZoneInForce &operator=(const ZoneInForce &) = delete;

private:
    bool hadOld_ = false;
    std::string old_;
};

// What follows the date and time: nothing (local time), "Z", an offset
// ("+01:00", "-0530", "+01"), or a zone name after a space or in brackets
// ("Europe/Berlin", "[Europe/Berlin]").
struct ZonePart {
    enum Kind { Local, Offset, Named } kind = Local;
    long offsetSeconds = 0; // east of UTC
    std::string name;
};

static bool ParseZonePart(const char *p, bool hasTime, ZonePart *zone)
{
    if (*p == '\0')
        return true;
    if ((*p == 'Z' || *p == 'z') && p[1] == '\0' && hasTime) {
        zone->kind = ZonePart::Offset;
        return true;
    }
    if ((*p == '+' || *p == '-') && hasTime) {
        int sign = *p == '-' ? -1 : 1;
        ++p;
        auto two = [&p](int *v) {
            if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9')
                return false;
            *v = (p[0] - '0') * 10 + (p[1] - '0');
            p += 2;
            return true;
        };
        int hh = 0, mm = 0;
        if (!two(&hh))
            return false;
        if (*p == ':') {
            ++p;
            if (!two(&mm))
                return false;
        } else if (*p != '\0' && !two(&mm)) {
            return false;
        }
        if (*p != '\0' || hh > 23 || mm > 59)
            return false;
        zone->kind = ZonePart::Offset;
        zone->offsetSeconds = sign * (hh * 3600L + mm * 60L);
        return true;
    }
    std::string rest = p;
    if (rest.front() == '[' && rest.back() == ']' && rest.size() > 2) {
        zone->name = rest.substr(1, rest.size() - 2);
    } else if (rest.front() == ' ') {
        zone->name = Trim(rest);
        if (zone->name.empty())
            return false;
    } else {
        return false;
    }
    zone->kind = ZonePart::Named;
    return true;
}

// "HH:MM" or "HH:MM:SS" alone: the next such local time, today while it is
// still to come, else tomorrow, as "YYYY-MM-DDTHH:MM:SS" (nullopt for another
// form). A time the clocks skip today is looked for tomorrow as given.
static std::optional<std::string> NextTimeOfDay(const std::string &option, const std::string &text)
{
    int h = 0, mi = 0, s = 0, n = 0;
    const char *p = text.c_str();
    if (sscanf(p, "%2d:%2d%n", &h, &mi, &n) != 2 || n != 5 || !isdigit((unsigned char)p[0]) ||
        !isdigit((unsigned char)p[3]))
        return std::nullopt;
    p += n;
    if (*p == ':') {
        if (sscanf(p + 1, "%2d%n", &s, &n) != 1 || n != 2 || !isdigit((unsigned char)p[1]))
            return std::nullopt;
        p += 3;
    }
    if (*p != '\0')
        return std::nullopt;
    if (h > 23)
        Usage(option + " " + text + ": hour out of range: 0 to 23");
    if (mi > 59)
        Usage(option + " " + text + ": minute out of range: 0 to 59");
    if (s > 59)
        Usage(option + " " + text + ": second out of range: 0 to 59");
    time_t now = WallSeconds();
    struct tm day = {};
    localtime_r(&now, &day);
    for (int ahead = 0;; ++ahead) {
        struct tm at = day;
        at.tm_mday += ahead;
        at.tm_hour = h;
        at.tm_min = mi;
        at.tm_sec = s;
        at.tm_isdst = -1;
        time_t when = mktime(&at); // normalises the day; a skipped time moves
        if (ahead > 0 || (when > now && at.tm_hour == h && at.tm_min == mi)) {
            char buf[80];
            snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", at.tm_year + 1900, at.tm_mon + 1, at.tm_mday, h,
                     mi, s);
            return std::string(buf);
        }
    }
}

SYSTEMTIME ParseDateTime(const std::string &option, const std::string &text)
{
    if (std::optional<std::string> next = NextTimeOfDay(option, Trim(text)))
        return ParseDateTime(option, *next);
    std::string t = Trim(text);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, n = 0;
    int fields = 0;
    const char *p = t.c_str();
    if (sscanf(p, "%4d-%2d-%2d%n", &y, &mo, &d, &n) == 3 && (n == 10)) {
        fields = 3;
        p += n;
        // A time after 'T' or a space; a space before anything else starts a zone name.
        if (*p == 'T' || *p == 't' || (*p == ' ' && p[1] >= '0' && p[1] <= '9')) {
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
    ZonePart zone;
    if (fields == 0 || !ParseZonePart(p, fields >= 5, &zone))
        Usage(option + " " + text +
              ": a date and time is YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS, local, or followed by a "
              "zone: Z, an offset (+01:00, -0530) or a zone name (\" Europe/Berlin\" or \"[Europe/Berlin]\"); "
              "or a time alone, HH:MM or HH:MM:SS: the next such local time");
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
    time_t at = 0;
    if (zone.kind == ZonePart::Local) {
        CheckWallTime(option, text, "local time", y, mo, d, h, mi, s, &at);
    } else {
        // The moment meant, then that moment in local time: the store keeps local times.
        if (zone.kind == ZonePart::Offset) {
            struct tm utc = WallTime(y, mo, d, h, mi, s, 0);
            at = timegm(&utc) - zone.offsetSeconds;
        } else {
            CheckZoneName(option, text, zone.name);
            ZoneInForce named(":" + std::string(kZoneDir) + "/" + zone.name);
            if (!CheckWallTime(option, text, "time in " + zone.name, y, mo, d, h, mi, s, &at))
                Usage(option + " " + text + ": this date cannot be converted from " + zone.name);
        }
        struct tm local = {};
        if (localtime_r(&at, &local) == nullptr || local.tm_year + 1900 < 1601 || local.tm_year + 1900 > 30827)
            Usage(option + " " + text + ": in local time this lies outside the years 1601 to 30827");
        y = local.tm_year + 1900;
        mo = local.tm_mon + 1;
        d = local.tm_mday;
        h = local.tm_hour;
        mi = local.tm_min;
        s = local.tm_sec;
        // A local time that occurs twice reads back as its first occurrence.
        time_t both[2] = {0, 0};
        if (Occurrences(y, mo, d, h, mi, s, both) == 2 && both[1] == at)
            std::cerr << "kosched: note: " << option << " " << text << " is " << ShortDateTime(y, mo, d, h, mi, s)
                      << " local time (" << ZoneAt(at)
                      << "), which occurs twice (the clocks go back then); a start time is kept as local time, "
                         "which means the first ("
                      << ZoneAt(both[0]) << ")\n";
    }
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

std::string FormatTime(const SYSTEMTIME &t)
{
    if (IsZero(t))
        return "";
    char buf[64];
    snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
             t.wSecond);
    return buf;
}

bool ReadFormattedTime(const std::string &text, SYSTEMTIME *t)
{
    if (text.empty())
        return false; // no time, as most settings have it: not worth a scan
    int y, mo, d, h, mi, s, n = 0;
    if (sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 ||
        (size_t)n != text.size())
        return false;
    *t = {};
    t->wYear = (WORD)y;
    t->wMonth = (WORD)mo;
    t->wDay = (WORD)d;
    t->wHour = (WORD)h;
    t->wMinute = (WORD)mi;
    t->wSecond = (WORD)s;
    return true;
}

std::string FormatIsoTime(const SYSTEMTIME &t)
{
    std::string s = FormatTime(t);
    if (!s.empty())
        s[10] = 'T';
    return s;
}

// "2026-12-24", then sep and "09:00:00", as "%04d-%02d-%02d%c%02d:%02d:%02d"
// writes a broken-down time of the years 1000 to 9999; false for others.
static bool PutDateTime(const struct tm &tm, char sep, std::string *out)
{
    int year = tm.tm_year + 1900;
    int fields[] = {tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    if (year < 1000 || year > 9999)
        return false;
    for (int f : fields)
        if (f < 0 || f > 99)
            return false;
    char buf[19] = {(char)('0' + year / 1000),
                    (char)('0' + year / 100 % 10),
                    (char)('0' + year / 10 % 10),
                    (char)('0' + year % 10),
                    '-',
                    0,
                    0,
                    '-',
                    0,
                    0,
                    sep,
                    0,
                    0,
                    ':',
                    0,
                    0,
                    ':',
                    0,
                    0};
    static const int at[] = {5, 8, 11, 14, 17};
    for (int i = 0; i < 5; ++i) {
        buf[at[i]] = (char)('0' + fields[i] / 10);
        buf[at[i] + 1] = (char)('0' + fields[i] % 10);
    }
    out->append(buf, sizeof buf);
    return true;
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
    std::string shown = days[tm.tm_wday % 7];
    shown += ' ';
    if (PutDateTime(tm, ' ', &shown)) {
        if (zone[0] != '\0') {
            shown += ' ';
            shown += zone;
        }
        return shown;
    }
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
    std::string iso;
    if (off / 3600 < 100 && PutDateTime(tm, 'T', &iso)) {
        long h = off / 3600, m = off / 60 % 60;
        char zone[6] = {sign, (char)('0' + h / 10), (char)('0' + h % 10),
                        ':',  (char)('0' + m / 10), (char)('0' + m % 10)};
        iso.append(zone, sizeof zone);
        return iso;
    }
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
    return *when - (long long)WallSeconds();
}

} // namespace ks
