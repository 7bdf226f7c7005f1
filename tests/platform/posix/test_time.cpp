// test_time.cpp - local time, and SYSTEMTIME <-> FILETIME over the whole range
// from 1601 to 30827: valid and invalid dates, weekdays, the 2^63 limit and the
// comparison of times.
#include "support/support.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform.h"

namespace {

// Checks the time calls in FILETIME ticks, units of 100 nanoseconds counted from 1 January 1601.
// Date and FromTicks build the inputs, Ticks joins a FILETIME into one number, and SameTime and
// Show compare and print records. Conversions are mostly run there and back, with some results
// also held against ticks worked out separately. Output records are filled by Poison first, so a
// refused call can be shown to have written nothing. The clock tests replace the time with
// SeamSetClock, where NULL brings the real clock back, or change TZ and restore it through
// TimeZone.
class TimeTest : public kstest::StoreTest {};

// Ticks in a millisecond, 10,000 of 100 nanoseconds each; a day comes to 864,000,000,000.
constexpr uint64_t kMs = 10000;
constexpr uint64_t kSecond = 1000 * kMs;
constexpr uint64_t kDay = 86400 * kSecond;

// The casts keep the low 16 bits, which lets tests pass 0xFFFF in any field. The weekday stays 0
// unless given, so it is usually not the date's real one.
SYSTEMTIME Date(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0, int dow = 0)
{
    SYSTEMTIME st;
    st.wYear = (WORD)y;
    st.wMonth = (WORD)mo;
    st.wDayOfWeek = (WORD)dow;
    st.wDay = (WORD)d;
    st.wHour = (WORD)h;
    st.wMinute = (WORD)mi;
    st.wSecond = (WORD)s;
    st.wMilliseconds = (WORD)ms;
    return st;
}

uint64_t Ticks(const FILETIME &ft)
{
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 0 give 0x100000000.
    return ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
}

FILETIME FromTicks(uint64_t ticks)
{
    FILETIME ft;
    ft.dwLowDateTime = (DWORD)ticks;
    ft.dwHighDateTime = (DWORD)(ticks >> 32);
    return ft;
}

// Leaves the weekday out, because Date does not work it out while FileTimeToSystemTime fills it
// in; tests that care compare it separately.
bool SameTime(const SYSTEMTIME &a, const SYSTEMTIME &b)
{
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay && a.wHour == b.wHour &&
           a.wMinute == b.wMinute && a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

std::string Show(const SYSTEMTIME &st)
{
    // Even with all eight fields at 65535 the text is 53 characters long, so it fits.
    char text[64];
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u (dow %u)", st.wYear, st.wMonth, st.wDay, st.wHour,
             st.wMinute, st.wSecond, st.wMilliseconds, st.wDayOfWeek);
    return text;
}

TEST_F(TimeTest, KnownDatesGiveTheirTicksAndWeekdays)
{
    // The last row is day number 10674941, counting 1 January 1601 as 0, plus 86,399,999 ms, the
    // last millisecond of that day. Its weekday follows from the Monday start: (10674941 + 1) % 7
    // = 5, a Friday.
    struct {
        SYSTEMTIME date;
        uint64_t ticks; // 0: not checked (except for the first row)
        int dayOfWeek;
    } cases[] = {
        {Date(1601, 1, 1), 0, 1}, // a Monday
        {Date(1970, 1, 1), 116444736000000000ULL, 4},
        {Date(2000, 3, 15), 0, 3}, // a Wednesday
        {Date(2000, 2, 29, 12, 30, 15, 250), 0, 2},
        {Date(1900, 2, 28), 0, 3},
        {Date(1900, 3, 1), 0, 4},
        {Date(2024, 2, 29), 0, 4},
        {Date(2038, 1, 19, 3, 14, 8), 0, 2},
        {Date(30827, 12, 31, 23, 59, 59, 999), 10674941 * kDay + 86399999 * kMs, 5},
    };
    for (const auto &c : cases) {
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&c.date, &ft)) << Show(c.date);
        // In the first row 0 is the real tick count, so it is checked there by its address in the
        // table.
        if (c.ticks != 0 || &c == cases) {
            EXPECT_EQ(c.ticks, Ticks(ft)) << Show(c.date);
        }
        SYSTEMTIME back;
        kstest::Poison(&back);
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back)) << Show(c.date);
        EXPECT_TRUE(SameTime(c.date, back)) << Show(c.date) << " came back as " << Show(back);
        EXPECT_EQ(c.dayOfWeek, back.wDayOfWeek) << Show(c.date);
    }
}

TEST_F(TimeTest, TheWeekdayGivenIsIgnored)
{
    FILETIME expected, ft;
    SYSTEMTIME date = Date(2000, 3, 15, 8, 0, 0, 0, 3);
    ASSERT_TRUE(SystemTimeToFileTime(&date, &expected));
    // 7, 99 and 0xFFFF are no weekdays at all, and the date must still convert to the same ticks.
    for (int dow : {0, 6, 7, 99, 0xFFFF}) {
        date.wDayOfWeek = (WORD)dow;
        ASSERT_TRUE(SystemTimeToFileTime(&date, &ft)) << dow;
        EXPECT_EQ(Ticks(expected), Ticks(ft)) << dow;
    }
}

