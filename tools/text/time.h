// time.h - local dates and times from the command line, and times as text.
#pragma once

#include <optional>
#include <string>

#include "KoSched.h"
#include "schedule/localtime.h"

namespace ks {

// "2026-12-24T09:00", "2026-12-24 09:00:30", "2026-12-24": a valid local date and
// time; "09:00" or "09:00:30" alone: the next such local time (today while it
// is to come, else tomorrow).
SYSTEMTIME ParseDateTime(const std::string &option, const std::string &text);
std::string FormatTime(const SYSTEMTIME &t);    // "2026-12-24 09:00:00"; "" for all zero
std::string FormatIsoTime(const SYSTEMTIME &t); // "2026-12-24T09:00:00"; "" for all zero
// A time as FormatTime writes it, read back exactly (the agent's history and
// settings store times so); false for any other text, *t then untouched.
bool ReadFormattedTime(const std::string &text, SYSTEMTIME *t);
// Times as the listings and `show` print them, in the process's local time
// zone (TZ honoured): "Thu 2026-12-24 09:00:00 CET" for text and
// "2026-12-24T09:00:00+01:00" for JSON; "" for all zero. A time the C library
// cannot place in the zone is printed without weekday, zone or offset.
std::string FormatShownTime(const SYSTEMTIME &t);
std::string FormatIsoOffsetTime(const SYSTEMTIME &t);
// Seconds from now to a local time (negative when it passed); nullopt for all zero.
std::optional<long long> SecondsUntil(const SYSTEMTIME &t);

} // namespace ks
