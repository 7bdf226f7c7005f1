// names.cpp - the names of event types, schedule types, units, allowed
// schedule types and options, both ways.
#include "text/names.h"

#include "text/numbers.h"
#include "text/status.h"

namespace ks {

namespace {

std::string Join(const char *const *names, int first, int count)
{
    std::string out;
    for (int i = first; i < count; ++i) {
        if (!out.empty())
            out += ", ";
        out += names[i];
    }
    return out;
}

DWORD ParseTableName(const std::string &option, const std::string &text, const char *const *names,
                     int count, const char *what)
{
    std::string t = Trim(text);
    if (EqualNoCase(t, "none") || t.empty())
        return 0;
    for (int i = 1; i < count; ++i)
        if (EqualNoCase(t, names[i]))
            return (DWORD)i;
    if (IsNumber(t)) {
        unsigned long long v;
        if (ParseUnsigned(t, 0xFFFFFFFFULL, &v) && v < (unsigned long long)count)
            return (DWORD)v;
        Usage(option + " " + text + ": " + what + " out of range: 0 to " + std::to_string(count - 1) +
              " (none, " + Join(names, 1, count) + ")");
    }
    Usage(option + " " + text + ": unknown " + what + "; one of none, " + Join(names, 1, count));
}

DWORD ParseBits(const std::string &option, const std::string &text, const char *const *names,
                int count, const char *what)
{
    DWORD mask = (1UL << count) - 1;
    std::string t = Trim(text);
    if (EqualNoCase(t, "none") || t.empty())
        return 0;
    if (EqualNoCase(t, "all"))
        return mask;
    if (IsNumber(t)) {
        unsigned long long v;
        if (ParseUnsigned(t, 0xFFFFFFFFULL, &v) && (v & ~(unsigned long long)mask) == 0)
            return (DWORD)v;
        char buf[32];
        snprintf(buf, sizeof buf, "0x%lX", (unsigned long)mask);
        Usage(option + " " + text + ": " + what + " out of range: only the bits " + buf + " exist (" +
              Join(names, 0, count) + ")");
    }
    DWORD bits = 0;
    size_t start = 0;
    while (start <= t.size()) {
        size_t comma = t.find(',', start);
        std::string item = Trim(t.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        bool found = false;
        for (int i = 0; i < count; ++i) {
            if (EqualNoCase(item, names[i])) {
                bits |= 1UL << i;
                found = true;
            }
        }
        if (!found)
            Usage(option + " " + text + ": unknown " + what + " \"" + item + "\"; names are " +
                  Join(names, 0, count) + ", or all, none");
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return bits;
}

const char *const kAllowNames[] = {"Interval", "UpTime", "PresetTime", "Startup", "ShutDown",
                                   "AsYouWork", "Never"};
const char *const kOptionNames[] = {"TriggerIfMissed", "IdleTimeOnly", "PostInstall"};

} // namespace

const char *const kEventTypeNames[] = {"", "Public", "Private", "Security"};
const char *const kScheduleTypeNames[] = {"", "Interval", "UpTime", "PresetTime", "Startup",
                                          "ShutDown", "AsYouWork", "Never"};
const char *const kUnitNames[] = {"", "Seconds", "Minutes", "Hours", "Days", "Weeks"};
const long kUnitSeconds[] = {0, 1, 60, 3600, 86400, 604800};

DWORD ParseEventType(const std::string &option, const std::string &text)
{
    return ParseTableName(option, text, kEventTypeNames, KOSCHED_EVENT_TYPE_COUNT, "event type");
}
DWORD ParseScheduleType(const std::string &option, const std::string &text)
{
    return ParseTableName(option, text, kScheduleTypeNames, KOSCHED_SCHEDULE_TYPE_COUNT, "schedule type");
}
DWORD ParseUnits(const std::string &option, const std::string &text)
{
    return ParseTableName(option, text, kUnitNames, KOSCHED_UNITS_COUNT, "unit");
}
DWORD ParseAllowFlags(const std::string &option, const std::string &text)
{
    return ParseBits(option, text, kAllowNames, 7, "schedule type");
}
DWORD ParseOptions(const std::string &option, const std::string &text)
{
    return ParseBits(option, text, kOptionNames, 3, "option");
}

std::vector<std::string> AllowNames(DWORD flags)
{
    std::vector<std::string> out;
    for (int i = 0; i < 7; ++i)
        if (flags & (1UL << i))
            out.push_back(kAllowNames[i]);
    return out;
}
std::vector<std::string> OptionNames(DWORD options)
{
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i)
        if (options & (1UL << i))
            out.push_back(kOptionNames[i]);
    return out;
}

static std::string TableName(const char *const *names, DWORD count, DWORD value)
{
    if (value < count)
        return names[value];
    return "#" + std::to_string(value);
}
std::string EventTypeName(DWORD type) { return TableName(kEventTypeNames, KOSCHED_EVENT_TYPE_COUNT, type); }
std::string ScheduleTypeName(DWORD type)
{
    return TableName(kScheduleTypeNames, KOSCHED_SCHEDULE_TYPE_COUNT, type);
}
std::string UnitName(DWORD units) { return TableName(kUnitNames, KOSCHED_UNITS_COUNT, units); }

} // namespace ks
