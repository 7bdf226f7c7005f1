// schedule.h - periods from the command line and schedules in words.
#pragma once

#include <string>

#include "KoSched.h"

namespace ks {

// "2h", "90 minutes", "1h30min", "2w": the units and value of a period (a
// duration, see ParseDuration), in the largest of the store's units that holds
// the total exactly: 90s is 90 Seconds, 1h30min 90 Minutes, 1d12h 36 Hours,
// 2w 2 Weeks. A period is at least 1 and at most 2,147,483,647 seconds.
void ParsePeriod(const std::string &option, const std::string &text, DWORD *units, LONG *value);
// "every 2 hours", "at 2026-12-24 09:00, then every day", "at startup", ...
std::string ScheduleInWords(const KoSchedSchedule &schedule);
// "2 hours", "day" (for one), "" for no period.
std::string PeriodInWords(DWORD units, LONG value, bool countOne);

} // namespace ks
