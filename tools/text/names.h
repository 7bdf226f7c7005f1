// names.h - the names of enumerations and bits: event types, schedule types,
// units, the schedule types a user may choose and the schedule options.
#pragma once

#include <string>
#include <vector>

#include "KoSched.h"
#include "kosched_names.h"

namespace ks {

// The words themselves are the library's (kosched_names.h).

// "Public" (any case), "none" or a number in range; otherwise a usage failure
// naming the option and the allowed values.
DWORD ParseEventType(const std::string &option, const std::string &text);
DWORD ParseScheduleType(const std::string &option, const std::string &text);
DWORD ParseUnits(const std::string &option, const std::string &text);
// Comma-separated names ("Interval,PresetTime"), "all", "none", or a number
// whose bits are all known.
DWORD ParseAllowFlags(const std::string &option, const std::string &text);
DWORD ParseOptions(const std::string &option, const std::string &text);
std::vector<std::string> AllowNames(DWORD flags);
std::vector<std::string> OptionNames(DWORD options);
std::string EventTypeName(DWORD type); // "" for 0, "#7" for a number out of the table
std::string ScheduleTypeName(DWORD type);
std::string UnitName(DWORD units);
// The words of a name table of kosched_names.h from index first to its end.
std::vector<std::string> LibraryNames(LPCSTR(WINAPI *nameOf)(DWORD), DWORD first);
// The same words joined with separator: NameList(KsScheduleUnitName, 1, ", ") is "Seconds,
// Minutes, Hours, Days, Weeks".
std::string NameList(LPCSTR(WINAPI *nameOf)(DWORD), DWORD first, const std::string &separator);

} // namespace ks
