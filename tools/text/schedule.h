// schedule.h - periods from the command line and schedules in words.
#pragma once

#include <string>

#include "KoSched.h"

namespace ks {

// "2h", "90 minutes", "1d": the units and value of a period. A period must be
// at least one unit and at most 2,147,483,647 seconds.
void ParsePeriod(const std::string &option, const std::string &text, DWORD *units, LONG *value);
// "every 2 hours", "at 2026-12-24 09:00, then every day", "at startup", ...
std::string ScheduleInWords(const KoSchedSchedule &schedule);
// "2 hours", "day" (for one), "" for no period.
std::string PeriodInWords(DWORD units, LONG value, bool countOne);

} // namespace ks