TEST_F(TimeTest, InvalidDatesAreRefusedAndLeaveTheOutputAlone)
{
    // Apart from the first and last rows, only one thing is wrong in each, so a refusal points at
    // one check. 1 January 30828 is refused by its year alone: its ticks would still be below
    // 2^63.
    const SYSTEMTIME cases[] = {
        Date(0, 0, 0), // all zero
        Date(1600, 12, 31, 23, 59, 59, 999),
        Date(30828, 1, 1),
        Date(2000, 0, 1),
        Date(2000, 13, 1),
        Date(2000, 1, 0),
        Date(2000, 1, 32),
        Date(2000, 2, 30),
        Date(1900, 2, 29), // 1900 is no leap year
        Date(2023, 2, 29),
        Date(2000, 4, 31),
        Date(2000, 11, 31),
        Date(2000, 1, 1, 24),
        Date(2000, 1, 1, 0, 60),
        Date(2000, 1, 1, 0, 0, 60),
        Date(2000, 1, 1, 0, 0, 0, 1000),
        Date(0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF),
    };
    for (const SYSTEMTIME &date : cases) {
        FILETIME ft;
        kstest::Poison(&ft);
        EXPECT_FALSE(SystemTimeToFileTime(&date, &ft)) << Show(date);
        // Poison fills with 0xBD bytes; both halves must still hold them after the refusal.
        EXPECT_EQ(0xBDBDBDBDu, ft.dwLowDateTime);
        EXPECT_EQ(0xBDBDBDBDu, ft.dwHighDateTime);
    }
}

// Every day from 1 January 1601 to 31 December 30827, each at its own time of
// day: the ticks are the day's number times a day plus the time, and back
// again gives the same date with the weekday counted on from a Monday.
TEST_F(TimeTest, EveryDayOfTheRangeMakesTheRoundTrip)
{
    static const int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int year = 1601, month = 1, day = 1;
    uint64_t index = 0;
    // The loop has no condition of its own: it ends by the break after 31 December 30827, before
    // index is raised again. So index is then the number of the last day, and the count of days is
    // index + 1.
    for (;; index++) {
        // The time is derived from the day's number so that it changes from day to day. Day 100
        // gets hour 4, minute 700 % 60 = 40, second 1300 % 60 = 40 and millisecond 3700 % 1000 =
        // 700.
        int hour = (int)(index % 24), minute = (int)(index * 7 % 60), second = (int)(index * 13 % 60),
            ms = (int)(index * 37 % 1000);
        SYSTEMTIME date = Date(year, month, day, hour, minute, second, ms);
        uint64_t expected = index * kDay + ((uint64_t)hour * 3600 + minute * 60 + second) * kSecond + ms * kMs;
        FILETIME ft;
        SYSTEMTIME back;
        // The ticks are looked at only after a successful conversion, and the way back is tried
        // only if they are right, so no unset record is compared.
        bool converted = SystemTimeToFileTime(&date, &ft) && Ticks(ft) == expected;
        bool returned =
            converted && FileTimeToSystemTime(&ft, &back) && SameTime(date, back) && back.wDayOfWeek == (index + 1) % 7;
        // Stops at the first bad day; one wrong rule could otherwise report millions of failures.
        if (!returned) {
            ADD_FAILURE() << Show(date)
                          << (converted ? " came back as " + Show(back) : " did not convert to its ticks");
            return;
        }

        // Every fourth year is a leap year except full centuries, unless divisible by 400: 2000 is
        // one, 1900 is not.
        bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        int last = month == 2 && leap ? 29 : kDaysIn[month - 1];
        if (day == last) {
            // The day after the last of the month is no date.
            SYSTEMTIME after = Date(year, month, day + 1);
            if (SystemTimeToFileTime(&after, &ft)) {
                ADD_FAILURE() << Show(after) << " converted";
                return;
            }
            day = 1;
            if (++month == 13) {
                month = 1;
                if (++year == 30828)
                    break;
            }
        } else {
            day++;
        }
    }
    EXPECT_EQ(10674942u, index + 1) << "days from 1601 to 30827";
}

TEST_F(TimeTest, TicksFrom2To63AreRefusedAndLeaveTheOutputAlone)
{
    // The largest accepted tick count falls in 30828, a year SystemTimeToFileTime refuses, so this
    // value is checked in one direction only.
    FILETIME last = FromTicks(0x7FFFFFFFFFFFFFFFULL);
    SYSTEMTIME st;
    ASSERT_TRUE(FileTimeToSystemTime(&last, &st));
    EXPECT_TRUE(SameTime(Date(30828, 9, 14, 2, 48, 5, 477), st)) << Show(st);
    EXPECT_EQ(4, st.wDayOfWeek);
    for (uint64_t ticks : {0x8000000000000000ULL, 0x8000000000000001ULL, 0xFFFFFFFFFFFFFFFFULL}) {
        FILETIME ft = FromTicks(ticks);
        // st still holds a good result from the call before, so it is filled anew for each
        // refusal.
        kstest::Poison(&st);
        EXPECT_FALSE(FileTimeToSystemTime(&ft, &st)) << ticks;
        EXPECT_EQ(0xBDBD, st.wYear);
        EXPECT_EQ(0xBDBD, st.wDayOfWeek);
        EXPECT_EQ(0xBDBD, st.wMilliseconds);
    }
}

