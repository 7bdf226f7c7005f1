// names.h - the names of enumerations and bits: event types, schedule types,
// units, the schedule types a user may choose and the schedule options.
#pragma once

#include <string>
#include <vector>

#include "KoSched.h"

namespace ks {

extern const char *const kEventTypeNames[]; // "", "Public", "Private", "Security"
extern const char *const kScheduleTypeNames[]; // "", "Interval", ... "Never"
extern const char *const kUnitNames[]; // "", "Seconds", ... "Weeks"
extern const long kUnitSeconds[]; // 0, 1, 60, 3600, 86400, 604800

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

} // namespace ks
