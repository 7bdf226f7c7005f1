// test_strings.cpp - ANSI strings in code pages 1252, 932 and 65001: the code
// page of the locale, lead bytes, case-insensitive compare, CharPrevA over
// double-byte and UTF-8 characters, copies and lengths that catch unreadable
// memory themselves, and wsprintfA's forms and limit.
#include "support/support.h"

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "platform.h"
#include "runtime_internal.h"

namespace {

// Drives the string calls from tables: a test walks its rows, sets the code page with
// SeamSetCodePage where the result depends on it, makes the call and compares. The choice of page
// from the locale is checked in child processes, which report what they found through their exit
// code while LocaleEnvironment controls the variables they start with. Bad memory comes in two
// forms, a pointer that cannot be read at all and text that runs into a forbidden page. Calls that
// let the fault out are wrapped in small functions run under PlatformGuard, which hands back the
// exception code.
class StringsTest : public kstest::StoreTest {};

// Typed as a string so that it fits source arguments directly; tests that need a bad destination
// cast the const away.
LPCSTR Unreadable()
{
    return static_cast<LPCSTR>(kstest::UnreadablePointer());
}

TEST_F(StringsTest, CharsetNamesGiveTheirCodePages)
{
    // Case and hyphens vary between the spellings of one character set. A name that is neither
    // UTF-8 nor a form of 932 falls back to 1252, even the multi-byte EUC-JP, and so do an empty
    // name and NULL.
    struct {
        const char *charset;
        UINT codePage;
    } cases[] = {
        {"UTF-8", 65001}, {"utf8", 65001},      {"SHIFT_JIS", 932},   {"Shift-JIS", 932},       {"SJIS", 932},
        {"CP932", 932},   {"WINDOWS-31J", 932}, {"ISO-8859-1", 1252}, {"ANSI_X3.4-1968", 1252}, {"EUC-JP", 1252},
        {"", 1252},       {NULL, 1252},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.codePage, PlatformCodePageOfCharset(c.charset)) << (c.charset ? c.charset : "NULL");
}

} // namespace

// Prints nothing; the exit code tells the code page the child found.
KSTEST_CHILD(strings_code_page)
{
    (void)args;
    // The rows of TheCodePageFollowsTheLocaleOfTheEnvironment hold these same numbers, so both
    // places must change together. No branch returns 0, so a plain successful exit matches no row.
    switch (GetACP()) {
    case 65001:
        return 1;
    case 932:
        return 2;
    case 1252:
        return 3;
    default:
        return 4;
    }
}