TEST_F(TimeTest, CompareIsAnUnsigned64BitComparison)
{
    // 2^63 against 1 must give 1; read as signed numbers, the first would be negative and the
    // order reversed. The results are compared as exactly -1, 0 or 1, not just by sign.
    struct {
        uint64_t a, b;
        LONG expected;
    } cases[] = {
        {0, 0, 0},
        {0, 1, -1},
        {1, 0, 1},
        {0xFFFFFFFFULL, 0x100000000ULL, -1}, // the high word decides first
        {0x100000000ULL, 0xFFFFFFFFULL, 1},
        {0x8000000000000000ULL, 1, 1},
        {0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL, 0},
    };
    for (const auto &c : cases) {
        FILETIME a = FromTicks(c.a), b = FromTicks(c.b);
        EXPECT_EQ(c.expected, CompareFileTime(&a, &b)) << c.a << " vs " << c.b;
    }
}

TEST_F(TimeTest, TheClockSeamSetsTheTime)
{
    SYSTEMTIME set = Date(2000, 3, 15, 13, 14, 15, 678, 3);
    SeamSetClock(&set);
    SYSTEMTIME now;
    kstest::Poison(&now);
    GetLocalTime(&now);
    // Compares the whole record, weekday included, which works because SYSTEMTIME is eight 16-bit
    // fields without padding.
    EXPECT_EQ(0, memcmp(&set, &now, sizeof now)) << Show(now);
    SeamSetClock(NULL);
    GetLocalTime(&now);
    EXPECT_FALSE(SameTime(set, now)) << "the real clock is back";
}

DWORD ReadClockIntoUnreadable(void *)
{
    GetLocalTime(static_cast<LPSYSTEMTIME>(kstest::UnreadablePointer()));
    return 0;
}

TEST_F(TimeTest, AFaultOnTheCallersRecordLeavesTheClockUsable)
{
    SYSTEMTIME set = Date(2001, 2, 3, 4, 5, 6, 7, 6);
    // Covers both sources of the time, the one set by the seam and the real clock. NULL comes
    // last, so the test ends with the real clock in place.
    const SYSTEMTIME *clocks[] = {&set, NULL};
    for (const SYSTEMTIME *clock : clocks) {
        SeamSetClock(clock);
        EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, PlatformGuard(ReadClockIntoUnreadable, nullptr));
        SYSTEMTIME now;
        GetLocalTime(&now); // would wait forever if the fault had kept a lock
        if (clock) {
            EXPECT_EQ(0, memcmp(&set, &now, sizeof now));
        }
    }
}

// The local time is the system clock in the time zone of TZ, with the
// millisecond and the weekday filled in.
class TimeZone {
public:
    TimeZone()
    {
        const char *tz = getenv("TZ");
        // saved_ stays empty when TZ was not set, which tells the destructor to remove the
        // variable rather than set it.
        if (tz)
            saved_ = tz;
    }
    ~TimeZone()
    {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        // The C library keeps its own copy of the zone, so it has to read TZ again after the
        // variable is put back.
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

TEST_F(TimeTest, LocalTimeFollowsTheTimeZone)
{
    TimeZone restore;
    struct {
        // In a POSIX TZ value the number is what must be added to local time to get UTC, so its
        // sign is the reverse of the offset: JST-9 is nine hours ahead, and NPT-5:45 is 20,700
        // seconds ahead.
        const char *tz;
        int64_t offsetSeconds;
    } cases[] = {{"UTC0", 0}, {"JST-9", 9 * 3600}, {"EST5", -5 * 3600}, {"NPT-5:45", 5 * 3600 + 45 * 60}};
    for (const auto &c : cases) {
        // No tzset follows here, so GetLocalTime itself has to notice the new zone.
        setenv("TZ", c.tz, 1);
        SYSTEMTIME now;
        GetLocalTime(&now);
        time_t utc = time(NULL);
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&now, &ft)) << c.tz << " " << Show(now);
        // The constant is the tick count of 1 January 1970, so this gives the local wall time in
        // seconds on the scale of time(). Taking away UTC plus the zone's offset should leave
        // almost nothing.
        int64_t local = (int64_t)((Ticks(ft) - 116444736000000000ULL) / kSecond);
        int64_t difference = local - ((int64_t)utc + c.offsetSeconds);
        // The two readings lie a moment apart; the zone's offset is what counts.
        EXPECT_LE(difference < 0 ? -difference : difference, 5) << c.tz << " " << Show(now);
        SYSTEMTIME back;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        // The weekday that came with the clock reading is held against the one worked out from the
        // ticks.
        EXPECT_EQ(back.wDayOfWeek, now.wDayOfWeek) << c.tz;
        EXPECT_LT(now.wMilliseconds, 1000) << c.tz;
    }
}

} // namespace
