// numbers.cpp - the words and numbers of the command line: trimming, names
// in any case, and 32-bit numbers in decimal or 0x hex.
#include "text/numbers.h"

#include <strings.h>

#include "text/status.h"

namespace ks {

bool EqualNoCase(const std::string &a, const char *b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// A whole unsigned number, decimal or 0x hex; false when not a number or above max.
bool ParseUnsigned(const std::string &text, unsigned long long max, unsigned long long *out)
{
    std::string t = Trim(text);
    if (t.empty() || t[0] == '-' || t[0] == '+')
        return false;
    int base = 10;
    size_t at = 0;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        at = 2;
    }
    unsigned long long v = 0;
    for (size_t i = at; i < t.size(); ++i) {
        char c = t[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * base + d;
        if (v > max)
            return false;
    }
    *out = v;
    return true;
}

bool IsNumber(const std::string &text)
{
    std::string t = Trim(text);
    if (t.empty())
        return false;
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i >= t.size())
        return false;
    if (t.size() > i + 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X'))
        return true;
    for (; i < t.size(); ++i)
        if (t[i] < '0' || t[i] > '9')
            return false;
    return true;
}

DWORD ParseDword(const std::string &option, const std::string &text)
{
    unsigned long long v;
    if (!IsNumber(text))
        Usage(option + " " + text + ": not a number");
    if (!ParseUnsigned(text, 0xFFFFFFFFULL, &v))
        Usage(option + " " + text + ": out of range: 0 to 4294967295");
    return (DWORD)v;
}

LONG ParseLong(const std::string &option, const std::string &text)
{
    std::string t = Trim(text);
    if (!IsNumber(t))
        Usage(option + " " + text + ": not a number");
    bool negative = t[0] == '-';
    unsigned long long v;
    std::string digits = (t[0] == '-' || t[0] == '+') ? t.substr(1) : t;
    if (!ParseUnsigned(digits, negative ? 2147483648ULL : 2147483647ULL, &v))
        Usage(option + " " + text + ": out of range: -2147483648 to 2147483647");
    return negative ? (LONG)(-(long long)v) : (LONG)v;
}

} // namespace ks
