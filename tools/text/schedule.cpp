// schedule.cpp - periods from the command line and schedules in words.
#include "text/schedule.h"

#include <cstdio>

#include "text/names.h"
#include "text/numbers.h"
#include "text/status.h"
#include "text/time.h"

namespace ks {

void ParsePeriod(const std::string &option, const std::string &text, DWORD *units, LONG *value)
{
    std::string t = Trim(text);
    size_t i = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9')
        ++i;
    std::string number = t.substr(0, i);
    std::string unit = Trim(t.substr(i));
    if (number.empty() || unit.empty())
        Usage(option + " " + text + ": a period is a whole number and a unit, such as 30s, 15min, 2h, 1d, 1w");
    static const struct {
        const char *word;
        DWORD units;
    } kWords[] = {
        {"s", 1},   {"sec", 1},  {"secs", 1},   {"second", 1},  {"seconds", 1}, {"m", 2},
        {"min", 2}, {"mins", 2}, {"minute", 2}, {"minutes", 2}, {"h", 3},       {"hr", 3},
        {"hrs", 3}, {"hour", 3}, {"hours", 3},  {"d", 4},       {"day", 4},     {"days", 4},
        {"w", 5},   {"wk", 5},   {"week", 5},   {"weeks", 5},
    };
    DWORD u = 0;
    for (const auto &w : kWords)
        if (EqualNoCase(unit, w.word))
            u = w.units;
    if (u == 0)
        Usage(option + " " + text + ": unknown unit \"" + unit + "\"; use s, min, h, d or w");
    unsigned long long v;
    if (!ParseUnsigned(number, 0xFFFFFFFFFFFFULL, &v) || v == 0)
        Usage(option + " " + text + ": out of range: a period is at least 1 and at most 2147483647 seconds");
    if (v * (unsigned long long)kUnitSeconds[u] > 2147483647ULL)
        Usage(option + " " + text + ": out of range: a period is at most 2147483647 seconds (about 68 years)");
    *units = u;
    *value = (LONG)v;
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

static bool PeriodValid(const KoSchedSchedule &s)
{
    if (s.ScheduleUnits == 0 || s.ScheduleUnits >= KOSCHED_UNITS_COUNT || s.ScheduleValue <= 0)
        return false;
    return (long long)s.ScheduleValue * kUnitSeconds[s.ScheduleUnits] <= 2147483647LL;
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

} // namespace ks