namespace {

// Sets the locale variables for a child, and puts them back afterwards.
class LocaleEnvironment {
public:
    LocaleEnvironment()
    {
        for (const char *name : kNames) {
            const char *value = getenv(name);
            // The value is copied because the pointer from getenv may not outlive the unsetenv
            // below. nullopt records a variable that was not set, which differs from one set to an
            // empty string.
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
    }
    ~LocaleEnvironment()
    {
        // saved_ was filled in the order of kNames, so index i names the same variable in both.
        for (size_t i = 0; i < saved_.size(); i++) {
            if (saved_[i])
                setenv(kNames[i], saved_[i]->c_str(), 1);
            else
                unsetenv(kNames[i]);
        }
    }
    void Set(const char *name, const char *value)
    {
        // LC_ALL outranks LC_CTYPE, which outranks LANG, so a variable left from an earlier row
        // could hide the new one. With LC_ALL=C.UTF-8 still set, the row LC_CTYPE=ja_JP.SJIS would
        // give exit code 1 instead of 2.
        for (const char *n : kNames)
            unsetenv(n);
        setenv(name, value, 1);
    }

private:
    static constexpr const char *kNames[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    std::vector<std::optional<std::string>> saved_;
};

TEST_F(StringsTest, TheCodePageFollowsTheLocaleOfTheEnvironment)
{
    // Installed locales or not: the character set named in the locale counts.
    struct {
        const char *variable, *locale;
        int exitCode;
    } cases[] = {
        {"LC_ALL", "C.UTF-8", 1},         {"LANG", "en_US.UTF-8", 1}, {"LC_CTYPE", "ja_JP.SJIS", 2},
        {"LC_ALL", "ja_JP.Shift_JIS", 2}, {"LC_ALL", "C", 3},         {"LANG", "de_DE.ISO-8859-1@euro", 3},
    };
    // Lives outside the loop, so the original variables come back once, after the last child has
    // ended.
    LocaleEnvironment environment;
    for (const auto &c : cases) {
        environment.Set(c.variable, c.locale);
        EXPECT_EQ(c.exitCode, kstest::RunChild("strings_code_page")) << c.variable << "=" << c.locale;
    }
}

TEST_F(StringsTest, TheSeamChoosesTheCodePage)
{
    UINT locale = GetACP();
    for (UINT codePage : {932u, 65001u, 1252u}) {
        SeamSetCodePage(codePage);
        EXPECT_EQ(codePage, GetACP());
    }
    // Page 0 is no code page here: it takes the override away, and GetACP must again give what it
    // gave before the loop.
    SeamSetCodePage(0);
    EXPECT_EQ(locale, GetACP());
}

TEST_F(StringsTest, LeadBytesExistOnlyInCodePage932)
{
    // The rows sit on both sides of each edge of the two lead byte ranges, 0x81 to 0x9F and 0xE0
    // to 0xFC. 0x5C, the backslash, can be a second byte but not a lead byte.
    struct {
        BYTE c;
        bool lead;
    } cases[] = {{0x00, false}, {'A', false},  {0x5C, false}, {0x80, false}, {0x81, true},  {0x9F, true},
                 {0xA0, false}, {0xDF, false}, {0xE0, true},  {0xFC, true},  {0xFD, false}, {0xFF, false}};
    for (UINT codePage : {932u, 1252u, 65001u}) {
        SeamSetCodePage(codePage);
        for (const auto &c : cases)
            EXPECT_EQ(codePage == 932 && c.lead, IsDBCSLeadByte(c.c) != 0)
                << "code page " << codePage << ", byte " << int(c.c);
    }
}

// Reduces a comparison to -1, 0 or 1, because only the sign of lstrcmpiA's result is checked. For
// -7 this is 0 - 1 = -1.
int Sign(int n)
{
    return (n > 0) - (n < 0);
}

TEST_F(StringsTest, CompareIgnoresCaseButNotTrailBytes)
{
    // The underscore is 0x5F, between 'A' (0x41) and 'a' (0x61). Sorting it before both means
    // letters are folded to lower case; folding to upper case would put it after them. In 932 the
    // second bytes 0x41 and 0x61 are compared as they stand, giving -1, while 1252 folds them as
    // letters, giving 0. NULL equals NULL and sorts before text.
    struct {
        UINT codePage;
        LPCSTR a, b;
        int sign;
    } cases[] = {
        {1252, "DisplayName", "displayname", 0},
        {1252, "PresetTime", "PRESETTIME", 0},
        {1252, "abc", "abd", -1},
        {1252, "ABD", "abc", 1},
        {1252, "ab", "abc", -1},
        {1252, "", "", 0},
        {1252, "", "a", -1},
        {1252, "_", "a", -1}, // punctuation sorts before letters of either case
        {1252, "_", "A", -1},
        {1252, "\xE9", "e", 1}, // bytes above 0x7F compare unsigned
        // 0x83 0x41 and 0x83 0x61 are two katakana in 932, "fA" and "fa" in 1252.
        {1252, "\x83\x41", "\x83\x61", 0},
        {932, "\x83\x41", "\x83\x61", -1},
        {932, "\x83\x41x", "\x83\x41X", 0}, // after the character, case is folded again
        {65001, "Caf\xC3\xA9", "CAF\xC3\xA9", 0},
        {1252, NULL, NULL, 0},
        {1252, NULL, "a", -1},
        {1252, "a", NULL, 1},
    };
    for (const auto &c : cases) {
        SeamSetCodePage(c.codePage);
        EXPECT_EQ(c.sign, Sign(lstrcmpiA(c.a, c.b)))
            << "code page " << c.codePage << ": " << (c.a ? c.a : "NULL") << " vs " << (c.b ? c.b : "NULL");
    }
}

TEST_F(StringsTest, CharPrevNeverSplitsACharacter)
{
    struct {
        UINT codePage;
        const char *text;
        // Byte offsets into text. In 932 the bytes 95 5C 95 5C form two characters, so from offset
        // 4 the previous one starts at 2. In UTF-8, stepping back from offset 5 in "x" F0 9F 98 80
        // passes three continuation bytes and stops at F0, offset 1.
        int current, expected;
    } cases[] = {
        // 0x95 0x5C is one character in 932 whose second byte is a backslash.
        {932, "ab\x95\x5C", 4, 2},
        {1252, "ab\x95\x5C", 4, 3},
        {65001, "ab\x95\x5C", 4, 3},
        {932, "\x95\x5C\x95\x5C", 4, 2},
        {932, "\x95\x5C\x95\x5C", 2, 0},
        {932, "a\\", 2, 1},
        {932, "\x81", 1, 0}, // a lone lead byte at the end
        {65001, "a\xC3\xA9", 3, 1},
        {65001, "\xE2\x82\xAC", 3, 0},
        {65001, "x\xF0\x9F\x98\x80", 5, 1},
        {65001, "\x80\x80", 2, 1}, // no lead byte: one byte back
        {1252, "abc", 0, 0},       // at the start, the start
        {932, "abc", 0, 0},
        {65001, "abc", 1, 0},
    };
    for (const auto &c : cases) {
        SeamSetCodePage(c.codePage);
        // Both sides are char pointers, so this compares addresses, not text. The row number
        // labels a failure, since the bytes themselves may not print.
        EXPECT_EQ(c.text + c.expected, CharPrevA(c.text, c.text + c.current))
            << "code page " << c.codePage << ", case " << &c - cases;
    }
}

// Bytes that run into an unreadable page without a terminator.
class RunIntoUnreadable {
public:
    RunIntoUnreadable()
    {
        // Two pages of 4096 bytes. mprotect works on whole pages, so the split at 4096 depends on
        // that page size.
        pages_ = static_cast<char *>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // Fresh anonymous memory is all zeros, which would end the string at once; the fill
        // removes every terminator before the forbidden page.
        memset(pages_, 'x', 4096);
        mprotect(pages_ + 4096, 4096, PROT_NONE);
    }
    ~RunIntoUnreadable() { munmap(pages_, 8192); }
    // Sixteen readable bytes remain, so a reader gets a good start and faults on the seventeenth.
    LPCSTR Text() const { return pages_ + 4096 - 16; }

private:
    char *pages_;
};

TEST_F(StringsTest, LengthIsZeroForUnreadableMemory)
{
    RunIntoUnreadable unterminated;
    EXPECT_EQ(3, lstrlenA("abc"));
    EXPECT_EQ(0, lstrlenA(""));
    EXPECT_EQ(0, lstrlenA(NULL));
    EXPECT_EQ(0, lstrlenA(Unreadable()));
    // The sixteen bytes read before the fault do not count: the result is 0, not 16.
    EXPECT_EQ(0, lstrlenA(unterminated.Text()));
    // The length is in bytes whatever the code page: two, two and one make 5.
    EXPECT_EQ(5, lstrlenA("\x95\x5C\xC3\xA9z"));
}

TEST_F(StringsTest, CopyTruncatesAndAlwaysTerminates)
{
    struct {
        LPCSTR source;
        // The limit includes the terminator: "hello" with 5 gives four letters and a zero. A limit
        // of 0 or less leaves no room even for the zero, so nothing is written, yet the buffer is
        // still returned.
        int max;
        const char *expected; // NULL: nothing written
    } cases[] = {
        {"hello", 10, "hello"}, {"hello", 6, "hello"}, {"hello", 5, "hell"}, {"hello", 1, ""}, {"", 4, ""},
        {"hello", 0, NULL},     {"hello", -1, NULL},
    };
    for (const auto &c : cases) {
        char buffer[16];
        memset(buffer, 0xBD, sizeof buffer);
        EXPECT_EQ(buffer, lstrcpynA(buffer, c.source, c.max)) << c.source << "/" << c.max;
        size_t written = 0;
        if (c.expected != NULL) {
            EXPECT_STREQ(c.expected, buffer) << c.source << "/" << c.max;
            written = strlen(c.expected) + 1;
        }
        // Everything after the terminator must keep its fill, which rules out padding as strncpy
        // does. For "hello" with 5, bytes 5 to 15 are checked; where nothing may be written, all
        // sixteen are.
        for (size_t i = written; i < sizeof buffer; i++)
            ASSERT_EQ('\xBD', buffer[i]) << c.source << "/" << c.max << " byte " << i;
    }
}

TEST_F(StringsTest, CopyAndConcatenateReturnNullForUnreadableMemory)
{
    RunIntoUnreadable unterminated;
    char buffer[32] = "ab";
    EXPECT_EQ(nullptr, lstrcpynA(buffer, Unreadable(), 8));
    EXPECT_EQ(nullptr, lstrcpynA(const_cast<LPSTR>(Unreadable()), "abc", 8));
    // The limit of 32 exceeds the sixteen readable bytes, so the copy has to reach the forbidden
    // page.
    EXPECT_EQ(nullptr, lstrcpynA(buffer, unterminated.Text(), 32));
    EXPECT_EQ(nullptr, lstrcpynA(buffer, NULL, 8));
    // The failed copies above may have left part of their text in the buffer, so it is set again
    // before the concatenation.
    strcpy(buffer, "ab");
    EXPECT_EQ(buffer, lstrcatA(buffer, "cd"));
    EXPECT_STREQ("abcd", buffer);
    EXPECT_EQ(nullptr, lstrcatA(buffer, Unreadable()));
    EXPECT_EQ(nullptr, lstrcatA(const_cast<LPSTR>(Unreadable()), "x"));
    EXPECT_EQ(nullptr, lstrcatA(NULL, "x"));
}

// Compare, CharPrevA and wsprintfA let a fault through to the barrier.
DWORD CompareUnreadable(void *)
{
    return (DWORD)lstrcmpiA(Unreadable(), "a");
}

DWORD CharPrevUnreadable(void *)
{
    // In 932 a character's start cannot be told from its last byte alone, so the text itself has
    // to be read.
    SeamSetCodePage(932);
    // The current position is two bytes past the start, because at the start there is no previous
    // character to look for.
    return CharPrevA(Unreadable(), Unreadable() + 2) == NULL;
}

DWORD PrintUnreadable(void *)
{
    char buffer[64];
    // The first argument is readable, so the fault comes in the middle of the formatting, at the
    // second one.
    return (DWORD)wsprintfA(buffer, "%s%s", "Events\\", Unreadable());
}

TEST_F(StringsTest, CompareCharPrevAndPrintLetFaultsThrough)
{
    EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, PlatformGuard(CompareUnreadable, nullptr));
    EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, PlatformGuard(CharPrevUnreadable, nullptr));
    EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, PlatformGuard(PrintUnreadable, nullptr));
}

