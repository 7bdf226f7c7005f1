// names.cpp - the names of event types, schedule types, units, allowed
// schedule types and options, both ways; the words are the library's own
// (kosched_names.h).
#include "text/names.h"

#include "text/numbers.h"
#include "text/status.h"

namespace ks {

std::vector<std::string> LibraryNames(LPCSTR(WINAPI *nameOf)(DWORD), DWORD first)
{
    std::vector<std::string> names;
    for (DWORD i = first; nameOf(i) != nullptr; ++i)
        names.push_back(nameOf(i));
    return names;
}

namespace {

std::string Join(const std::vector<std::string> &names, int first, int count)
{
    std::string out;
    for (int i = first; i < count; ++i) {
        if (!out.empty())
            out += ", ";
        out += names[i];
    }
    return out;
}

DWORD ParseTableName(const std::string &option, const std::string &text, const std::vector<std::string> &names,
                     const char *what)
{
    int count = (int)names.size();
    std::string t = Trim(text);
    if (EqualNoCase(t, "none") || t.empty())
        return 0;
    for (int i = 1; i < count; ++i)
        if (EqualNoCase(t, names[i].c_str()))
            return (DWORD)i;
    if (IsNumber(t)) {
        unsigned long long v;
        if (ParseUnsigned(t, 0xFFFFFFFFULL, &v) && v < (unsigned long long)count)
            return (DWORD)v;
        Usage(option + " " + text + ": " + what + " out of range: 0 to " + std::to_string(count - 1) + " (none, " +
              Join(names, 1, count) + ")");
    }
    Usage(option + " " + text + ": unknown " + what + "; one of none, " + Join(names, 1, count));
}

DWORD ParseBits(const std::string &option, const std::string &text, const std::vector<std::string> &names,
                const char *what)
{
    int count = (int)names.size();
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
            if (EqualNoCase(item, names[i].c_str())) {
                bits |= 1UL << i;
                found = true;
            }
        }
        if (!found)
            Usage(option + " " + text + ": unknown " + what + " \"" + item + "\"; names are " + Join(names, 0, count) +
                  ", or all, none");
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return bits;
}

// The EF_Allow* bit 1 << i allows the schedule type i + 1 and bears its name.
std::vector<std::string> AllowBitNames()
{
    return LibraryNames(KsScheduleTypeName, 1);
}
std::vector<std::string> OptionBitNames()
{
    return LibraryNames(KsScheduleOptionName, 0);
}

// The names of the bits set in bits, lowest first.
std::vector<std::string> BitNames(const std::vector<std::string> &names, DWORD bits)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < names.size(); ++i)
        if (bits & (1UL << i))
            out.push_back(names[i]);
    return out;
}

std::string TableName(LPCSTR(WINAPI *nameOf)(DWORD), DWORD value)
{
    LPCSTR name = nameOf(value);
    if (name != nullptr)
        return name;
    return "#" + std::to_string(value);
}

} // namespace

DWORD ParseEventType(const std::string &option, const std::string &text)
{
    return ParseTableName(option, text, LibraryNames(KsEventTypeName, 0), "event type");
}
DWORD ParseScheduleType(const std::string &option, const std::string &text)
{
    return ParseTableName(option, text, LibraryNames(KsScheduleTypeName, 0), "schedule type");
}
DWORD ParseUnits(const std::string &option, const std::string &text)
{
    return ParseTableName(option, text, LibraryNames(KsScheduleUnitName, 0), "unit");
}
DWORD ParseAllowFlags(const std::string &option, const std::string &text)
{
    return ParseBits(option, text, AllowBitNames(), "schedule type");
}
DWORD ParseOptions(const std::string &option, const std::string &text)
{
    return ParseBits(option, text, OptionBitNames(), "option");
}

// The library's name tables do not change while it is loaded: each is read once.
std::vector<std::string> AllowNames(DWORD flags)
{
    static const std::vector<std::string> names = AllowBitNames();
    return BitNames(names, flags);
}
std::vector<std::string> OptionNames(DWORD options)
{
    static const std::vector<std::string> names = OptionBitNames();
    return BitNames(names, options);
}

std::string EventTypeName(DWORD type)
{
    return TableName(KsEventTypeName, type);
}
std::string ScheduleTypeName(DWORD type)
{
    return TableName(KsScheduleTypeName, type);
}
std::string UnitName(DWORD units)
{
    return TableName(KsScheduleUnitName, units);
}

std::string NameList(LPCSTR(WINAPI *nameOf)(DWORD), DWORD first, const std::string &separator)
{
    std::string out;
    for (const std::string &name : LibraryNames(nameOf, first)) {
        if (!out.empty())
            out += separator;
        out += name;
    }
    return out;
}

} // namespace ks
