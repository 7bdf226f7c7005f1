// numbers.h - the words and numbers of the command line.
#pragma once

#include <string>

#include "KoSched.h"

namespace ks {

// True when a equals b but for case.
bool EqualNoCase(const std::string &a, const char *b);
// s without its leading and trailing spaces and tabs.
std::string Trim(const std::string &s);
// A whole unsigned number, decimal or 0x hex; false when not a number or above max.
bool ParseUnsigned(const std::string &text, unsigned long long max, unsigned long long *out);
// True when text looks like a number (a sign, then digits or 0x and more), in range or not.
bool IsNumber(const std::string &text);
// Unsigned and signed 32-bit numbers, decimal or 0x hex; a usage failure when out of range.
DWORD ParseDword(const std::string &option, const std::string &text);
LONG ParseLong(const std::string &option, const std::string &text);

} // namespace ks
