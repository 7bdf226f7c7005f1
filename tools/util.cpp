// util.cpp - status texts, the name tables and bit names, schedules in words,
// and times for the kosched command line.
#include "cli.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <cstring>
#include <iostream>
#include <strings.h>
#include <sys/stat.h>

namespace ks {

// Both helpers throw instead of printing or exiting, so destructors run on the way out and the
// parsers below need no error return. Code after a call relies on that: ParseDword, for one, reads
// its value without a second check. Usage carries exit code 2, Fail exit code 1.
[[noreturn]] void Usage(const std::string &message) { throw Failure(kExitUsage, message); }
[[noreturn]] void Fail(const std::string &message) { throw Failure(kExitFailed, message); }

namespace {

// One row of the table that StatusText scans from the top; the scan compares codes one by one, so
// the rows need no particular order.
struct StatusName {
    unsigned long code;
    const char *name;
    const char *meaning;
};
const StatusName kStatuses[] = {
    {0, "ERROR_SUCCESS", "success"},
    {2, "ERROR_FILE_NOT_FOUND", "not found"},
    {5, "ERROR_ACCESS_DENIED", "access denied"},
    {6, "ERROR_INVALID_HANDLE", "invalid handle"},
    {8, "ERROR_NOT_ENOUGH_MEMORY", "not enough memory"},
    {14, "ERROR_OUTOFMEMORY", "out of memory"},
    {29, "ERROR_WRITE_FAULT", "the store could not be written"},
    {30, "ERROR_READ_FAULT", "the store could not be read"},
    {87, "ERROR_INVALID_PARAMETER", "invalid parameter"},
    {120, "ERROR_CALL_NOT_IMPLEMENTED", "not implemented in this build"},
    {161, "ERROR_BAD_PATHNAME", "bad path name"},
    {206, "ERROR_FILENAME_EXCED_RANGE", "name too long: the registry path would exceed 259 characters"},
    {234, "ERROR_MORE_DATA", "more data"},
    {259, "ERROR_NO_MORE_ITEMS", "no more items"},
    {1009, "ERROR_BADDB", "the registry store is not a database or is corrupt"},
    {1015, "ERROR_REGISTRY_CORRUPT", "the registry store is corrupt"},
    {1016, "ERROR_REGISTRY_IO_FAILED", "the registry store could not be opened or written"},
    {1018, "ERROR_KEY_DELETED", "the key was deleted"},
    {0xC0000005UL, "EXCEPTION_ACCESS_VIOLATION", "access violation inside the call"},
    {0xC000001DUL, "EXCEPTION_ILLEGAL_INSTRUCTION", "illegal instruction inside the call"},
    {0xC0000094UL, "EXCEPTION_INT_DIVIDE_BY_ZERO", "division by zero inside the call"},
    {0xC0000095UL, "EXCEPTION_INT_OVERFLOW", "integer overflow inside the call"},
    {0xE06D7363UL, "C++ exception", "a C++ exception left a callback"},
};

bool EqualNoCase(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// The words of one of the library's name tables (kosched_names.h), from index
// first to the table's end.
std::vector<std::string> LibraryNames(LPCSTR(WINAPI *nameOf)(DWORD), DWORD first)
{
    // The walk ends at the first index for which nameOf returns null, so the table must have such
    // an end. With first at 1, element 0 of the result is the table's entry 1.
    std::vector<std::string> names;
    for (DWORD i = first; nameOf(i) != nullptr; ++i)
        names.push_back(nameOf(i));
    return names;
}

// count is the index to stop before, not a number of items. Join(names, 1, count) therefore leaves
// out entry 0, which the messages spell "none" themselves. It must not exceed names.size().
std::string Join(const std::vector<std::string> &names, int first, int count)
{
    std::string out;
    for (int i = first; i < count; ++i) {
        if (!out.empty())
            out += ", ";
        out += names[i];
    }
    return out;
}

// Strips spaces and tabs at both ends and leaves other white space, such as a newline, in place.
std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t");
    // Text that is empty or blank has no first character to keep and must leave here, since b is
    // used as a position below. Past this point the search from the end is sure to find something.
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// A whole unsigned number, decimal or 0x hex; false when not a number or above max.
bool ParseUnsigned(const std::string &text, unsigned long long max, unsigned long long *out)
{
    // *out is written only on success, so a caller must not read it after false. A sign is refused
    // here; ParseLong takes it off before calling.
    std::string t = Trim(text);
    if (t.empty() || t[0] == '-' || t[0] == '+')
        return false;
    int base = 10;
    size_t at = 0;
    // The length test needs at least one character after the prefix. A bare "0x" stays decimal and
    // is refused at the 'x'.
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
        // Checking after each digit keeps v at or below max before the next multiplication, so
        // long input is refused before it can wrap. This holds for a max below 2^60, since v * 16
        // + 15 then still fits in 64 bits.
        if (v > max)
            return false;
    }
    *out = v;
    return true;
}

// Says whether text is meant as a number, not whether it fits. Callers use it to choose between
// "not a number" or "unknown name" and "out of range", so a signed number counts even where only
// unsigned ones are accepted.
bool IsNumber(const std::string &text)
{
    std::string t = Trim(text);
    if (t.empty())
        return false;
    size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
    if (i >= t.size())
        return false;
    // The prefix with something after it is enough here; the hex digits themselves are checked by
    // ParseUnsigned.
    if (t.size() > i + 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X'))
        return true;
    for (; i < t.size(); ++i)
        if (t[i] < '0' || t[i] > '9')
            return false;
    return true;
}

// Returns the index of text in names, which must hold the table from entry 0 on, or the table
// would be off by one. Blank text and "none" give 0. Names are tried before numbers, and case does
// not matter.
DWORD ParseTableName(const std::string &option, const std::string &text, const std::vector<std::string> &names,
                     const char *what)
{
    int count = (int)names.size();
    std::string t = Trim(text);
    if (EqualNoCase(t, "none") || t.empty())
        return 0;
    // Starts at 1 because entry 0 was already handled as "none".
    for (int i = 1; i < count; ++i)
        if (EqualNoCase(t, names[i].c_str()))
            return (DWORD)i;
    if (IsNumber(t)) {
        unsigned long long v;
        // With 9 names, 8 is accepted and 9 is refused with "0 to 8". A signed number fails in
        // ParseUnsigned and gets the same range message.
        if (ParseUnsigned(t, 0xFFFFFFFFULL, &v) && v < (unsigned long long)count)
            return (DWORD)v;
        Usage(option + " " + text + ": " + what + " out of range: 0 to " + std::to_string(count - 1) +
              " (none, " + Join(names, 1, count) + ")");
    }
    // Usage does not return, so this path needs no return value.
    Usage(option + " " + text + ": unknown " + what + "; one of none, " + Join(names, 1, count));
}

// Turns text into a bit mask in which names[i] stands for 1 << i. It takes "none" or blank, "all",
// a number, or a list of names separated by commas; "none" and "all" are special only as the whole
// text, not as list items.
DWORD ParseBits(const std::string &option, const std::string &text, const std::vector<std::string> &names,
                const char *what)
{
    int count = (int)names.size();
    // One bit per name: 3 names give (1 << 3) - 1 = 7. The shift needs count to be below the width
    // of unsigned long.
    DWORD mask = (1UL << count) - 1;
    std::string t = Trim(text);
    if (EqualNoCase(t, "none") || t.empty())
        return 0;
    if (EqualNoCase(t, "all"))
        return mask;
    if (IsNumber(t)) {
        unsigned long long v;
        // A number may set known bits only. With mask 7, 5 is accepted, while 8 has a bit outside
        // the mask and is refused.
        if (ParseUnsigned(t, 0xFFFFFFFFULL, &v) && (v & ~(unsigned long long)mask) == 0)
            return (DWORD)v;
        char buf[32];
        snprintf(buf, sizeof buf, "0x%lX", (unsigned long)mask);
        Usage(option + " " + text + ": " + what + " out of range: only the bits " + buf + " exist (" +
              Join(names, 0, count) + ")");
    }
    DWORD bits = 0;
    size_t start = 0;
    // The comparison includes t.size() so that a trailing comma yields one last, empty item, which
    // is then refused as unknown. With < it would be dropped silently.
    while (start <= t.size()) {
        size_t comma = t.find(',', start);
        std::string item = Trim(t.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        bool found = false;
        for (int i = 0; i < count; ++i) {
            if (EqualNoCase(item, names[i].c_str())) {
                // Bits are combined with OR, so naming an item twice changes nothing.
                bits |= 1UL << i;
                found = true;
            }
        }
        if (!found)
            Usage(option + " " + text + ": unknown " + what + " \"" + item + "\"; names are " +
                  Join(names, 0, count) + ", or all, none");
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return bits;
}

// The EF_Allow* bit 1 << i allows the schedule type i + 1 and bears its name.
std::vector<std::string> AllowBitNames() { return LibraryNames(KsScheduleTypeName, 1); }
// Starts at entry 0, unlike AllowBitNames: option bit 1 << i has the name of table entry i itself.
std::vector<std::string> OptionBitNames() { return LibraryNames(KsScheduleOptionName, 0); }

} // namespace

// Makes text fit to show on one line: control characters become escapes, and under code page 65001
// (UTF-8) so do bytes that form no valid sequence. Under another code page, bytes from 0x80 up
// pass through unchanged. A backslash in the text is not doubled, so the result is for reading,
// not for decoding back.
std::string Printable(const std::string &text)
{
    bool utf8 = KsAnsiCodePage() == 65001;
    std::string out;
    char buf[8];
    auto hex = [&](unsigned char c) {
        snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    };
    for (size_t i = 0; i < text.size();) {
        unsigned char c = (unsigned char)text[i];
        if (c == '\n' || c == '\r' || c == '\t') {
            out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            hex(c);
            ++i;
        } else if (c < 0x80 || !utf8) {
            out.push_back((char)c);
            ++i;
        } else {
            // One whole UTF-8 sequence, or its first byte escaped.
            size_t n = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
            // n is 0 for a byte that cannot begin a sequence (0x80 to 0xC1, 0xF5 and up). The
            // length test comes first, so the loops below do not read past the end when the text
            // stops in mid-sequence.
            bool whole = n != 0 && i + n <= text.size();
            // Each following byte must have the form 10xxxxxx. The lead byte and this form alone
            // still admit some invalid sequences, which the tests on the second byte below sort
            // out.
            for (size_t k = 1; whole && k < n; ++k)
                whole = ((unsigned char)text[i + k] & 0xC0) == 0x80;
            if (whole && n == 3) {
                unsigned char d = (unsigned char)text[i + 1];
                whole = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0); // overlong, surrogate
            }
            if (whole && n == 4) {
                unsigned char d = (unsigned char)text[i + 1];
                whole = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90); // overlong, past U+10FFFF
            }
            if (whole && n == 2 && c == 0xC2 && (unsigned char)text[i + 1] < 0xA0)
                whole = false; // U+0080 to U+009F: C1 controls
            if (!whole) {
                // Only the first byte is escaped and the scan resumes at the next one, so a stray
                // lead byte does not swallow a good character after it: the bytes E2 41 come out
                // as \xe2A.
                hex(c);
                ++i;
                continue;
            }
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

// Gives the number with its name and meaning, or just the number, as in "status 1234", when the
// table has no row for it.
std::string StatusText(unsigned long status)
{
    char buf[32];
    // Large codes, such as the exception codes at the end of the table, are written in hex as they
    // are usually quoted: 0xC0000005 rather than 3221225477. Both formats take an unsigned long,
    // so one argument serves either.
    bool hex = status >= 0x10000000UL;
    snprintf(buf, sizeof buf, hex ? "0x%08lX" : "%lu", status);
    for (const StatusName &s : kStatuses)
        if (s.code == status)
            return std::string("status ") + buf + " (" + s.name + ": " + s.meaning + ")";
    return std::string("status ") + buf;
}

[[noreturn]] void FailStatus(const std::string &what, unsigned long status, const std::string &notFoundHint)
{
    std::string message = what + ": " + StatusText(status);
    // The caller's hint is added only for "not found", so callers can pass it whatever the status
    // turns out to be.
    if (status == ERROR_FILE_NOT_FOUND && !notFoundHint.empty())
        message += "; " + notFoundHint;
    // These statuses concern the store as a whole rather than one name in it, so the message says
    // which file is in use, when the library gives a path.
    if (status == ERROR_BADDB || status == ERROR_REGISTRY_CORRUPT || status == ERROR_REGISTRY_IO_FAILED ||
        status == ERROR_ACCESS_DENIED) {
        const char *path = KsRegistryPath();
        if (path && *path)
            message += "; store file: " + std::string(path);
    }
    if (status == ERROR_INVALID_PARAMETER)
        message += "; names must not be empty";
    throw Failure(kExitFailed, message);
}

// Turns a returned status into an exception, so that a sequence of library calls can be written
// without a branch after each one.
void Check(const std::string &what, unsigned long status, const std::string &notFoundHint)
{
    if (status != 0)
        FailStatus(what, status, notFoundHint);
}

void RequireStore()
{
    const char *path = KsRegistryPath();
    struct stat st;
    // Only a file that is absent fails here. Other stat errors, such as a directory that may not
    // be searched, pass and are left to the calls that use the store. errno is read right after
    // stat, before another call can change it.
    if (path != nullptr && stat(path, &st) != 0 && errno == ENOENT)
        Fail(std::string("no registry store at ") + path +
             " (app create and import make one; --registry or KOSCHED_REGISTRY names another store)");
}

void CheckOutput()
{
    int error = errno; // of the write that failed, when one did
    // A stream that is already bad failed at an earlier write, so it is not flushed again and the
    // errno saved above is the best reason at hand.
    bool failed = !std::cout.good();
    if (!failed) {
        // Cleared first, so that a value found after the flush comes from the flush and not from
        // some older call.
        errno = 0;
        std::cout.flush();
        failed = !std::cout.good();
        error = errno;
    }
    // C's stdout has a buffer and an error flag of its own, so it is checked as well. ferror can
    // report an older failure without setting errno; the reason found so far is then kept.
    errno = 0;
    if (fflush(stdout) != 0 || ferror(stdout)) {
        failed = true;
        if (errno != 0)
            error = errno;
    }
    // Puts the chosen reason back for the message below, which says just "write error" when there
    // is none.
    errno = error;
    if (failed)
        Fail(std::string("writing standard output: ") + (errno != 0 ? strerror(errno) : "write error") +
             "; the output is incomplete");
}

// Seconds per unit, indexed by unit number: 1 second, 2 minute, 3 hour, 4 day, 5 week, with 0 for
// no unit. The order must agree with the numbers in ParsePeriod's word list and with the library's
// unit names.
const long kUnitSeconds[] = {0, 1, 60, 3600, 86400, 604800};

// The names are fetched from the library at each call, so the words accepted and those listed in
// the error message follow its table.
DWORD ParseEventType(const std::string &option, const std::string &text)
{
    return ParseTableName(option, text, LibraryNames(KsEventTypeName, 0), "event type");
}
// The table is read from entry 0 here, so the index returned is the schedule type itself;
// ParseAllowFlags reads the same table from entry 1 to get bits.
DWORD ParseScheduleType(const std::string &option, const std::string &text)
{
    return ParseTableName(option, text, LibraryNames(KsScheduleTypeName, 0), "schedule type");
}
DWORD ParseUnits(const std::string &option, const std::string &text)
{
    return ParseTableName(option, text, LibraryNames(KsScheduleUnitName, 0), "unit");
}
// Because the names start at type 1, schedule type 1 sets bit value 1 and type 3 sets bit value 4.
DWORD ParseAllowFlags(const std::string &option, const std::string &text)
{
    return ParseBits(option, text, AllowBitNames(), "schedule type");
}
DWORD ParseOptions(const std::string &option, const std::string &text)
{
    return ParseBits(option, text, OptionBitNames(), "option");
}

// The names of the bits set in bits, lowest first.
static std::vector<std::string> BitNames(const std::vector<std::string> &names, DWORD bits)
{
    // The reverse of ParseBits. Bits beyond the last name are left out of the result without
    // notice.
    std::vector<std::string> out;
    for (size_t i = 0; i < names.size(); ++i)
        if (bits & (1UL << i))
            out.push_back(names[i]);
    return out;
}
std::vector<std::string> AllowNames(DWORD flags) { return BitNames(AllowBitNames(), flags); }
std::vector<std::string> OptionNames(DWORD options) { return BitNames(OptionBitNames(), options); }

static std::string TableName(LPCSTR(WINAPI *nameOf)(DWORD), DWORD value)
{
    LPCSTR name = nameOf(value);
    if (name != nullptr)
        return name;
    // A value outside the table, perhaps from a stored record, is still shown, as "#12" for 12,
    // instead of failing.
    return "#" + std::to_string(value);
}
std::string EventTypeName(DWORD type) { return TableName(KsEventTypeName, type); }
std::string ScheduleTypeName(DWORD type) { return TableName(KsScheduleTypeName, type); }
std::string UnitName(DWORD units) { return TableName(KsScheduleUnitName, units); }

// Unlike Join, this reads the library's table directly and takes the separator from the caller.
// Passing 1 as first leaves out entry 0.
std::string NameList(LPCSTR(WINAPI *nameOf)(DWORD), DWORD first, const std::string &separator)
{
    std::string out;
    for (const std::string &name : LibraryNames(nameOf, first)) {
        if (!out.empty())
            out += separator;
        out += name;
    }
    return out;
}

// The two tests give two messages: "abc" is not a number, while "-1" is one, which ParseUnsigned
// then refuses as out of range.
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
    // The sign is taken off because ParseUnsigned refuses one. A second sign, as in "--5", has
    // already been stopped by IsNumber.
    bool negative = t[0] == '-';
    unsigned long long v;
    std::string digits = (t[0] == '-' || t[0] == '+') ? t.substr(1) : t;
    // The negative side reaches one further than the positive: -2147483648 is accepted, 2147483648
    // is not.
    if (!ParseUnsigned(digits, negative ? 2147483648ULL : 2147483647ULL, &v))
        Usage(option + " " + text + ": out of range: -2147483648 to 2147483647");
    // Negated as long long, because 2147483648 has no positive counterpart in a 32-bit LONG.
    return negative ? (LONG)(-(long long)v) : (LONG)v;
}

// --- schedules -------------------------------------------------------------

void ParsePeriod(const std::string &option, const std::string &text, DWORD *units, LONG *value)
{
    std::string t = Trim(text);
    size_t i = 0;
    // Splits at the first character that is not a digit: "15 min" gives "15" and "min". Signs and
    // hex are thus not accepted: "-5s" has an empty number, and "0x10s" has the unknown unit
    // "x10s".
    while (i < t.size() && t[i] >= '0' && t[i] <= '9')
        ++i;
    std::string number = t.substr(0, i);
    std::string unit = Trim(t.substr(i));
    if (number.empty() || unit.empty())
        Usage(option + " " + text + ": a period is a whole number and a unit, such as 30s, 15min, 2h, 1d, 1w");
    // Maps each accepted spelling to the unit number that indexes kUnitSeconds. There are no
    // months, so "m" means minutes.
    static const struct {
        const char *word;
        DWORD units;
    } kWords[] = {
        {"s", 1}, {"sec", 1}, {"secs", 1}, {"second", 1}, {"seconds", 1},
        {"m", 2}, {"min", 2}, {"mins", 2}, {"minute", 2}, {"minutes", 2},
        {"h", 3}, {"hr", 3}, {"hrs", 3}, {"hour", 3}, {"hours", 3},
        {"d", 4}, {"day", 4}, {"days", 4},
        {"w", 5}, {"wk", 5}, {"week", 5}, {"weeks", 5},
    };
    // 0 is no unit in the list, so it marks a word that was not found.
    DWORD u = 0;
    for (const auto &w : kWords)
        if (EqualNoCase(unit, w.word))
            u = w.units;
    if (u == 0)
        Usage(option + " " + text + ": unknown unit \"" + unit + "\"; use s, min, h, d or w");
    unsigned long long v;
    if (!ParseUnsigned(number, 0xFFFFFFFFFFFFULL, &v) || v == 0)
        Usage(option + " " + text + ": out of range: a period is at least 1 and at most 2147483647 seconds");
    if (v * (unsigned long long)kUnitSeconds[u] > 2147483647ULL)
        Usage(option + " " + text + ": out of range: a period is at most 2147483647 seconds (about 68 years)");
    *units = u;
    *value = (LONG)v;
}

static bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
static int DaysInMonth(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12, as it indexes the array; ParseDateTime checks the month before it asks
    // for the days. Of the century years, 2000 has a 29 February and 1900 does not.
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Refuses a local time that does not exist (skipped when the clocks go
// forward), and notes which one is meant when it exists twice (when they go
// back): the first.
static void CheckLocalTime(const std::string &option, const std::string &text, int y, int mo, int d, int h,
                           int mi, int s)
{
    // Tries the wall time as standard time (0) or summer time (1). mktime shifts a time that does
    // not exist under that assumption instead of failing: noon in July taken as standard time
    // reads back as 13:00 summer time. Only an unchanged reading, with the same flag, counts as a
    // match.
    auto when = [&](int isDst, time_t *out) {
        struct tm tm = {};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        tm.tm_isdst = isDst;
        time_t t = mktime(&tm);
        struct tm back = {};
        if (t == (time_t)-1 || localtime_r(&t, &back) == nullptr)
            return false;
        *out = t;
        // It exists with this offset when it reads back as given.
        return back.tm_year == y - 1900 && back.tm_mon == mo - 1 && back.tm_mday == d && back.tm_hour == h &&
               back.tm_min == mi && back.tm_sec == s && back.tm_isdst == isDst;
    };
    time_t standard = 0, summer = 0;
    bool isStandard = when(0, &standard), isSummer = when(1, &summer);
    if (isStandard || isSummer) {
        // In the hour repeated when clocks go back, both assumptions read back unchanged but give
        // different instants. The earlier one is the first occurrence, and it is converted again
        // just to name its zone and offset in the note.
        if (isStandard && isSummer && standard != summer) {
            time_t first = std::min(standard, summer);
            struct tm tm = {};
            localtime_r(&first, &tm);
            char zone[64];
            strftime(zone, sizeof zone, "%Z, UTC%z", &tm);
            std::cerr << "kosched: note: " << option << " " << text
                      << ": this local time occurs twice (the clocks go back then); the first is meant (" << zone
                      << ")\n";
        }
        return;
    }
    // Outside the range the C library converts (far years), nothing to check.
    struct tm tm = {};
    // Tries noon of the same day, leaving summer time to the library, to tell two cases apart. If
    // even that cannot be converted, the date is beyond the library and is accepted unchecked;
    // otherwise the given time lies in a gap.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    if (mktime(&tm) == (time_t)-1)
        return;
    Usage(option + " " + text + ": this local time does not exist (the clocks go forward over it); give a time "
                                "before or after the gap");
}

// Works in stages that depend on each other: the shape of the text, then the range of each field,
// then whether the time exists locally, and last the record with its weekday. A date without a
// time means midnight.
SYSTEMTIME ParseDateTime(const std::string &option, const std::string &text)
{
    std::string t = Trim(text);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, n = 0;
    int fields = 0;
    const char *p = t.c_str();
    // n is the number of characters read, and requiring 10 insists on full-width fields:
    // "2026-1-5" also scans as three numbers but stops at 8. The times below are held to 5 and 2
    // characters in the same way.
    if (sscanf(p, "%4d-%2d-%2d%n", &y, &mo, &d, &n) == 3 && (n == 10)) {
        fields = 3;
        p += n;
        if (*p == 'T' || *p == 't' || *p == ' ') {
            ++p;
            int m = 0;
            if (sscanf(p, "%2d:%2d%n", &h, &mi, &m) == 2 && m == 5) {
                fields = 5;
                p += m;
                if (*p == ':') {
                    ++p;
                    if (sscanf(p, "%2d%n", &s, &m) == 1 && m == 2) {
                        fields = 6;
                        p += m;
                    } else {
                        // Setting fields back to 0 marks the whole text as malformed, so a bad
                        // time after a good date is refused rather than ignored.
                        fields = 0;
                    }
                }
            } else {
                fields = 0;
            }
        }
    }
    // The test on *p catches anything left over after a well-formed start, as in "2026-12-24x".
    if (fields == 0 || *p != '\0')
        Usage(option + " " + text + ": a date and time is YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS");
    if (y < 1601 || y > 30827)
        Usage(option + " " + text + ": year out of range: 1601 to 30827");
    // Must come before the day check, because DaysInMonth uses the month as an index.
    if (mo < 1 || mo > 12)
        Usage(option + " " + text + ": month out of range: 1 to 12");
    if (d < 1 || d > DaysInMonth(y, mo))
        Usage(option + " " + text + ": day out of range: 1 to " + std::to_string(DaysInMonth(y, mo)));
    if (h > 23)
        Usage(option + " " + text + ": hour out of range: 0 to 23");
    if (mi > 59)
        Usage(option + " " + text + ": minute out of range: 0 to 59");
    if (s > 59)
        Usage(option + " " + text + ": second out of range: 0 to 59");
    // Called only after the range checks, since mktime would otherwise carry a value such as day
    // 31 of a short month into the next month.
    CheckLocalTime(option, text, y, mo, d, h, mi, s);
    SYSTEMTIME st = {};
    st.wYear = (WORD)y;
    st.wMonth = (WORD)mo;
    st.wDay = (WORD)d;
    st.wHour = (WORD)h;
    st.wMinute = (WORD)mi;
    st.wSecond = (WORD)s;
    // Day of the week (not stored, but a filled record is a tidy record): Sakamoto.
    static const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count with the year before, which puts the leap day at the end of the
    // counted year. For 2026-12-24 the sum is 2026 + 506 - 20 + 5 + 4 + 24 = 2545, and 2545 % 7 =
    // 4, a Thursday with Sunday as 0.
    int yy = mo < 3 ? y - 1 : y;
    st.wDayOfWeek = (WORD)((yy + yy / 4 - yy / 100 + yy / 400 + offsets[mo - 1] + d) % 7);
    return st;
}

// Gives "" for a unit outside the table or a value of 0. With countOne false a single unit loses
// its number, so that "every hour" can be built from it; with true it reads "1 hour".
std::string PeriodInWords(DWORD units, LONG value, bool countOne)
{
    if (units == 0 || units >= KOSCHED_UNITS_COUNT || value == 0)
        return "";
    std::string unit = KsScheduleUnitName(units);
    for (char &c : unit)
        c = (char)tolower((unsigned char)c);
    // The singular is made by cutting the last letter, which relies on the library's unit names
    // being plurals such as "Hours".
    if (value == 1 && !countOne)
        return unit.substr(0, unit.size() - 1);
    if (value == 1)
        return "1 " + unit.substr(0, unit.size() - 1);
    return std::to_string(value) + " " + unit;
}

static bool PeriodValid(const KoSchedSchedule &s)
{
    // The unit is checked before it is used as an index into kUnitSeconds below.
    if (s.ScheduleUnits == 0 || s.ScheduleUnits >= KOSCHED_UNITS_COUNT || s.ScheduleValue <= 0)
        return false;
    // Multiplied as long long so that the product cannot overflow before the comparison: 4000
    // weeks make 2419200000 seconds, over the limit, and are not valid.
    return (long long)s.ScheduleValue * kUnitSeconds[s.ScheduleUnits] <= 2147483647LL;
}

static std::string ShortTime(const SYSTEMTIME &t)
{
    char buf[64];
    // Seconds are shown only when they are not 0: "2026-12-24 09:00", but "2026-12-24 09:00:30".
    if (t.wSecond)
        snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour,
                 t.wMinute, t.wSecond);
    else
        snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
    return buf;
}

std::string ScheduleInWords(const KoSchedSchedule &s)
{
    std::string period = PeriodInWords(s.ScheduleUnits, s.ScheduleValue, false);
    bool valid = PeriodValid(s);
    // Stays empty when unit and value are both 0, meaning no period was given. A period that is
    // given but unusable is spelled out in brackets with its raw numbers, so that the cases below
    // can show it.
    std::string every;
    if (valid)
        every = "every " + period;
    else if (s.ScheduleUnits != 0 || s.ScheduleValue != 0)
        every = "no period (" + std::to_string(s.ScheduleValue) + " " + UnitName(s.ScheduleUnits) + ")";
    // Interval and up time need a period, so they say when it is missing. The other types mention
    // one only when it is set, and "never" leaves it out altogether.
    switch (s.ScheduleType) {
    case KOSCHED_SCHEDULE_NONE:
        return every.empty() ? "none" : "none, " + every;
    case KOSCHED_SCHEDULE_INTERVAL:
        return valid ? every : "interval, " + (every.empty() ? std::string("no period") : every);
    case KOSCHED_SCHEDULE_UPTIME:
        return valid ? every + " of up time" : "up time, " + (every.empty() ? std::string("no period") : every);
    case KOSCHED_SCHEDULE_PRESETTIME: {
        std::string at = IsZero(s.StartTime) ? "at no time set" : "at " + ShortTime(s.StartTime);
        // "then" is used only with a usable period, as in "at 2026-12-24 09:00, then every day";
        // an unusable one is just appended.
        if (valid)
            return at + ", then " + every;
        return every.empty() ? at : at + ", " + every;
    }
    case KOSCHED_SCHEDULE_STARTUP:
        return every.empty() ? "at startup" : "at startup, " + every;
    case KOSCHED_SCHEDULE_SHUTDOWN:
        return every.empty() ? "at shutdown" : "at shutdown, " + every;
    case KOSCHED_SCHEDULE_ASYOUWORK:
        return every.empty() ? "as you work" : "as you work, " + every;
    case KOSCHED_SCHEDULE_NEVER:
        return "never";
    // A type number without a case of its own is still described, by its number.
    default:
        return "schedule type " + std::to_string(s.ScheduleType);
    }
}

// --- times ---------------------------------------------------------------

bool IsZero(const SYSTEMTIME &t)
{
    // An all-zero record stands for "no time set"; FormatTime, SecondsUntil and ScheduleInWords
    // each test for it before using the fields.
    return t.wYear == 0 && t.wMonth == 0 && t.wDay == 0 && t.wHour == 0 && t.wMinute == 0 &&
           t.wSecond == 0 && t.wMilliseconds == 0 && t.wDayOfWeek == 0;
}

std::string FormatTime(const SYSTEMTIME &t)
{
    if (IsZero(t))
        return "";
    char buf[64];
    snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
             t.wSecond);
    return buf;
}

std::string FormatIsoTime(const SYSTEMTIME &t)
{
    // Reuses FormatTime and replaces the space that follows a date with a four-digit year, at
    // index 10. An empty result has no such character, hence the test.
    std::string s = FormatTime(t);
    if (!s.empty())
        s[10] = 'T';
    return s;
}

std::optional<long long> SecondsUntil(const SYSTEMTIME &t)
{
    // Tested first because mktime would normalise zero fields into some real date instead of
    // refusing them.
    if (IsZero(t))
        return std::nullopt;
    struct tm tm = {};
    tm.tm_year = t.wYear - 1900;
    tm.tm_mon = t.wMonth - 1;
    tm.tm_mday = t.wDay;
    tm.tm_hour = t.wHour;
    tm.tm_min = t.wMinute;
    tm.tm_sec = t.wSecond;
    // -1 leaves it to the C library to decide whether summer time applies at that date.
    tm.tm_isdst = -1;
    time_t when = mktime(&tm);
    if (when == (time_t)-1)
        return std::nullopt;
    return (long long)when - (long long)time(nullptr);
}

// Shows the largest unit that is not 0 and the next smaller one if it is not 0, and cuts off the
// rest without rounding: 93784 seconds give "1d 2h", and 3605 give "1h". Zero or less is "now".
std::string FormatDuration(long long seconds)
{
    if (seconds <= 0)
        return "now";
    // Each value after the days is what the larger units leave over: 93784 / 3600 = 26, and 26 %
    // 24 = 2 hours beside the 1 day.
    long long d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60, s = seconds % 60;
    std::string out;
    auto add = [&out](long long v, const char *unit) {
        if (!out.empty())
            out += " ";
        out += std::to_string(v) + unit;
    };
    if (d > 0) {
        add(d, "d");
        if (h)
            add(h, "h");
    } else if (h > 0) {
        add(h, "h");
        if (m)
            add(m, "min");
    } else if (m > 0) {
        add(m, "min");
        if (s)
            add(s, "s");
    } else {
        add(s, "s");
    }
    return out;
}

std::string SettingsRootPath()
{
    std::string root = KOSCHED_SETTINGS_ROOT;
    // Removes one trailing backslash; the test for an empty string must come first, because back()
    // needs a character.
    if (!root.empty() && root.back() == '\\')
        root.pop_back();
    return root;
}

} // namespace ks
