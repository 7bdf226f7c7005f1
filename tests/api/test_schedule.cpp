// test_schedule.cpp - the schedule and date values of an event's two schedule
// keys, as they are stored and as they are read back: names, types and order of
// the values, 0/1 bits, words for the enumerations, the date values and their
// conversion, the host's "CurrentSchedule", and values that another program
// stored in forms of its own.
#include "support/support.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using kstest::KeyExists;
using kstest::SettingsPath;

// These paths are relative to HKEY_LOCAL_MACHINE. Objects at namespace scope are initialized from
// top to bottom within one file, so kEvent must stay above the two paths built from it.
const std::string kEvent = SettingsPath("A\\Events\\E");
const std::string kDefault = kEvent + "\\DefaultSchedule";
const std::string kCurrent = kEvent + "\\CurrentSchedule";

// Copies the four bytes as they lie in memory, low byte first: Dword(0x100) is 00 01 00 00. The
// explicit length keeps the zero bytes in the string.
std::string Dword(DWORD v)
{
    return std::string(reinterpret_cast<const char *>(&v), 4);
}
// The stored bytes include the terminator, so Sz("1") is two bytes long. Cases that need a string
// without one build a std::string directly.
std::string Sz(const char *s)
{
    return std::string(s, strlen(s) + 1);
}

// The fields are taken as given: nothing is checked and no weekday is worked out. An expected date
// therefore has to name its own weekday, counted from Sunday as 0.
SYSTEMTIME Date(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD dow = 0, WORD ms = 0)
{
    SYSTEMTIME t{};
    t.wYear = y;
    t.wMonth = mo;
    t.wDay = d;
    t.wHour = h;
    t.wMinute = mi;
    t.wSecond = s;
    t.wDayOfWeek = dow;
    t.wMilliseconds = ms;
    return t;
}

