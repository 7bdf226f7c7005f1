/* kosched_schedule.h - the library's next-fire-time rule, for host agents and
 * tools: the same computation that KoSchedGetEvent makes for an event's default
 * schedule, for any schedule and at a time the caller chooses.
 *
 * Times are local SYSTEMTIMEs, as in the records. The rule:
 *  - Interval: due a whole number of periods after the last firing, at the
 *    first such time after now, and at once (now) when the event never fired
 *    (lastFireTime all zero or no valid date) or its last firing lies after now;
 *  - PresetTime: due at StartTime while that is ahead; at once when StartTime
 *    passed after the last firing; otherwise as Interval (a period of 0: the
 *    StartTime itself);
 *  - missed periods (a whole period passed without a firing) make the event due
 *    at once when Options has Opt_TriggerIfMissed or Opt_IdleTimeOnly, and are
 *    skipped otherwise;
 *  - every other schedule type has no computed time. */
#ifndef KOSCHED_SCHEDULE_H
#define KOSCHED_SCHEDULE_H

#include "KoSched.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills *next with the next fire time of schedule after lastFireTime (NULL:
 * never fired) as seen at *now (NULL: the clock is read; otherwise the clock is
 * never read). Returns 1 for Interval and PresetTime (*next all zero for an
 * Interval without a period that fired before now), 0 for every other type
 * and for a now that is no valid date (*next all zero). */
KOSCHED_API DWORD KsScheduleNextFireTime(const KoSchedSchedule *schedule, const SYSTEMTIME *lastFireTime,
                                         const SYSTEMTIME *now, SYSTEMTIME *next);
/* The length of one period of the schedule in seconds: ScheduleValue units of
 * ScheduleUnits; 0 for no period (unit 0 or above 5, a value of 0 or below, a
 * period above 2,147,483,647 seconds). */
KOSCHED_API LONG KsSchedulePeriodSeconds(const KoSchedSchedule *schedule);

#ifdef __cplusplus
}
#endif

#endif /* KOSCHED_SCHEDULE_H */
