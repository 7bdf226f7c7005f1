// time.h - local dates and times from the command line, and times as text.
#pragma once

#include <optional>
#include <string>

#include "KoSched.h"

namespace ks {

// "2026-12-24T09:00", "2026-12-24 09:00:30", "2026-12-24": a valid local date and time.
SYSTEMTIME ParseDateTime(const std::string &option, const std::string &text);
bool IsZero(const SYSTEMTIME &t);
std::string FormatTime(const SYSTEMTIME &t);    // "2026-12-24 09:00:00"; "" for all zero
std::string FormatIsoTime(const SYSTEMTIME &t); // "2026-12-24T09:00:00"; "" for all zero
// Seconds from now to a local time (negative when it passed); nullopt for all zero.
std::optional<long long> SecondsUntil(const SYSTEMTIME &t);

} // namespace ks
