// schedule.h - periods from the command line, schedules in words and what they
// will do.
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
// What a schedule will do from now on, by the library's rule
// (KsScheduleNextFireTime) after the given last fire time: "every 2 hours;
// next firing 2026-12-24 09:00:00 (in 3h)", "start 2020-01-01 09:00 has passed;
// first firing 2026-12-24 18:00:00 (in 1d), then every day", "at startup",
// "at 2020-01-01 09:00; no further firing". A time due already reads "now".
std::string ScheduleOutlook(const KoSchedSchedule &schedule, const SYSTEMTIME &lastFireTime);
// A next fire time and the time left: "2026-12-24 09:00:00 (in 3h)", or "now"
// for one that is due.
std::string FiringTime(const SYSTEMTIME &next);
// "2 hours", "day" (for one), "" for no period.
std::string PeriodInWords(DWORD units, LONG value, bool countOne);

} // namespace ks
