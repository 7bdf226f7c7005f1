// localtime.h - local times of the store as the tools and the agent place
// them: the civil calendar, local times as milliseconds on the local calendar,
// and the instant of a local time in the time zone in force (TZ honoured).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

#include "KoSched.h"

namespace ks {

// All eight words zero: the store's "no time".
bool IsZero(const SYSTEMTIME &t);

// Days from 1970-01-01 to a civil date of the proleptic Gregorian calendar
// (negative before it), and back; any year, month 1 to 12, day 1 to 31.
long long DaysFromCivil(long long year, unsigned month, unsigned day);
void CivilFromDays(long long days, long long *year, unsigned *month, unsigned *day);

// Local times counted in milliseconds on the local calendar (no time zone:
// 1970-01-01 00:00 local is 0), as the library counts ticks of local time.
int64_t LocalMs(const SYSTEMTIME &t); // no valid date: INT64_MIN
SYSTEMTIME FromLocalMs(int64_t ms);   // all eight words filled

// The broken-down form of a local time with weekday, zone and offset, and its
// instant (instant may be NULL); false when the C library cannot convert it.
// A time that exists twice (when the clocks go back) is the first; one inside
// a gap (when they go forward) is the instant they go forward over it, the
// first at which the local clock reads later. Safe on any thread.
bool ToLocal(const SYSTEMTIME &t, struct tm *out, time_t *instant = nullptr);
// The instant of a local time in seconds since 1970, by ToLocal's rule;
// nullopt for all zero or a time the C library cannot convert.
std::optional<long long> LocalEpoch(const SYSTEMTIME &t);
// Drops the conversions kept by ToLocal: called after the C library has read
// a changed time zone, from any thread.
void ForgetLocalTimes();
// Counts the calls of ForgetLocalTimes: a conversion kept under another count
// is stale.
unsigned LocalTimesGeneration();

} // namespace ks