// SYSTEMTIME is eight WORDs without padding, so comparing bytes compares the fields exactly,
// weekday and milliseconds included.
bool Same(const SYSTEMTIME &a, const SYSTEMTIME &b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

const SYSTEMTIME kZero{};

class Schedules : public kstest::StoreTest {
protected:
    void SetUp() override
    {
        kstest::StoreTest::SetUp();
        kstest::CreateKey(SettingsPath("A"));
    }

    // memset clears the whole record, so two records can later be compared with memcmp. cbSize
    // must be set after it.
    static KoSchedEvent Empty()
    {
        KoSchedEvent e;
        memset(&e, 0, sizeof e);
        e.cbSize = sizeof e;
        return e;
    }

    // ASSERT_EQ returns from this helper only. If the call fails, the failure is recorded but the
    // test that called Set goes on.
    void Set(const KoSchedEvent &e) { ASSERT_EQ(ERROR_SUCCESS, KoSchedScheduleEvent("A", "E", &e)); }

    // cbSize is set after Poison, which is handed the whole record. The check is an EXPECT because
    // an ASSERT cannot be used in a function that returns a value.
    KoSchedEvent Get()
    {
        KoSchedEvent e;
        kstest::Poison(&e);
        e.cbSize = sizeof e;
        EXPECT_EQ(ERROR_SUCCESS, KoSchedGetEvent("A", "E", &e));
        return e;
    }

    // Compares the exact bytes, so a wrong length or a lost terminator fails too. The ASSERT
    // leaves the helper when the value is absent, so the empty defaults are not compared as if
    // they had been read.
    void ExpectValue(const std::string &key, const char *name, DWORD type, const std::string &bytes)
    {
        DWORD t = 0;
        std::string b;
        ASSERT_TRUE(kstest::ReadValue(key, name, &t, &b)) << name << " absent";
        EXPECT_EQ(type, t) << name;
        EXPECT_EQ(bytes, b) << name;
    }
};

// The order in which the registry lists values is not guaranteed, so both sides are sorted before
// they are compared. Comparing whole vectors also catches an extra name, not just a lost one.
std::vector<std::string> Sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(Schedules, DefaultScheduleHoldsNineteenValues)
{
    KoSchedEvent e = Empty();
    // 0x05 is bits 0 and 2, which must come out as EF_AllowInterval and EF_AllowPresetTime.
    e.AllowFlags = 0x05;
    e.DefaultSchedule.ScheduleType = KOSCHED_SCHEDULE_PRESETTIME;
    e.DefaultSchedule.ScheduleUnits = KOSCHED_UNITS_HOURS;
    // A negative number shows that the sign survives: -7 is stored as the DWORD 0xFFFFFFF9 and
    // must read back as -7.
    e.DefaultSchedule.ScheduleValue = -7;
    // 0x6 is bits 1 and 2, so Opt_IdleTimeOnly and Opt_PostInstall are stored as 1 and
    // Opt_TriggerIfMissed, bit 0, as 0.
    e.DefaultSchedule.Options = 0x6;
    // The weekday is wrong on purpose: 15 March 2000 was a Wednesday, 3, not 6. Reading back 3
    // proves that it was computed and not stored.
    e.DefaultSchedule.StartTime = Date(2000, 3, 15, 12, 30, 45, 6, 999);
    Set(e);

    // Seven allow bits, two words, one number, three options and six date parts make nineteen. No
    // name stands for the weekday or the milliseconds.
    EXPECT_EQ(Sorted({"EF_AllowInterval", "EF_AllowUpTime", "EF_AllowPresetTime", "EF_AllowStartup", "EF_AllowShutDown",
                      "EF_AllowAsYouWork", "EF_AllowNever", "ScheduleType", "ScheduleUnits", "ScheduleValue",
                      "Opt_TriggerIfMissed", "Opt_IdleTimeOnly", "Opt_PostInstall", "SSA_Year", "SSA_Month", "SSA_Day",
                      "SSA_Hour", "SSA_Minute", "SSA_Second"}),
              Sorted(kstest::ValueNames(kDefault)));
    // Entry i is bit i of AllowFlags, and allowNames has to keep the same order. Clear bits are
    // expected as stored zeros, not as absent values.
    const DWORD allow[] = {1, 0, 1, 0, 0, 0, 0};
    const char *allowNames[] = {"EF_AllowInterval", "EF_AllowUpTime",    "EF_AllowPresetTime", "EF_AllowStartup",
                                "EF_AllowShutDown", "EF_AllowAsYouWork", "EF_AllowNever"};
    for (int i = 0; i < 7; i++)
        ExpectValue(kDefault, allowNames[i], REG_DWORD, Dword(allow[i]));
    ExpectValue(kDefault, "ScheduleType", REG_SZ, Sz("PresetTime"));
    ExpectValue(kDefault, "ScheduleUnits", REG_SZ, Sz("Hours"));
    ExpectValue(kDefault, "ScheduleValue", REG_DWORD, Dword(DWORD(-7)));
    ExpectValue(kDefault, "Opt_TriggerIfMissed", REG_DWORD, Dword(0));
    ExpectValue(kDefault, "Opt_IdleTimeOnly", REG_DWORD, Dword(1));
    ExpectValue(kDefault, "Opt_PostInstall", REG_DWORD, Dword(1));
    ExpectValue(kDefault, "SSA_Year", REG_DWORD, Dword(2000));
    ExpectValue(kDefault, "SSA_Month", REG_DWORD, Dword(3));
    ExpectValue(kDefault, "SSA_Day", REG_DWORD, Dword(15));
    ExpectValue(kDefault, "SSA_Hour", REG_DWORD, Dword(12));
    ExpectValue(kDefault, "SSA_Minute", REG_DWORD, Dword(30));
    ExpectValue(kDefault, "SSA_Second", REG_DWORD, Dword(45));
    // The library never creates the host's key.
    EXPECT_FALSE(KeyExists(kCurrent));

    // Read back: the weekday comes from the date, milliseconds are not stored.
    KoSchedEvent r = Get();
    EXPECT_EQ(0x05u, r.AllowFlags);
    EXPECT_EQ(DWORD(KOSCHED_SCHEDULE_PRESETTIME), r.DefaultSchedule.ScheduleType);
    EXPECT_EQ(DWORD(KOSCHED_UNITS_HOURS), r.DefaultSchedule.ScheduleUnits);
    EXPECT_EQ(-7, r.DefaultSchedule.ScheduleValue);
    EXPECT_EQ(0x6u, r.DefaultSchedule.Options);
    EXPECT_TRUE(Same(Date(2000, 3, 15, 12, 30, 45, 3, 0), r.DefaultSchedule.StartTime));
    KoSchedFreeEvent(&r);
}

TEST_F(Schedules, ZeroEnumerationsAndAZeroStartTime)
{
    KoSchedEvent e = Empty();
    Set(e);
    // Zero has no word, so the value is left out altogether, whereas a zero date below is still
    // written as six zeros.
    for (const char *name : {"ScheduleType", "ScheduleUnits"})
        EXPECT_FALSE(kstest::ReadValue(kDefault, name, nullptr, nullptr)) << name;
    for (const char *name : {"SSA_Year", "SSA_Month", "SSA_Day", "SSA_Hour", "SSA_Minute", "SSA_Second"})
        ExpectValue(kDefault, name, REG_DWORD, Dword(0));
    // The nineteen values less the two absent words.
    EXPECT_EQ(17u, kstest::ValueNames(kDefault).size());

    // A rewrite with zero enumerations deletes the words a previous set stored.
    KoSchedEvent full = Empty();
    full.DefaultSchedule.ScheduleType = KOSCHED_SCHEDULE_NEVER;
    full.DefaultSchedule.ScheduleUnits = KOSCHED_UNITS_WEEKS;
    ASSERT_EQ(ERROR_SUCCESS, KoSchedSetEvent("A", "E", &full));
    ExpectValue(kDefault, "ScheduleType", REG_SZ, Sz("Never"));
    // e is still the empty record, so this set has to remove both words. If it merely skipped
    // them, the event would keep reading as Never and Weeks.
    ASSERT_EQ(ERROR_SUCCESS, KoSchedSetEvent("A", "E", &e));
    EXPECT_FALSE(kstest::ReadValue(kDefault, "ScheduleType", nullptr, nullptr));
    EXPECT_FALSE(kstest::ReadValue(kDefault, "ScheduleUnits", nullptr, nullptr));

    KoSchedEvent r = Get();
    EXPECT_EQ(0u, r.DefaultSchedule.ScheduleType);
    EXPECT_EQ(0u, r.DefaultSchedule.ScheduleUnits);
    EXPECT_TRUE(Same(kZero, r.DefaultSchedule.StartTime));
    KoSchedFreeEvent(&r);
}

TEST_F(Schedules, BitsAboveTheStoredOnesAreNeitherStoredNorReturned)
{
    KoSchedEvent e = Empty();
    e.AllowFlags = 0xFFFFFFFF;
    e.DefaultSchedule.Options = 0xFF;
    // The three option bits are the lowest three, and 0xFFFFFFF8 has just those clear, so the
    // options must read back as 0.
    e.CurrentSchedule.Options = 0xFFFFFFF8; // nothing of it is stored
    // The key has to exist before Set. Without it the current schedule is not written at all, and
    // the check of its options would prove nothing.
    kstest::CreateKey(kCurrent);
    Set(e);
    KoSchedEvent r = Get();
    EXPECT_EQ(DWORD(EF_AllowMask), r.AllowFlags);
    EXPECT_EQ(DWORD(Opt_Mask), r.DefaultSchedule.Options);
    EXPECT_EQ(0u, r.CurrentSchedule.Options);
    KoSchedFreeEvent(&r);
}

TEST_F(Schedules, StoredBitsAndWordsAsAnotherProgramWroteThem)
{
    Set(Empty());
    // The first three fields are the one value to plant; the others are what the whole default
    // schedule must then read as.
    struct Case {
        const char *name;
        DWORD type;
        std::string bytes;
        DWORD allow, options, scheduleType, units;
        LONG value;
    } cases[] = {
        {"EF_AllowNever", REG_DWORD, Dword(7), 0x40, 0, 0, 0, 0},
        {"EF_AllowNever", REG_DWORD, Dword(0), 0, 0, 0, 0, 0},
        {"EF_AllowUpTime", REG_DWORD, std::string("\x01", 1), 0x02, 0, 0, 0, 0}, // one byte
        {"EF_AllowUpTime", REG_SZ, Sz("1"), 0x02, 0, 0, 0, 0},                   // '1' and its zero: nonzero
        {"EF_AllowUpTime", REG_BINARY, std::string(8, '\x01'), 0, 0, 0, 0, 0},   // too long: absent
        {"Opt_PostInstall", REG_DWORD, Dword(0x100), 0, 0x4, 0, 0, 0},
        {"ScheduleType", REG_SZ, Sz("presettime"), 0, 0, 3, 0, 0},
        {"ScheduleType", REG_SZ, Sz("PRESETTIME"), 0, 0, 3, 0, 0},
        {"ScheduleType", REG_SZ, Sz("Preset"), 0, 0, 0, 0, 0},
        {"ScheduleType", REG_SZ, Sz(""), 0, 0, 0, 0, 0},
        {"ScheduleType", REG_SZ, std::string("Never"), 0, 0, 7, 0, 0},      // no terminator
        {"ScheduleType", REG_DWORD, Dword(7), 0, 0, 0, 0, 0},               // a number, not a word
        {"ScheduleType", REG_SZ, std::string("Nev\0er", 7), 0, 0, 0, 0, 0}, // "Nev"
        {"ScheduleUnits", REG_SZ, Sz("weeks"), 0, 0, 0, 5, 0},
        {"ScheduleUnits", REG_EXPAND_SZ, Sz("Days"), 0, 0, 0, 4, 0}, // type not examined
        {"ScheduleValue", REG_DWORD, std::string("\x05\x01", 2), 0, 0, 0, 0, 0x105},
        {"ScheduleValue", REG_BINARY, std::string(5, '\x01'), 0, 0, 0, 0, 0},
        {"ScheduleValue", REG_SZ, Sz("12"), 0, 0, 0, 0, 0x003231},
    };
    for (const Case &c : cases) {
        // Each case starts from a default schedule holding no bit, no word and 0.
        KoSchedEvent empty = Empty();
        // The rewrite undoes the previous case: bits, options and number are stored as 0 again and
        // the words are deleted.
        ASSERT_EQ(ERROR_SUCCESS, KoSchedSetEvent("A", "E", &empty));
        kstest::WriteValue(kDefault, c.name, c.type, c.bytes);
        KoSchedEvent r = Get();
        SCOPED_TRACE(std::string(c.name) + " as " + std::to_string(c.type) + " of " + std::to_string(c.bytes.size()) +
                     " bytes");
        // A bit is set when the number is nonzero as a whole: 7 gives one bit, 0x40, and 0x100
        // counts although its lowest byte is 0.
        EXPECT_EQ(c.allow, r.AllowFlags);
        EXPECT_EQ(c.options, r.DefaultSchedule.Options);
        // Words match without regard to case but only in full, up to the first zero byte or the
        // end of the data: "Preset" and "Nev" give 0.
        EXPECT_EQ(c.scheduleType, r.DefaultSchedule.ScheduleType);
        EXPECT_EQ(c.units, r.DefaultSchedule.ScheduleUnits);
        // Up to four bytes are taken as a number, low byte first, with the rest zero: 05 01 gives
        // 0x105, and the text "12", bytes 31 32 00, gives 0x3231. Five bytes are too long and read
        // as 0.
        EXPECT_EQ(c.value, r.DefaultSchedule.ScheduleValue);
        KoSchedFreeEvent(&r);
    }
}

// The host's last fire time, as the host stores it.
TEST_F(Schedules, DateValuesReadAsDatesOrNotAtAll)
{
    Set(Empty());
    struct Case {
        const char *what;
        // The names lack their "LFT_" prefix, which the loop below adds.
        std::vector<std::pair<const char *, std::string>> values;
        SYSTEMTIME last;
    } cases[] = {
        {"a valid date",
         {{"Year", Dword(2000)},
          {"Month", Dword(3)},
          {"Day", Dword(15)},
          {"Hour", Dword(12)},
          {"Minute", Dword(0)},
          {"Second", Dword(0)}},
         Date(2000, 3, 15, 12, 0, 0, 3)},
        {"30 February", {{"Year", Dword(2000)}, {"Month", Dword(2)}, {"Day", Dword(30)}, {"Hour", Dword(1)}}, kZero},
        {"no values", {}, kZero},
        {"a year alone", {{"Year", Dword(2000)}}, kZero},
        {"hour 24", {{"Year", Dword(2000)}, {"Month", Dword(1)}, {"Day", Dword(1)}, {"Hour", Dword(24)}}, kZero},
        {"29 February of a leap year",
         {{"Year", Dword(2000)}, {"Month", Dword(2)}, {"Day", Dword(29)}, {"Second", Dword(59)}},
         Date(2000, 2, 29, 0, 0, 59, 2)},
        {"a year beyond 16 bits",
         {{"Year", Dword(65536 + 2000)}, {"Month", Dword(3)}, {"Day", Dword(15)}, {"Hour", Dword(12)}},
         Date(2000, 3, 15, 12, 0, 0, 3)},
        {"a day of two bytes and a month of one",
         {{"Year", Dword(2000)}, {"Month", std::string("\x03", 1)}, {"Day", std::string("\x10\x00", 2)}},
         Date(2000, 3, 16, 0, 0, 0, 4)},
        {"a month too long to be a number",
         {{"Year", Dword(2000)}, {"Month", std::string(8, '\x01')}, {"Day", Dword(1)}},
         kZero},
    };
    // Missing time parts count as 0, so 29 February with only a second reads as 00:00:59, but a
    // missing month or day makes the date invalid. The year is cut to 16 bits: 65536 + 2000
    // becomes 2000. One bad part, such as hour 24, zeroes the whole date.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Needed for the case without values, where the loop below writes nothing.
        kstest::CreateKey(kCurrent);
        for (const auto &v : c.values)
            kstest::WriteValue(kCurrent, std::string("LFT_") + v.first, REG_DWORD, v.second);
        KoSchedEvent r = Get();
        EXPECT_TRUE(Same(c.last, r.LastFireTime));
        KoSchedFreeEvent(&r);
        // The key is deleted so that no value reaches the next case. The leap year case leaves a
        // second of 59, which the case after it does not overwrite and would read as 12:00:59.
        HKEY key = NULL;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, kEvent.c_str(), &key));
        EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(key, "CurrentSchedule"));
        RegCloseKey(key);
    }
}

