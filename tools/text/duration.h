// duration.h - durations from the command line ("1h30min") and a number of
// seconds as a short duration.
#pragma once

#include <string>

namespace ks {

std::string FormatDuration(long long seconds); // "1h 59min", "2d 3h", "45s"

// A duration as people write it, systemd-style: one or more whole numbers,
// each with its unit, summed: "90s", "1h30min", "1d 12h", "2 weeks". Units (any
// case): s, sec, secs, second, seconds; m, min, mins, minute, minutes; h, hr,
// hrs, hour, hours; d, day, days; w, wk, wks, week, weeks. Months ("M",
// "month"), years and units below a second are refused with the units the
// store has, since a schedule holds none of them. The total is in seconds; a
// total of 0 or above 2,147,483,647 seconds (a schedule's limit) is refused.
// Every refusal is a usage failure that names the option and the text.
long long ParseDuration(const std::string &option, const std::string &text);

} // namespace ks
