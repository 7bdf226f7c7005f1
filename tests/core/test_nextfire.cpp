// test_nextfire.cpp - the next fire time that every read of an event computes
// from its default schedule and its last fire time, on a settable clock.
#include "support/schedule_records.h"
#include "support/support.h"

#include "events/events.h"

#include <climits>
#include <string>

namespace {

using kstest::SettingsPath;

// Sets the clock, stores events through the public calls and compares the next fire time of each
// read with a worked value. Store writes the schedule and the last fire time, Next reads the event
// back, and Same compares the whole time. The later tests call the period, tick and advance
// helpers directly to pin their limits and wraparound. The clock is shared state and must be set
// before a time is computed. DayOfWeek and At build the expected times, so their weekday must
// agree with the one a read returns.
WORD DayOfWeek(int y, int m, int d)
{
    static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count as months 13 and 14 of the year before, which puts the leap day
    // at the end of the counted year. For 15 March 2000 the sum is 2000 + 500 - 20 + 5 + 2 + 15 =
    // 2502, and 2502 % 7 = 3, a Wednesday, with Sunday as 0 as in wDayOfWeek.
    if (m < 3)
        y -= 1;
    return WORD((y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7);
}

// A local time with its weekday filled in, as a read returns it.
SYSTEMTIME At(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    SYSTEMTIME t = kstest::At(y, mo, d, h, mi, s, ms);
    t.wDayOfWeek = DayOfWeek(y, mo, d);
    return t;
}

const SYSTEMTIME kZero{};
// Wednesday 15 March 2000, 12:00:00, with milliseconds to show that "now" is the
// clock's full reading.
const int kNowMs = 437;
const SYSTEMTIME kNow = At(2000, 3, 15, 12, 0, 0, kNowMs);

std::string Show(const SYSTEMTIME &t)
{
    char text[64];
    snprintf(text, sizeof text, "%04u-%02u-%02u (dow %u) %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wDayOfWeek,
             t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    return text;
}

bool Same(const SYSTEMTIME &a, const SYSTEMTIME &b)
{
    // SYSTEMTIME is eight WORDs without padding, so comparing bytes compares fields. A wrong
    // weekday or a stray millisecond fails the test as surely as a wrong hour.
    return memcmp(&a, &b, sizeof a) == 0;
}

// Gives each test an application key "A" and the clock at kNow. The plain TEST cases further down
// don't use this fixture, so they set the clock themselves and pass NULL to SeamSetClock at their
// end.
class NextFire : public kstest::StoreTest {
protected:
    void SetUp() override
    {
        kstest::StoreTest::SetUp();
        kstest::CreateKey(SettingsPath("A"));
        SeamSetClock(&kNow);
    }

    // Stores the event as an application would, and its last fire time as the
    // host would (a "CurrentSchedule" key with the six LFT_ values).
    void Store(const std::string &name, const KoSchedSchedule &schedule, const SYSTEMTIME *last,
               const KoSchedSchedule *current = nullptr, DWORD allow = 0)
    {
        KoSchedEvent e{};
        e.cbSize = sizeof e;
        e.DefaultSchedule = schedule;
        e.AllowFlags = allow;
        if (current)
            e.CurrentSchedule = *current;
        // A null last leaves the LFT_ values out, which stands for an event that never fired.
        // Milliseconds aren't stored, so a result counted from the last fire time ends in .000,
        // while one taken from the clock ends in .437.
        if (last) {
            std::string cs = SettingsPath("A\\Events\\" + name + "\\CurrentSchedule");
            kstest::WriteDword(cs, "LFT_Year", last->wYear);
            kstest::WriteDword(cs, "LFT_Month", last->wMonth);
            kstest::WriteDword(cs, "LFT_Day", last->wDay);
            kstest::WriteDword(cs, "LFT_Hour", last->wHour);
            kstest::WriteDword(cs, "LFT_Minute", last->wMinute);
            kstest::WriteDword(cs, "LFT_Second", last->wSecond);
        }
        // The LFT_ values are already in place here, so the expected times also depend on this
        // call leaving them alone. A failed ASSERT_EQ returns from Store but doesn't end the test
        // that called it.
        ASSERT_EQ(ERROR_SUCCESS, KoSchedScheduleEvent("A", name.c_str(), &e)) << name;
    }

    SYSTEMTIME Next(const std::string &name)
    {
        KoSchedEvent e;
        kstest::Poison(&e); // a stale NextFireTime must never survive a read
        // The size goes in after the poisoning, which would otherwise overwrite it.
        e.cbSize = sizeof e;
        EXPECT_EQ(ERROR_SUCCESS, KoSchedGetEvent("A", name.c_str(), &e)) << name;
        SYSTEMTIME next = e.NextFireTime;
        KoSchedFreeEvent(&e);
        return next;
    }
};

using kstest::Schedule;

// Rows 1 to 7 are intervals. The result is the first whole period after now, counted from the last
// fire time: in row 1, 7:00 plus three times 2 hours is 13:00. With Opt_TriggerIfMissed a period
// that has already run out gives now (row 2), but in row 4 only 10 of 30 minutes have passed, so
// 11:50 becomes 12:20. Opt_PostInstall changes nothing (row 3). No last fire time, or one later
// than the clock, gives now (rows 6 and 7).
TEST_F(NextFire, WorkedExamples)
{
    const DWORD I = KOSCHED_SCHEDULE_INTERVAL, P = KOSCHED_SCHEDULE_PRESETTIME;
    const DWORD MIN = KOSCHED_UNITS_MINUTES, HRS = KOSCHED_UNITS_HOURS, DAYS = KOSCHED_UNITS_DAYS;
    // Rows 8 to 14 are preset times. A start later than the last firing is used as it stands if it
    // is still ahead (row 8) and becomes now if it has passed (row 9). Otherwise periods are
    // counted from the last firing: in row 10, 14 March 9:00:05 plus two days. Opt_IdleTimeOnly
    // turns that into now (row 11). Without a firing the result is one period after now (row 12),
    // and without a period it is the start time, even though that is past (row 13).
    struct Row {
        int number;
        KoSchedSchedule schedule;
        bool fired; // whether the host recorded a last fire time
        SYSTEMTIME last;
        SYSTEMTIME next;
    } rows[] = {
        {1, Schedule(I, HRS, 2), true, At(2000, 3, 15, 7, 0, 0), At(2000, 3, 15, 13, 0, 0)},
        {2, Schedule(I, HRS, 2, Opt_TriggerIfMissed), true, At(2000, 3, 15, 7, 0, 0), kNow},
        {3, Schedule(I, HRS, 2, Opt_PostInstall), true, At(2000, 3, 15, 7, 0, 0), At(2000, 3, 15, 13, 0, 0)},
        {4, Schedule(I, MIN, 30, Opt_TriggerIfMissed), true, At(2000, 3, 15, 11, 50, 0), At(2000, 3, 15, 12, 20, 0)},
        {5, Schedule(I, HRS, 1), true, At(2000, 3, 15, 10, 0, 0), At(2000, 3, 15, 13, 0, 0)},
        {6, Schedule(I, HRS, 2), false, kZero, kNow},
        {7, Schedule(I, HRS, 2), true, At(2000, 3, 16, 8, 0, 0), kNow},
        {8, Schedule(P, DAYS, 1, 0, At(2000, 3, 16, 9, 0, 0)), true, At(2000, 3, 15, 7, 0, 0),
         At(2000, 3, 16, 9, 0, 0)},
        {9, Schedule(P, DAYS, 1, 0, At(2000, 3, 14, 9, 0, 0)), true, At(2000, 3, 13, 9, 0, 0), kNow},
        {10, Schedule(P, DAYS, 1, 0, At(2000, 3, 12, 9, 0, 0)), true, At(2000, 3, 14, 9, 0, 5),
         At(2000, 3, 16, 9, 0, 5)},
        {11, Schedule(P, DAYS, 1, Opt_IdleTimeOnly, At(2000, 3, 12, 9, 0, 0)), true, At(2000, 3, 14, 9, 0, 5), kNow},
        {12, Schedule(P, DAYS, 1, 0, At(2000, 3, 14, 9, 0, 0)), false, kZero, At(2000, 3, 16, 12, 0, 0, kNowMs)},
        {13, Schedule(P, KOSCHED_UNITS_NONE, 1, 0, At(2000, 3, 14, 9, 0, 0)), true, At(2000, 3, 15, 9, 0, 0),
         At(2000, 3, 14, 9, 0, 0)},
        {14, Schedule(P, DAYS, 1, 0, kZero), true, At(2000, 3, 14, 9, 0, 5), At(2000, 3, 16, 9, 0, 5)},
        {15, Schedule(KOSCHED_SCHEDULE_STARTUP, HRS, 2, 0, At(2000, 3, 16, 9, 0, 0)), true, At(2000, 3, 15, 7, 0, 0),
         kZero},
    };
    for (const Row &row : rows) {
        // A name of its own for each row keeps the stored values of one row out of the next.
        std::string name = "Row" + std::to_string(row.number);
        Store(name, row.schedule, row.fired ? &row.last : nullptr);
        SYSTEMTIME next = Next(name);
        EXPECT_TRUE(Same(row.next, next))
            << "row " << row.number << ": expected " << Show(row.next) << ", got " << Show(next);
    }
}

TEST_F(NextFire, OnlyIntervalAndPresetTimeHaveATime)
{
    const DWORD types[] = {0, 2, 4, 5, 6, 7};
    for (DWORD type : types) {
        std::string name = "Type" + std::to_string(type);
        SYSTEMTIME last = At(2000, 3, 15, 7, 0, 0);
        // The period, the future start, the last firing and the options would give an interval or
        // preset time a result, so the zero expected here comes from the type alone.
        Store(name, Schedule(type, KOSCHED_UNITS_HOURS, 2, 0x7, At(2000, 3, 16, 9, 0, 0)), &last);
        EXPECT_TRUE(Same(kZero, Next(name))) << "type " << type;
    }
}

TEST_F(NextFire, OnlyTheDefaultScheduleCounts)
{
    SYSTEMTIME last = At(2000, 3, 15, 7, 0, 0);
    KoSchedSchedule interval = Schedule(KOSCHED_SCHEDULE_INTERVAL, KOSCHED_UNITS_HOURS, 2);
    KoSchedSchedule other = Schedule(KOSCHED_SCHEDULE_INTERVAL, KOSCHED_UNITS_MINUTES, 7, 0x3);
    Store("Plain", interval, &last);
    // The current schedule has another unit, value and options, and the allow flags differ too. If
    // the computation used the 7 minutes, the two reads compared below would disagree.
    Store("OtherCurrent", interval, &last, &other, 0x7F);
    EXPECT_TRUE(Same(At(2000, 3, 15, 13, 0, 0), Next("Plain")));
    EXPECT_TRUE(Same(Next("Plain"), Next("OtherCurrent")));

    // A current schedule with a time of its own gives none to a default schedule
    // without one.
    Store("CurrentOnly", Schedule(KOSCHED_SCHEDULE_NEVER, 0, 0), &last, &interval);
    EXPECT_TRUE(Same(kZero, Next("CurrentOnly")));
}

// Periods of 0: unit 0, a unit above 5 as another program may store it, a value of
// 0, a negative value, and a product beyond 2,147,483,647 seconds.
TEST_F(NextFire, AScheduleWithoutAPeriod)
{
    struct Case {
        const char *name;
        DWORD units;
        LONG value;
    } cases[] = {
        {"Unit0", KOSCHED_UNITS_NONE, 5},       {"Value0", KOSCHED_UNITS_DAYS, 0},
        {"Negative", KOSCHED_UNITS_DAYS, -1},   {"Min", KOSCHED_UNITS_SECONDS, INT32_MIN},
        {"TooLong", KOSCHED_UNITS_WEEKS, 3551}, // 2,147,644,800 seconds
    };
    // Three hours before the clock, and a day after the preset start used below, so the start time
    // never counts as the later of the two.
    SYSTEMTIME last = At(2000, 3, 15, 9, 0, 0);
    for (const Case &c : cases) {
        // PresetTime whose start is not after the last firing: the start time.
        std::string preset = std::string("P") + c.name;
        Store(preset, Schedule(KOSCHED_SCHEDULE_PRESETTIME, c.units, c.value, 0x3, At(2000, 3, 14, 9, 0, 0)), &last);
        EXPECT_TRUE(Same(At(2000, 3, 14, 9, 0, 0), Next(preset))) << preset;
        // Interval that fired before now: no time at all.
        std::string interval = std::string("I") + c.name;
        // Options 0x3 would turn a missed period into now. Zero shows that the missing period is
        // noticed before that rule applies.
        Store(interval, Schedule(KOSCHED_SCHEDULE_INTERVAL, c.units, c.value, 0x3), &last);
        EXPECT_TRUE(Same(kZero, Next(interval))) << interval;
        // Interval that never fired: now.
        std::string fresh = std::string("F") + c.name;
        // Now is the answer here because an interval without a firing needs no period.
        Store(fresh, Schedule(KOSCHED_SCHEDULE_INTERVAL, c.units, c.value), nullptr);
        EXPECT_TRUE(Same(kNow, Next(fresh))) << fresh;
    }

    // The longest period there is: 3550 weeks.
    Store("Longest", Schedule(KOSCHED_SCHEDULE_INTERVAL, KOSCHED_UNITS_WEEKS, 3550), &last);
    // 3550 weeks are 24,850 days, which lead from 15 March 2000 to 28 March 2068.
    EXPECT_EQ(2068, Next("Longest").wYear);

    // A unit number above 5 that another program stored as a word of its own
    // reads as unit 0.
    Store("Odd", Schedule(KOSCHED_SCHEDULE_PRESETTIME, KOSCHED_UNITS_DAYS, 1, 0, At(2000, 3, 14, 9, 0, 0)), &last);
    // Written after Store, which would replace it. The 11 bytes are ten letters and the
    // terminating zero. If the unit were still days, the result would be 16 March 9:00 instead of
    // the start time.
    kstest::WriteValue(SettingsPath("A\\Events\\Odd\\DefaultSchedule"), "ScheduleUnits", REG_SZ,
                       std::string("Fortnights", 11));
    EXPECT_TRUE(Same(At(2000, 3, 14, 9, 0, 0), Next("Odd")));
}

TEST_F(NextFire, AtTheEdgesOfTheCalendar)
{
    // The clock at the last representable millisecond, the event last fired in
    // 1601: a period added there leaves the calendar and gives no time.
    SYSTEMTIME end = At(30827, 12, 31, 23, 59, 59, 999);
    SeamSetClock(&end);
    SYSTEMTIME first = At(1601, 1, 1, 0, 0, 0);
    Store("Late", Schedule(KOSCHED_SCHEDULE_INTERVAL, KOSCHED_UNITS_WEEKS, 3550), &first);
    SYSTEMTIME next = Next("Late");
    // The next period mark lies after a clock that stands at the last moment of 30827, so any
    // earlier year would be wrong.
    EXPECT_TRUE(Same(kZero, next) || next.wYear >= 30827) << Show(next);
    // About 922 billion one-second periods fit between the last firing and the clock, far more
    // than 32 bits can count. The missed rule must still give exactly now.
    Store("Caught", Schedule(KOSCHED_SCHEDULE_INTERVAL, KOSCHED_UNITS_SECONDS, 1, Opt_TriggerIfMissed), &first);
    EXPECT_TRUE(Same(end, Next("Caught")));
    // The clock at the very start of the calendar: nothing lies before now.
    SeamSetClock(&first);
    Store("Early", Schedule(KOSCHED_SCHEDULE_INTERVAL, KOSCHED_UNITS_HOURS, 1), nullptr);
    EXPECT_TRUE(Same(first, Next("Early")));
}

// --- The pieces of the computation ------------------------------------------------

TEST(NextFirePieces, PeriodTicks)
{
    // A FILETIME tick is 100 nanoseconds, so ten million make a second.
    const int64_t second = 10000000;
    // The limit is on the period in seconds, which must fit a signed 32-bit number before it is
    // scaled to 64-bit ticks. 35,791,394 minutes are 2,147,483,640 seconds and pass, and one
    // minute more gives 0. Days end at 24,855 and weeks at 3550 for the same reason. Unknown units
    // and values of 0 or less also give 0, so callers have to treat 0 as "no period".
    struct Case {
        DWORD units;
        LONG value;
        int64_t ticks;
    } cases[] = {
        {KOSCHED_UNITS_NONE, 100, 0},
        {KOSCHED_UNITS_SECONDS, 1, second},
        {KOSCHED_UNITS_MINUTES, 30, 1800 * second},
        {KOSCHED_UNITS_HOURS, 2, 7200 * second},
        {KOSCHED_UNITS_DAYS, 1, 86400 * second},
        {KOSCHED_UNITS_WEEKS, 1, 604800 * second},
        {6, 1, 0},
        {0xFFFFFFFF, 1, 0},
        {KOSCHED_UNITS_DAYS, 0, 0},
        {KOSCHED_UNITS_SECONDS, -1, 0},
        {KOSCHED_UNITS_WEEKS, INT32_MIN, 0},
        {KOSCHED_UNITS_SECONDS, INT32_MAX, int64_t(INT32_MAX) * second},
        {KOSCHED_UNITS_MINUTES, 35791394, 2147483640 * second},
        {KOSCHED_UNITS_MINUTES, 35791395, 0},
        {KOSCHED_UNITS_DAYS, 24855, 2147472000 * second},
        {KOSCHED_UNITS_DAYS, 24856, 0},
        {KOSCHED_UNITS_WEEKS, 3550, 2147040000 * second},
        {KOSCHED_UNITS_WEEKS, 3551, 0},
        {KOSCHED_UNITS_WEEKS, INT32_MAX, 0},
    };
    for (const Case &c : cases) {
        KoSchedSchedule s = Schedule(KOSCHED_SCHEDULE_INTERVAL, c.units, c.value);
        EXPECT_EQ(c.ticks, SchedulePeriodTicks(&s)) << c.units << " x " << c.value;
    }
}

TEST(NextFirePieces, TicksWrapAndCountOnlyForward)
{
    FILETIME t{0xFFFFFFFFu, 0xFFFFFFFFu};
    AddTicks(&t, 1);
    EXPECT_EQ(0u, t.dwLowDateTime);
    EXPECT_EQ(0u, t.dwHighDateTime);
    AddTicks(&t, -1);
    EXPECT_EQ(0xFFFFFFFFu, t.dwLowDateTime);
    EXPECT_EQ(0xFFFFFFFFu, t.dwHighDateTime);
    // A carry out of the low half has to reach the high half.
    FILETIME u{0xFFFFFFFFu, 0};
    AddTicks(&u, 1);
    EXPECT_EQ(0u, u.dwLowDateTime);
    EXPECT_EQ(1u, u.dwHighDateTime);
    // 0x7FFFFFFF00000000 plus INT64_MAX is 0xFFFFFFFEFFFFFFFF. The sum passes the signed range and
    // must still come out exact.
    FILETIME v{0, 0x7FFFFFFFu};
    AddTicks(&v, INT64_MAX);
    EXPECT_EQ(0xFFFFFFFFu, v.dwLowDateTime);
    EXPECT_EQ(0xFFFFFFFEu, v.dwHighDateTime);

    SeamSetClock(&kNow);
    FILETIME now;
    GetLocalFileTime(&now);
    EXPECT_EQ(0, TicksSince(&now));
    FILETIME later = now;
    AddTicks(&later, 1);
    // A time one tick ahead of the clock gives 0, not -1, so callers never see a negative
    // distance.
    EXPECT_EQ(0, TicksSince(&later));
    FILETIME earlier = now;
    AddTicks(&earlier, -12345);
    EXPECT_EQ(12345, TicksSince(&earlier));
    SeamSetClock(NULL);
}

TEST(NextFirePieces, AdvanceWritesNothingWithoutAPeriod)
{
    SeamSetClock(&kNow);
    // The fill pattern shows whether AdvanceByPeriods wrote to the result at all.
    FILETIME now, start, result{0x5A5A5A5Au, 0x5A5A5A5Au};
    GetLocalFileTime(&now);
    start = now;
    AddTicks(&start, -int64_t(5) * 3600 * 10000000);
    // Options 0x3 are set on purpose: without a period, not even the missed rule may write now.
    KoSchedSchedule none = Schedule(KOSCHED_SCHEDULE_INTERVAL, KOSCHED_UNITS_NONE, 2, 0x3);
    AdvanceByPeriods(&start, &none, &result);
    EXPECT_EQ(0x5A5A5A5Au, result.dwLowDateTime);
    EXPECT_EQ(0x5A5A5A5Au, result.dwHighDateTime);

    // The missed rule takes the mask 0x3: either bit, and no other.
    const DWORD options[] = {0, Opt_TriggerIfMissed, Opt_IdleTimeOnly, 0x3, Opt_PostInstall, 0xFFFFFFF4};
    for (DWORD o : options) {
        KoSchedSchedule s = Schedule(KOSCHED_SCHEDULE_INTERVAL, KOSCHED_UNITS_HOURS, 2, o);
        AdvanceByPeriods(&start, &s, &result);
        FILETIME expected = start;
        // The start is 5 hours back and the period is 2 hours, so the first mark after now is 3
        // periods on, at 6 hours.
        AddTicks(&expected, int64_t(6) * 3600 * 10000000);
        if (o & 0x3)
            expected = now;
        EXPECT_EQ(0, CompareFileTime(&expected, &result)) << std::hex << o;
    }
    SeamSetClock(NULL);
}

// Every ScheduleValue and unit class, every option, every type, against clocks,
// last fire times and start times from both ends of the calendar: the result is
// always defined (the sanitizer run shows no undefined arithmetic).
TEST(NextFirePieces, DefinedForEveryInput)
{
    const LONG values[] = {INT32_MIN,  INT32_MIN + 1, -604800,  -1,    0,     1,        2,
                           59,         3550,          3551,     24855, 24856, 35791394, 35791395,
                           1000000000, INT32_MAX - 1, INT32_MAX};
    const DWORD units[] = {0, 1, 2, 3, 4, 5, 6, 0x80000000u, 0xFFFFFFFFu};
    const DWORD options[] = {0, 1, 2, 3, 4, 0xFFFFFFFFu};
    const SYSTEMTIME clocks[] = {At(1601, 1, 1, 0, 0, 0), kNow, At(30827, 12, 31, 23, 59, 59, 999)};
    // The all-zero time and 30 February are not valid dates and can't be converted to a FILETIME,
    // so they exercise the failing conversions.
    const SYSTEMTIME times[] = {kZero, At(1601, 1, 1, 0, 0, 0),       At(1601, 1, 1, 0, 0, 1),
                                kNow,  At(30827, 12, 31, 23, 59, 59), At(2000, 2, 30, 0, 0, 0)};
    long computed = 0;
    for (const SYSTEMTIME &clock : clocks) {
        SeamSetClock(&clock);
        for (DWORD type = 0; type <= 8; type++)
            for (DWORD unit : units)
                for (LONG value : values)
                    for (DWORD option : options)
                        for (const SYSTEMTIME &last : times)
                            for (const SYSTEMTIME &start : times) {
                                // Types without a fire time run with just one value and one
                                // option, which cuts them from 33,048 combinations per clock to
                                // 324.
                                if (type != 1 && type != 3 && (value != 1 || option != 0))
                                    continue;
                                KoSchedEvent e{};
                                e.cbSize = sizeof e;
                                e.DefaultSchedule = Schedule(type, unit, value, option, start);
                                e.LastFireTime = last;
                                DWORD result = ComputeNextFireTime(&e, &e.NextFireTime);
                                // The return value tells whether the type can have a fire time,
                                // not whether one was found: an interval with unit 0 still returns
                                // 1.
                                ASSERT_EQ(type == 1 || type == 3 ? 1u : 0u, result);
                                computed += result;
                                if (result == 0) {
                                    // The record starts zeroed, so this holds whether the call
                                    // writes zeros or leaves the field alone.
                                    ASSERT_TRUE(Same(kZero, e.NextFireTime));
                                }
                            }
    }
    // Guards against a loop that passes because it never reached an interval or preset schedule.
    EXPECT_GT(computed, 0);
    SeamSetClock(NULL);
}

} // namespace
