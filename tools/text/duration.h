// duration.h - a number of seconds as a short duration.
#pragma once

#include <string>

namespace ks {

std::string FormatDuration(long long seconds); // "1h 59min", "2d 3h", "45s"

} // namespace ks
