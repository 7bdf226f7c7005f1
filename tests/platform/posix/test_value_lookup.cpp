// test_value_lookup.cpp - the short cuts of a value read: a handle used again
// is answered without the handle table (and a closed one, or an address used
// again by a new handle, never through what was answered before), and the value
// after the one read last is taken by its name without a search.
#include "support/support.h"

#include <string>
#include <thread>
#include <vector>

#include "kosched_registry.h"

namespace {

using ValueLookupTest = kstest::KeyTest;

void SetString(HKEY key, const char *name, const std::string &text)
{
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                                            (DWORD)text.size() + 1))
        << name;
}

// The string value `name` of key, or "status N" when it cannot be read.
std::string GetString(HKEY key, const char *name)
{
    char buffer[64] = {};
    DWORD size = sizeof buffer - 1;
    LONG status = RegQueryValueExA(key, name, NULL, NULL, reinterpret_cast<BYTE *>(buffer), &size);
    return status == ERROR_SUCCESS ? std::string(buffer) : "status " + std::to_string(status);
}

TEST_F(ValueLookupTest, AHandleClosedAfterAReadIsInvalidAtTheNextRead)
{
    HKEY key = Create("Closed");
    SetString(key, "Name", "one");
    ASSERT_EQ("one", GetString(key, "Name"));
    ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(key));
    EXPECT_EQ("status " + std::to_string(ERROR_INVALID_HANDLE), GetString(key, "Name"));
}

TEST_F(ValueLookupTest, AHandleClosedByAnotherThreadIsInvalidHereAtOnce)
{
    HKEY key = Create("Shared");
    SetString(key, "Name", "one");
    ASSERT_EQ("one", GetString(key, "Name"));
    std::thread closer([key] { EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key)); });
    closer.join();
    EXPECT_EQ("status " + std::to_string(ERROR_INVALID_HANDLE), GetString(key, "Name"));
}

// Handles are freed and made again at the same addresses: each new handle
// names its own key, whatever the handle at its address named before.
TEST_F(ValueLookupTest, ANewHandleAtAClosedOnesAddressNamesItsOwnKey)
{
    for (const char *name : {"A", "B"}) {
        HKEY key = Create(name);
        SetString(key, "Name", name);
        RegCloseKey(key);
    }
    // (Under AddressSanitizer freed blocks are held back, and no address comes
    // back: the reads must still be right.)
    for (int round = 0; round < 20; round++) {
        const char *name = round % 2 ? "B" : "A";
        HKEY key = Open(name);
        EXPECT_EQ(name, GetString(key, "Name")) << "round " << round;
        RegCloseKey(key);
    }
}

// The value after the one read last is compared by its folded name: any case
// of the name finds it, and a name that differs anywhere (of 1 to 17 bytes,
// across the 8-byte words the comparison takes) falls back to the search,
// which finds another value or none. Bytes above 0x7F are never folded.
TEST_F(ValueLookupTest, TheNextValueIsFoundByItsFoldedNameOnly)
{
    const std::vector<std::string> names = {
        "A", "Description", "EventIcon", "ScheduleUnits", "abcdefgh", "ABCDEFGHI", "Seventeen_bytes_x", "\xc4rger", ""};
    HKEY key = Create("Values");
    for (const std::string &name : names)
        SetString(key, name.c_str(), "value of " + name);
    struct Read {
        const char *name;
        const char *expect; // nullptr: not found
    };
    const std::vector<Read> reads = {
        {"a", "value of A"},
        {"DESCRIPTION", "value of Description"},
        {"EventIcoN", "value of EventIcon"},
        {"ScheduleUnitz", nullptr}, // the next value's length, one letter off at the end
        {"ScheduleUnits", "value of ScheduleUnits"},
        {"ABCDEFGh", "value of abcdefgh"}, // exactly one word
        {"abcdefghi", "value of ABCDEFGHI"},
        {"Seventeen_bytes_X", "value of Seventeen_bytes_x"},
        {"\xe4rger", nullptr}, // the lower case of 0xC4 in Latin-1: not the same name
        {"\xc4RGER", "value of \xc4rger"},
        {"", "value of "},
        {"A", "value of A"},                     // after the last: the first again
        {"EventIcon", "value of EventIcon"},     // not the next one: searched
        {"Description", "value of Description"}, // before the one read last
        {"Descriptio", nullptr},                 // a prefix of the next value's name
        {"EventIcon?", nullptr},
        {NULL, "value of "}, // the unnamed value
    };
    for (const Read &read : reads) {
        std::string what = read.name ? read.name : "(null)";
        EXPECT_EQ(read.expect ? read.expect : "status " + std::to_string(ERROR_FILE_NOT_FOUND),
                  GetString(key, read.name))
            << what;
    }
    RegCloseKey(key);
}

} // namespace
