/* nextfire.cpp - when an event is next due, computed on every read from its
 * default schedule and its last fire time.
 *
 * Times are FILETIME ticks of 100 ns since 1601, taken from local time without
 * any time-zone conversion, handled as one signed 64-bit number. The sums that
 * can leave the 64-bit range (a period added to a time near the end of the
 * calendar) are done in unsigned arithmetic, so they wrap instead of being
 * undefined; a time that wrapped past 2^63 does not convert back and leaves the
 * result all zero. */
#include "events.h"
#include "kosched_schedule.h"

#define TICKS_PER_SECOND 10000000LL
#define MAX_PERIOD_SECONDS 2147483647LL

/* Length in seconds of each unit of ScheduleUnitNames. */
static const int64_t UnitSeconds[] = {0, 1, 60, 3600, 86400, 604800};

static uint64_t TicksOf(const FILETIME *time)
{
    return ((uint64_t)time->dwHighDateTime << 32) | time->dwLowDateTime;
}

static void SetTicks(FILETIME *time, uint64_t ticks)
{
    time->dwLowDateTime = (DWORD)(ticks & 0xFFFFFFFFu);
    time->dwHighDateTime = (DWORD)(ticks >> 32);
}

/* A negative ScheduleValue, or a product above 2,147,483,647 seconds (about 68
 * years), lies outside the range of a schedule and counts as no period. */
int64_t SchedulePeriodTicks(const KoSchedSchedule *schedule)
{
    int64_t unit, seconds;

    if (schedule->ScheduleUnits >= sizeof(UnitSeconds) / sizeof(UnitSeconds[0]))
        return 0;
    unit = UnitSeconds[schedule->ScheduleUnits];
    seconds = unit * (int64_t)schedule->ScheduleValue;
    if (seconds <= 0 || seconds > MAX_PERIOD_SECONDS)
        return 0;
    return seconds * TICKS_PER_SECOND;
}

void GetLocalFileTime(FILETIME *now)
{
    SYSTEMTIME clock;

    GetLocalTime(&clock);
    now->dwLowDateTime = 0;
    now->dwHighDateTime = 0;
    SystemTimeToFileTime(&clock, now);
}

/* The clock's local time, or the caller's fixed time when clock is not NULL. */
static void ReadClock(const FILETIME *clock, FILETIME *now)
{
    if (clock != NULL)
        *now = *clock;
    else
        GetLocalFileTime(now);
}

static int64_t TicksSinceAt(const FILETIME *since, const FILETIME *clock)
{
    FILETIME now;
    int64_t from, to;

    ReadClock(clock, &now);
    from = (int64_t)TicksOf(since);
    to = (int64_t)TicksOf(&now);
    if (from < to)
        return (int64_t)((uint64_t)to - (uint64_t)from);
    return 0;
}

int64_t TicksSince(const FILETIME *since)
{
    return TicksSinceAt(since, NULL);
}

void AddTicks(FILETIME *time, int64_t ticks)
{
    SetTicks(time, TicksOf(time) + (uint64_t)ticks);
}

static void AdvanceByPeriodsAt(const FILETIME *start, const KoSchedSchedule *schedule, const FILETIME *clock,
                               FILETIME *result)
{
    int64_t period, elapsed, count;

    period = SchedulePeriodTicks(schedule);
    if (period == 0)
        return;
    elapsed = TicksSinceAt(start, clock);
    count = elapsed / period;
    *result = *start;
    AddTicks(result, (int64_t)(((uint64_t)count + 1) * (uint64_t)period));
    /* Missed rule: a whole period passed without a firing, and either option
     * asks for the event to catch up. */
    if (count != 0 && (schedule->Options & (Opt_TriggerIfMissed | Opt_IdleTimeOnly)) != 0)
        ReadClock(clock, result);
}

void AdvanceByPeriods(const FILETIME *start, const KoSchedSchedule *schedule, FILETIME *result)
{
    AdvanceByPeriodsAt(start, schedule, NULL, result);
}