TEST_F(Schedules, AnImpossibleStartTimeIsStoredAsGivenAndReadsAsZero)
{
    KoSchedEvent e = Empty();
    // 2001 is no leap year, and hour, minute, second, weekday and milliseconds are out of range as
    // well.
    e.DefaultSchedule.StartTime = Date(2001, 2, 29, 25, 61, 61, 9, 1000);
    Set(e);
    // Writing does not check the date: each part goes to its own value unchanged. Only reading
    // rejects it, and then as a whole, without clamping single parts.
    ExpectValue(kDefault, "SSA_Day", REG_DWORD, Dword(29));
    ExpectValue(kDefault, "SSA_Hour", REG_DWORD, Dword(25));
    ExpectValue(kDefault, "SSA_Minute", REG_DWORD, Dword(61));
    KoSchedEvent r = Get();
    EXPECT_TRUE(Same(kZero, r.DefaultSchedule.StartTime));
    KoSchedFreeEvent(&r);
}

TEST_F(Schedules, TheCurrentScheduleIsWrittenOnlyOnceTheHostCreatedIt)
{
    KoSchedEvent e = Empty();
    e.CurrentSchedule.ScheduleType = KOSCHED_SCHEDULE_INTERVAL;
    e.CurrentSchedule.ScheduleUnits = KOSCHED_UNITS_MINUTES;
    e.CurrentSchedule.ScheduleValue = 45;
    e.CurrentSchedule.Options = Opt_TriggerIfMissed;
    e.CurrentSchedule.StartTime = Date(2001, 1, 2, 3, 4, 5);
    // The year differs from the 2000 that the host stores below, so a write of this field would
    // show up there.
    e.LastFireTime = Date(1999, 1, 1, 1, 1, 1); // never written
    Set(e);
    // Both ways of writing an event are tried; each must succeed and still not create the key.
    ASSERT_EQ(ERROR_SUCCESS, KoSchedSetEvent("A", "E", &e));
    EXPECT_FALSE(KeyExists(kCurrent));
    KoSchedEvent r = Get();
    KoSchedEvent zero = Empty();
    EXPECT_EQ(0, memcmp(&zero.CurrentSchedule, &r.CurrentSchedule, sizeof r.CurrentSchedule));
    EXPECT_TRUE(Same(kZero, r.LastFireTime));
    KoSchedFreeEvent(&r);

    // The host creates the key with its last fire time and a schedule of its own.
    kstest::WriteValue(kCurrent, "ScheduleType", REG_SZ, Sz("UpTime"));
    kstest::WriteDword(kCurrent, "LFT_Year", 2000);
    kstest::WriteDword(kCurrent, "LFT_Month", 3);
    kstest::WriteDword(kCurrent, "LFT_Day", 14);
    kstest::WriteDword(kCurrent, "LFT_Hour", 9);
    kstest::WriteDword(kCurrent, "LFT_Minute", 0);
    kstest::WriteDword(kCurrent, "LFT_Second", 5);
    kstest::WriteDword(kCurrent, "HostOwn", 77);
    r = Get();
    EXPECT_EQ(DWORD(KOSCHED_SCHEDULE_UPTIME), r.CurrentSchedule.ScheduleType);
    EXPECT_TRUE(Same(Date(2000, 3, 14, 9, 0, 5, 2), r.LastFireTime));
    // Released before r is assigned again, since the next Get overwrites the record and whatever
    // it holds.
    KoSchedFreeEvent(&r);

    // The same record and the same call as before; the difference is that the key now exists.
    ASSERT_EQ(ERROR_SUCCESS, KoSchedSetEvent("A", "E", &e));
    ExpectValue(kCurrent, "ScheduleType", REG_SZ, Sz("Interval"));
    ExpectValue(kCurrent, "ScheduleUnits", REG_SZ, Sz("Minutes"));
    ExpectValue(kCurrent, "ScheduleValue", REG_DWORD, Dword(45));
    ExpectValue(kCurrent, "Opt_TriggerIfMissed", REG_DWORD, Dword(1));
    ExpectValue(kCurrent, "Opt_IdleTimeOnly", REG_DWORD, Dword(0));
    ExpectValue(kCurrent, "SSA_Year", REG_DWORD, Dword(2001));
    // The last fire time and the host's other values stay as the host wrote them,
    // and no allowed-type value goes there.
    ExpectValue(kCurrent, "LFT_Year", REG_DWORD, Dword(2000));
    ExpectValue(kCurrent, "LFT_Second", REG_DWORD, Dword(5));
    ExpectValue(kCurrent, "HostOwn", REG_DWORD, Dword(77));
    EXPECT_FALSE(kstest::ReadValue(kCurrent, "EF_AllowInterval", nullptr, nullptr));

    r = Get();
    EXPECT_EQ(DWORD(KOSCHED_SCHEDULE_INTERVAL), r.CurrentSchedule.ScheduleType);
    EXPECT_EQ(DWORD(KOSCHED_UNITS_MINUTES), r.CurrentSchedule.ScheduleUnits);
    EXPECT_EQ(45, r.CurrentSchedule.ScheduleValue);
    EXPECT_EQ(DWORD(Opt_TriggerIfMissed), r.CurrentSchedule.Options);
    // The date was given with weekday 0; 2 January 2001 was a Tuesday, so 2 must come back.
    EXPECT_TRUE(Same(Date(2001, 1, 2, 3, 4, 5, 2), r.CurrentSchedule.StartTime));
    EXPECT_TRUE(Same(Date(2000, 3, 14, 9, 0, 5, 2), r.LastFireTime));
    KoSchedFreeEvent(&r);
}

TEST_F(Schedules, ARewriteLeavesOtherValuesOfTheSubkeyAlone)
{
    Set(Empty());
    // A name the library does not use; it would be lost if a rewrite deleted the key and created
    // it anew.
    kstest::WriteDword(kDefault, "SomethingElse", 9);
    KoSchedEvent e = Empty();
    e.AllowFlags = EF_AllowNever;
    ASSERT_EQ(ERROR_SUCCESS, KoSchedSetEvent("A", "E", &e));
    ExpectValue(kDefault, "SomethingElse", REG_DWORD, Dword(9));
    // Shows that the rewrite did take place, so the value above was not kept merely because
    // nothing was written.
    ExpectValue(kDefault, "EF_AllowNever", REG_DWORD, Dword(1));
}

TEST_F(Schedules, AnEventWithoutScheduleKeysReadsAsZero)
{
    // Only the event's own key is made, directly in the store, so neither schedule subkey exists.
    kstest::CreateKey(kEvent);
    KoSchedEvent r = Get();
    KoSchedEvent zero = Empty();
    // Compares the whole record: cbSize must be unchanged and all else zero, with no field left as
    // Get passed it in.
    EXPECT_EQ(0, memcmp(&zero, &r, sizeof r));
}

} // namespace
