// schedule.cpp - periods from the command line, schedules in words and what
// they will do.
#include "text/schedule.h"

#include <cstdio>
#include <iterator>
#include <optional>

#include "kosched_schedule.h"
#include "schedule/clock.h"
#include "schedule/due.h"
#include "text/duration.h"

#include "text/names.h"
#include "text/numbers.h"
#include "text/status.h"
#include "text/time.h"

namespace ks {

void ParsePeriod(const std::string &option, const std::string &text, DWORD *units, LONG *value)
{
    long long total = ParseDuration(option, text);
    // The largest unit of the store's that holds the total exactly, its
    // length as the library counts it.
    for (DWORD u = KOSCHED_UNITS_COUNT - 1; u >= 1; --u) {
        KoSchedSchedule one = {};
        one.ScheduleUnits = u;
        one.ScheduleValue = 1;
        long long length = KsSchedulePeriodSeconds(&one);
        if (length > 0 && total % length == 0) {
            *units = u;
            *value = (LONG)(total / length);
            return;
        }
    }
    Usage(option + " " + text + ": no unit of the store holds " + std::to_string(total) + " seconds");
}

std::string PeriodInWords(DWORD units, LONG value, bool countOne)
{
    if (units == 0 || units >= KOSCHED_UNITS_COUNT || value == 0)
        return "";
    std::string unit = KsScheduleUnitName(units);
    for (char &c : unit)
        c = (char)tolower((unsigned char)c);
    if (value == 1 && !countOne)
        return unit.substr(0, unit.size() - 1);
    if (value == 1)
        return "1 " + unit.substr(0, unit.size() - 1);
    return std::to_string(value) + " " + unit;
}

// A period the library counts (KsSchedulePeriodSeconds): a unit, a value above
// 0, at most 2,147,483,647 seconds.
static bool PeriodValid(const KoSchedSchedule &s)
{
    return KsSchedulePeriodSeconds(&s) > 0;
}

static std::string ShortTime(const SYSTEMTIME &t)
{
    char buf[64];
    if (t.wSecond)
        snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                 t.wSecond);
    else
        snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
    return buf;
}

std::string ScheduleInWords(const KoSchedSchedule &s)
{
    std::string period = PeriodInWords(s.ScheduleUnits, s.ScheduleValue, false);
    bool valid = PeriodValid(s);
    std::string every;
    if (valid)
        every = "every " + period;
    else if (s.ScheduleUnits != 0 || s.ScheduleValue != 0)
        every = "no period (" + std::to_string(s.ScheduleValue) + " " + UnitName(s.ScheduleUnits) + ")";
    switch (s.ScheduleType) {
    case KOSCHED_SCHEDULE_NONE:
        return every.empty() ? "none" : "none, " + every;
    case KOSCHED_SCHEDULE_INTERVAL:
        return valid ? every : "interval, " + (every.empty() ? std::string("no period") : every);
    case KOSCHED_SCHEDULE_UPTIME:
        return valid ? every + " of up time" : "up time, " + (every.empty() ? std::string("no period") : every);
    case KOSCHED_SCHEDULE_PRESETTIME: {
        std::string at = IsZero(s.StartTime) ? "at no time set" : "at " + ShortTime(s.StartTime);
        if (valid)
            return at + ", then " + every;
        return every.empty() ? at : at + ", " + every;
    }
    case KOSCHED_SCHEDULE_STARTUP:
        return every.empty() ? "at startup" : "at startup, " + every;
    case KOSCHED_SCHEDULE_SHUTDOWN:
        return every.empty() ? "at shutdown" : "at shutdown, " + every;
    case KOSCHED_SCHEDULE_ASYOUWORK:
        return every.empty() ? "as you work" : "as you work, " + every;
    case KOSCHED_SCHEDULE_NEVER:
        return "never";
    default:
        return "schedule type " + std::to_string(s.ScheduleType);
    }
}

namespace {

// Orders two times field by field; both are valid dates.
int CompareTimes(const SYSTEMTIME &a, const SYSTEMTIME &b)
{
    const WORD x[] = {a.wYear, a.wMonth, a.wDay, a.wHour, a.wMinute, a.wSecond, a.wMilliseconds};
    const WORD y[] = {b.wYear, b.wMonth, b.wDay, b.wHour, b.wMinute, b.wSecond, b.wMilliseconds};
    for (size_t i = 0; i < std::size(x); ++i)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

// True for a time that is a date and lies at or before now.
bool HasPassed(const SYSTEMTIME &t)
{
    std::optional<long long> left = SecondsUntil(t);
    return left && *left <= 0;
}

} // namespace

std::string FiringTime(const SYSTEMTIME &next)
{
    std::optional<long long> left = SecondsUntil(next);
    if (!left || *left <= 0)
        return "now";
    return FormatShownTime(next) + " (in " + FormatDuration(*left) + ")";
}

std::string ScheduleOutlook(const KoSchedSchedule &s, const SYSTEMTIME &lastFireTime)
{
    std::string words = ScheduleInWords(s);
    SYSTEMTIME next = {};
    Planned planned = PlannedFireTime(s, lastFireTime, NowMs(), &next);
    if (planned == Planned::NotTimed)
        return words; // at startup, never, ...: no time of the clock
    if (std::string why = NotRunReason(s); !why.empty())
        return words + "; the host agent does not run it: " + why;
    // A last firing that lies ahead counts as none, as in the library's rule.
    bool fired = HasPassed(lastFireTime);
    if (planned == Planned::None)
        return words + "; no further firing";
    std::string label = fired ? "next firing " : "first firing ";
    if (s.ScheduleType == KOSCHED_SCHEDULE_PRESETTIME && !IsZero(s.StartTime) && HasPassed(s.StartTime) &&
        (!fired || CompareTimes(s.StartTime, lastFireTime) > 0)) {
        std::string period =
            PeriodValid(s) ? ", then every " + PeriodInWords(s.ScheduleUnits, s.ScheduleValue, false) : std::string();
        return "start " + ShortTime(s.StartTime) + " has passed; " + label + FiringTime(next) + period;
    }
    return words + "; " + label + FiringTime(next);
}

} // namespace ks