/* The last fire time: the stored one, or now when it is no valid date (the event
 * never fired) or lies after now. */
static void LastFireTicks(const SYSTEMTIME *lastFireTime, const FILETIME *now, FILETIME *last)
{
    if (!SystemTimeToFileTime(lastFireTime, last) || CompareFileTime(last, now) > 0)
        *last = *now;
}

/* The next fire time of one schedule after lastFireTime. With clock NULL the
 * clock is read at each step that needs it; otherwise *clock is the time at
 * every step and the clock is never read. */
static DWORD ComputeScheduleNextFire(const KoSchedSchedule *schedule, const SYSTEMTIME *lastFireTime,
                                     const FILETIME *clock, SYSTEMTIME *next)
{
    FILETIME now, last, result;
    SYSTEMTIME converted;
    DWORD type;

    next->wYear = next->wMonth = next->wDayOfWeek = next->wDay = 0;
    next->wHour = next->wMinute = next->wSecond = next->wMilliseconds = 0;
    ReadClock(clock, &now);
    type = schedule->ScheduleType;
    if (type != KOSCHED_SCHEDULE_INTERVAL && type != KOSCHED_SCHEDULE_PRESETTIME)
        return 0;

    LastFireTicks(lastFireTime, &now, &last);
    if (type == KOSCHED_SCHEDULE_INTERVAL) {
        if (CompareFileTime(&last, &now) < 0) {
            /* An Interval without a period that fired before now has no next
             * time: it stays all zero. */
            if (SchedulePeriodTicks(schedule) == 0)
                return 1;
            AdvanceByPeriodsAt(&last, schedule, clock, &result);
        } else {
            result = last; /* never fired, or fired just now */
        }
    } else {
        if (!SystemTimeToFileTime(&schedule->StartTime, &result))
            SetTicks(&result, 0); /* 1 January 1601: always passed */
        if (CompareFileTime(&result, &now) > 0) {
            /* the start time is still ahead */
        } else if (CompareFileTime(&result, &last) > 0) {
            result = now; /* the start time passed after the last firing */
        } else {
            AdvanceByPeriodsAt(&last, schedule, clock, &result); /* no period: the start time */
        }
    }

    /* A time that does not convert (2^63 ticks or more) leaves *next all zero. */
    if (FileTimeToSystemTime(&result, &converted))
        *next = converted;
    return 1;
}

DWORD ComputeNextFireTime(const KoSchedEvent *record, SYSTEMTIME *next)
{
    return ComputeScheduleNextFire(&record->DefaultSchedule, &record->LastFireTime, NULL, next);
}

/* The exported form of the same rule, for host agents and tools that compute
 * the next fire time of any schedule (the one in force, for a host) at a time
 * of their choosing. It runs no fault barrier: it touches only the caller's
 * records. */
KOSCHED_API DWORD KsScheduleNextFireTime(const KoSchedSchedule *schedule, const SYSTEMTIME *lastFireTime,
                                         const SYSTEMTIME *now, SYSTEMTIME *next)
{
    static const SYSTEMTIME never = {0, 0, 0, 0, 0, 0, 0, 0};
    FILETIME clock;

    if (now == NULL)
        return ComputeScheduleNextFire(schedule, lastFireTime ? lastFireTime : &never, NULL, next);
    if (!SystemTimeToFileTime(now, &clock)) {
        next->wYear = next->wMonth = next->wDayOfWeek = next->wDay = 0;
        next->wHour = next->wMinute = next->wSecond = next->wMilliseconds = 0;
        return 0;
    }
    return ComputeScheduleNextFire(schedule, lastFireTime ? lastFireTime : &never, &clock, next);
}

KOSCHED_API LONG KsSchedulePeriodSeconds(const KoSchedSchedule *schedule)
{
    return (LONG)(SchedulePeriodTicks(schedule) / TICKS_PER_SECOND);
}
