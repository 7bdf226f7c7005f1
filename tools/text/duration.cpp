// duration.cpp - durations from the command line ("1h30min") and a number of
// seconds as a short duration.
#include "text/duration.h"

#include <cctype>
#include <cstdint>

#include "KoSched.h"
#include "kosched_names.h"
#include "kosched_schedule.h"
#include "text/names.h"
#include "text/numbers.h"
#include "text/status.h"

namespace ks {

std::string FormatDuration(long long seconds)
{
    if (seconds <= 0)
        return "now";
    long long d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60, s = seconds % 60;
    std::string out;
    auto add = [&out](long long v, const char *unit) {
        if (!out.empty())
            out += " ";
        out += std::to_string(v) + unit;
    };
    if (d > 0) {
        add(d, "d");
        if (h)
            add(h, "h");
    } else if (h > 0) {
        add(h, "h");
        if (m)
            add(m, "min");
    } else if (m > 0) {
        add(m, "min");
        if (s)
            add(s, "s");
    } else {
        add(s, "s");
    }
    return out;
}

namespace {

// The longest period the library counts (KsSchedulePeriodSeconds), in seconds.
long long MaxPeriodSeconds()
{
    static const long long longest = [] {
        KoSchedSchedule s = {};
        s.ScheduleUnits = 1; // Seconds
        s.ScheduleValue = INT32_MAX;
        return (long long)KsSchedulePeriodSeconds(&s);
    }();
    return longest;
}

// The words of the units a duration may use, with their length in seconds.
struct UnitWord {
    const char *word;
    long long seconds;
};
const UnitWord kUnitWords[] = {
    {"s", 1},      {"sec", 1},     {"secs", 1},     {"second", 1},    {"seconds", 1},    {"m", 60},
    {"min", 60},   {"mins", 60},   {"minute", 60},  {"minutes", 60},  {"h", 3600},       {"hr", 3600},
    {"hrs", 3600}, {"hour", 3600}, {"hours", 3600}, {"d", 86400},     {"day", 86400},    {"days", 86400},
    {"w", 604800}, {"wk", 604800}, {"wks", 604800}, {"week", 604800}, {"weeks", 604800},
};
// Units people write that no schedule holds: what they are called in a refusal.
const struct {
    const char *word;
    const char *what;
} kForeignWords[] = {
    {"month", "months"},
    {"months", "months"},
    {"mon", "months"},
    {"mo", "months"},
    {"y", "years"},
    {"yr", "years"},
    {"yrs", "years"},
    {"year", "years"},
    {"years", "years"},
    {"ms", "milliseconds"},
    {"msec", "milliseconds"},
    {"millisecond", "milliseconds"},
    {"milliseconds", "milliseconds"},
    {"us", "microseconds"},
    {"usec", "microseconds"},
    {"\xC2\xB5s", "microseconds"},
    {"microsecond", "microseconds"},
    {"microseconds", "microseconds"},
    {"ns", "nanoseconds"},
    {"nsec", "nanoseconds"},
    {"nanosecond", "nanoseconds"},
    {"nanoseconds", "nanoseconds"},
};

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}
bool IsSpace(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

long long ParseDuration(const std::string &option, const std::string &text)
{
    const std::string what = option + " " + text;
    const std::string shape = what + ": a period is a whole number and a unit, such as 30s, 15min, 2h, 1d, 1w, or "
                                     "several of them, such as 1h30min";
    std::string t = Trim(text);
    if (t.empty())
        Usage(shape);
    long long total = 0;
    bool overflow = false;
    size_t i = 0;
    while (i < t.size()) {
        size_t start = i;
        while (i < t.size() && IsDigit(t[i]))
            ++i;
        if (i == start)
            Usage(shape);
        // Digits past the limit's length overflow whatever their unit.
        std::string number = t.substr(start, i - start);
        size_t first = number.find_first_not_of('0');
        long long value = 0;
        if (first != std::string::npos && number.size() - first > 10)
            overflow = true;
        else
            for (char c : number)
                value = value * 10 + (c - '0');
        while (i < t.size() && IsSpace(t[i]))
            ++i;
        start = i;
        while (i < t.size() && !IsDigit(t[i]) && !IsSpace(t[i]))
            ++i;
        std::string unit = t.substr(start, i - start);
        while (i < t.size() && IsSpace(t[i]))
            ++i;
        if (unit.empty())
            Usage(shape);
        if (unit[0] == '.' || unit[0] == ',')
            Usage(what + ": a period is made of whole numbers: 90min, not 1.5h");
        long long seconds = 0;
        // "M" is a month, as in systemd; "m" a minute.
        if (unit != "M")
            for (const UnitWord &w : kUnitWords)
                if (EqualNoCase(unit, w.word))
                    seconds = w.seconds;
        if (seconds == 0) {
            const char *foreign = unit == "M" ? "months" : nullptr;
            for (const auto &f : kForeignWords)
                if (EqualNoCase(unit, f.word))
                    foreign = f.what;
            if (foreign != nullptr)
                Usage(what + ": a schedule cannot hold " + foreign + "; its units are " +
                      NameList(KsScheduleUnitName, 1, ", ") + " (s, min, h, d, w)");
            Usage(what + ": unknown unit \"" + unit + "\"; use s, min, h, d or w");
        }
        if (!overflow && value > MaxPeriodSeconds() / seconds)
            overflow = true;
        if (!overflow) {
            total += value * seconds;
            if (total > MaxPeriodSeconds())
                overflow = true;
        }
    }
    if (overflow)
        Usage(what + ": out of range: a period is at most 2147483647 seconds (about 68 years)");
    if (total == 0)
        Usage(what + ": out of range: a period is at least 1 second and at most 2147483647 seconds");
    return total;
}

} // namespace ks
