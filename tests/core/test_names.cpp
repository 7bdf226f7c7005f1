// test_names.cpp - the name tables under which event types, schedule types and
// schedule units are stored, and the lookup of a stored word.
#include "support/support.h"

#include "events/events.h"

#include <vector>

namespace {

// Checks the three name tables in both directions, from number to word and from word to number.
// Entries copies a table up to its NULL terminator, so whole tables can be compared and their
// sizes held against the public counts. LookupName then runs on chosen words and on each table's
// own entries. Index 0 holds the empty word and is also the answer for a word that isn't found, so
// a caller can't tell the two apart.
std::vector<std::string> Entries(const LPCSTR *table)
{
    std::vector<std::string> entries;
    for (size_t i = 0; table[i] != NULL; i++)
        entries.push_back(table[i]);
    return entries;
}

TEST(Names, TablesSpellEveryWordInNumberOrder)
{
    EXPECT_EQ((std::vector<std::string>{"", "Public", "Private", "Security"}), Entries(EventTypeNames));
    EXPECT_EQ(
        (std::vector<std::string>{"", "Interval", "UpTime", "PresetTime", "Startup", "ShutDown", "AsYouWork", "Never"}),
        Entries(ScheduleTypeNames));
    EXPECT_EQ((std::vector<std::string>{"", "Seconds", "Minutes", "Hours", "Days", "Weeks"}),
              Entries(ScheduleUnitNames));
    // The public numbering counts the same entries.
    EXPECT_EQ(size_t(KOSCHED_EVENT_TYPE_COUNT), Entries(EventTypeNames).size());
    EXPECT_EQ(size_t(KOSCHED_SCHEDULE_TYPE_COUNT), Entries(ScheduleTypeNames).size());
    EXPECT_EQ(size_t(KOSCHED_UNITS_COUNT), Entries(ScheduleUnitNames).size());
}

TEST(Names, LookupMatchesWholeWordsIgnoringCase)
{
    // An expected 0 means no match: a blank before or after the word, a prefix such as "Pub", a
    // longer word such as "Publicity" and a word from another table give it.
    struct Case {
        const char *word;
        const LPCSTR *table;
        DWORD index;
    } cases[] = {
        {"public", EventTypeNames, 1},        {"SECURITY", EventTypeNames, 3},
        {"Private", EventTypeNames, 2},       {"", EventTypeNames, 0},
        {" Public", EventTypeNames, 0},       {"Public ", EventTypeNames, 0},
        {"Pub", EventTypeNames, 0},           {"Publicity", EventTypeNames, 0},
        {"Never", ScheduleTypeNames, 7},      {"interval", ScheduleTypeNames, 1},
        {"presetTIME", ScheduleTypeNames, 3}, {"Hours", ScheduleTypeNames, 0}, // a word of another table
        {"weeks", ScheduleUnitNames, 5},      {"Seconds", ScheduleUnitNames, 1},
        {"Fortnights", ScheduleUnitNames, 0}, {"Never", EventTypeNames, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.index, LookupName(c.word, c.table)) << '"' << c.word << '"';
}

TEST(Names, EveryEntryFindsItsOwnIndex)
{
    const LPCSTR *tables[] = {EventTypeNames, ScheduleTypeNames, ScheduleUnitNames};
    // Starting at 0 looks up the empty word too. A word listed twice in one table would fail here,
    // as one lookup can't return both indexes.
    for (const LPCSTR *table : tables)
        for (DWORD i = 0; table[i] != NULL; i++)
            EXPECT_EQ(i, LookupName(table[i], table)) << table[i];
}

} // namespace