TEST_F(StringsTest, PrintFormsTheCoreAndHostsUse)
{
    // %hu keeps the low 16 bits: 70000 - 65536 = 4464. In %05d the sign counts towards the width,
    // so -42 becomes -0042, while %.3d asks for three digits, 007. An unknown form such as %q
    // loses its percent sign and prints the letter.
    struct {
        const char *expected;
        // wsprintfA takes a variable argument list, so each row keeps its whole call in a lambda
        // with its own argument types.
        std::function<int(char *)> print;
    } cases[] = {
        {"Software\\Kovane\\App", [](char *b) { return wsprintfA(b, "%s%s", "Software\\Kovane\\", "App"); }},
        {"Events\\E", [](char *b) { return wsprintfA(b, "%s\\%s", "Events", "E"); }},
        {"Menus\\A\\M", [](char *b) { return wsprintfA(b, "%s\\%s\\%s", "Menus", "A", "M"); }},
        {"SSA_Year", [](char *b) { return wsprintfA(b, "%s%s", "SSA_", "Year"); }},
        {"-42", [](char *b) { return wsprintfA(b, "%d", -42); }},
        {"-2147483648", [](char *b) { return wsprintfA(b, "%i", INT32_MIN); }},
        {"4294967295", [](char *b) { return wsprintfA(b, "%u", 0xFFFFFFFFu); }},
        {"-1", [](char *b) { return wsprintfA(b, "%ld", (LONG)-1); }},
        {"4464", [](char *b) { return wsprintfA(b, "%hu", 70000); }},
        {"beef BEEF 0xbeef", [](char *b) { return wsprintfA(b, "%x %X %#x", 0xBEEF, 0xBEEF, 0xBEEF); }},
        {"Q", [](char *b) { return wsprintfA(b, "%c", 'Q'); }},
        {"100%", [](char *b) { return wsprintfA(b, "100%%"); }},
        {"   42|42   |-0042|007", [](char *b) { return wsprintfA(b, "%5d|%-5d|%05d|%.3d", 42, 42, -42, 7); }},
        {"ab|  abc", [](char *b) { return wsprintfA(b, "%.2s|%5s", "abc", "abc"); }},
        {"(null)", [](char *b) { return wsprintfA(b, "%s", (const char *)NULL); }},
        {"q", [](char *b) { return wsprintfA(b, "%q"); }},
        {"", [](char *b) { return wsprintfA(b, ""); }},
    };
    for (const auto &c : cases) {
        char buffer[64];
        memset(buffer, 0xBD, sizeof buffer);
        int length = c.print(buffer);
        EXPECT_STREQ(c.expected, buffer);
        // The returned length leaves out the terminator, so "-42" gives 3.
        EXPECT_EQ((int)strlen(c.expected), length) << c.expected;
    }
}

TEST_F(StringsTest, PrintWritesAtMost1024Bytes)
{
    std::string longText(2000, 'k');
    // The text asked for is 1 + 2000 characters; 1023 of them and the terminator fill the 1024
    // bytes allowed. The remaining 76 bytes of the buffer show whether anything was written beyond
    // that.
    std::vector<char> buffer(1100, '\xBD');
    EXPECT_EQ(1023, wsprintfA(buffer.data(), "%s%s", "x", longText.c_str()));
    EXPECT_EQ('x', buffer[0]);
    EXPECT_EQ('k', buffer[1022]);
    EXPECT_EQ('\0', buffer[1023]);
    for (size_t i = 1024; i < buffer.size(); i++)
        ASSERT_EQ('\xBD', buffer[i]) << i;
}

} // namespace
