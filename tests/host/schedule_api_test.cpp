// schedule_api_test.cpp - the library's next-fire-time rule as host agents and
// tools call it: linked with libkosched.so, KsScheduleNextFireTime given a
// schedule, a last fire time and a fixed "now" (the machine's clock plays no
// part), KsSchedulePeriodSeconds the length of a period.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kosched_schedule.h"
#include "support/schedule_records.h"

namespace {

using NextFn = DWORD (*)(const KoSchedSchedule *, const SYSTEMTIME *, const SYSTEMTIME *, SYSTEMTIME *);
using PeriodFn = LONG (*)(const KoSchedSchedule *);

using kstest::At;
using kstest::Schedule;

// Text form of a time, for comparing and for failure messages. The day of the week is left out, so
// times that differ in wDayOfWeek alone compare equal.
std::string Show(const SYSTEMTIME &t)
{
    char text[64];
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
             t.wSecond, t.wMilliseconds);
    return text;
}

class ScheduleApi : public ::testing::Test {
protected:
    // Held through typed pointers, so a change in the parameters or return type of either library
    // function stops this file from compiling.
    NextFn next_ = KsScheduleNextFireTime;
    PeriodFn period_ = KsSchedulePeriodSeconds;
};

// The worked examples of the rule, at a "now" far from the machine's clock:
// Wednesday 15 March 2000, 12:00:00.437.
TEST_F(ScheduleApi, TheWorkedExamplesAtAFixedNow)
{
    const SYSTEMTIME now = At(2000, 3, 15, 12, 0, 0, 437), zero{};
    const DWORD I = KOSCHED_SCHEDULE_INTERVAL, P = KOSCHED_SCHEDULE_PRESETTIME;
    // Interval rows step on from the last fire time: in row 1, 07:00 gives 09:00, 11:00, then
    // 13:00, the first after now. Row 2 returns now because the 09:00 step was missed. In row 5
    // the 437 ms matter: 12:00:00.000 has just passed, so 13:00 is next. Row 12, not yet fired and
    // its preset time gone by, waits a whole day from now; row 13 has no period and gives back its
    // past preset time.
    struct Row {
        int n;
        KoSchedSchedule schedule;
        SYSTEMTIME last, expected;
        // 1 when a time is given, 0 when there is none; row 15 then expects the output zeroed.
        DWORD result;
    } rows[] = {
        {1, Schedule(I, 3, 2), At(2000, 3, 15, 7, 0, 0), At(2000, 3, 15, 13, 0, 0), 1},
        {2, Schedule(I, 3, 2, Opt_TriggerIfMissed), At(2000, 3, 15, 7, 0, 0), now, 1},
        {3, Schedule(I, 3, 2, Opt_PostInstall), At(2000, 3, 15, 7, 0, 0), At(2000, 3, 15, 13, 0, 0), 1},
        {4, Schedule(I, 2, 30, Opt_TriggerIfMissed), At(2000, 3, 15, 11, 50, 0), At(2000, 3, 15, 12, 20, 0), 1},
        {5, Schedule(I, 3, 1), At(2000, 3, 15, 10, 0, 0), At(2000, 3, 15, 13, 0, 0), 1},
        {6, Schedule(I, 3, 2), zero, now, 1},
        {7, Schedule(I, 3, 2), At(2000, 3, 16, 8, 0, 0), now, 1},
        {8, Schedule(P, 4, 1, 0, At(2000, 3, 16, 9, 0, 0)), At(2000, 3, 1, 0, 0, 0), At(2000, 3, 16, 9, 0, 0), 1},
        {9, Schedule(P, 4, 1, 0, At(2000, 3, 14, 9, 0, 0)), At(2000, 3, 13, 9, 0, 0), now, 1},
        {10, Schedule(P, 4, 1, 0, At(2000, 3, 12, 9, 0, 0)), At(2000, 3, 14, 9, 0, 5), At(2000, 3, 16, 9, 0, 5), 1},
        {11, Schedule(P, 4, 1, Opt_IdleTimeOnly, At(2000, 3, 12, 9, 0, 0)), At(2000, 3, 14, 9, 0, 5), now, 1},
        {12, Schedule(P, 4, 1, 0, At(2000, 3, 14, 9, 0, 0)), zero, At(2000, 3, 16, 12, 0, 0, 437), 1},
        {13, Schedule(P, 0, 1, 0, At(2000, 3, 14, 9, 0, 0)), At(2000, 3, 15, 9, 0, 0), At(2000, 3, 14, 9, 0, 0), 1},
        {14, Schedule(P, 4, 1), At(2000, 3, 14, 9, 0, 5), At(2000, 3, 16, 9, 0, 5), 1},
        {15, Schedule(KOSCHED_SCHEDULE_STARTUP, 4, 1), At(2000, 3, 14, 9, 0, 5), zero, 0},
    };
    for (const Row &r : rows) {
        SYSTEMTIME next;
        // Filled with junk so that row 15 proves the output is cleared; a zeroed buffer would pass
        // even if left untouched.
        memset(&next, 0xA5, sizeof next);
        EXPECT_EQ(r.result, next_(&r.schedule, &r.last, &now, &next)) << "row " << r.n;
        SYSTEMTIME got = next;
        got.wDayOfWeek = 0;
        EXPECT_EQ(Show(r.expected), Show(got)) << "row " << r.n;
    }
    // NULL for the last fire time: never fired.
    KoSchedSchedule hourly = Schedule(I, 3, 1);
    SYSTEMTIME next{};
    EXPECT_EQ(1u, next_(&hourly, nullptr, &now, &next));
    EXPECT_EQ(Show(now), Show(next));
    // A "now" that is no date gives no time.
    SYSTEMTIME bad = At(2000, 2, 30, 0, 0, 0);
    // 30 February. next still holds the time from the call above, so the zeros compared below were
    // written by this call.
    EXPECT_EQ(0u, next_(&hourly, nullptr, &bad, &next));
    EXPECT_EQ(Show(zero), Show(next));
}

TEST_F(ScheduleApi, WithoutANowTheClockIsRead)
{
    KoSchedSchedule hourly = Schedule(KOSCHED_SCHEDULE_INTERVAL, 3, 1);
    SYSTEMTIME next{};
    EXPECT_EQ(1u, next_(&hourly, nullptr, nullptr, &next));
    EXPECT_GE(next.wYear, 2024); // never fired: now, by the machine's clock
}

TEST_F(ScheduleApi, PeriodSeconds)
{
    // Two weeks are 2 x 604800 = 1209600 seconds. 3551 weeks come to 2147644800, above the 32-bit
    // signed maximum of 2147483647, and give 0 rather than a wrapped value, as do units outside 1
    // to 5 and values of zero or less.
    struct {
        DWORD units;
        LONG value, seconds;
    } cases[] = {{1, 30, 30},
                 {2, 15, 900},
                 {3, 2, 7200},
                 {4, 1, 86400},
                 {5, 2, 1209600},
                 {0, 5, 0},
                 {6, 5, 0},
                 {3, 0, 0},
                 {3, -1, 0},
                 {5, 3551, 0},
                 {1, 2147483647, 2147483647}};
    for (const auto &c : cases) {
        KoSchedSchedule s = Schedule(KOSCHED_SCHEDULE_INTERVAL, c.units, c.value);
        EXPECT_EQ(c.seconds, period_(&s)) << c.units << " x " << c.value;
    }
}

} // namespace
