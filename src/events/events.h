/* events.h - the inside of the scheduled events: the name tables that turn the
 * enumerations of an event into stored words, the schedule and date values of
 * an event's two schedule keys, and the next fire time computed on every read.
 *
 * Layout of an event key (below <app>\Events\<event>):
 *   eleven REG_SZ values      DisplayName ... ProgressCmd, EventType as a word
 *   DefaultSchedule\          the seven EF_Allow* bits and the default schedule;
 *                             created by the first set
 *   CurrentSchedule\          the host's schedule and its LFT_ last fire time;
 *                             created only by the host, never by this library
 * A schedule is ScheduleType and ScheduleUnits as words, ScheduleValue, the three
 * Opt_* bits as REG_DWORD 0/1, and StartTime as the six SSA_ date values. */
#ifndef KOSCHED_EVENTS_H
#define KOSCHED_EVENTS_H

#include <stdint.h>

#include "../store/store.h"

/* --- Name tables ---------------------------------------------------------- */

/* Each table ends with NULL; entry 0 is "" and stands for no type or unit.
 * LookupName and ReadNameValue (store.h) turn stored words back into indexes;
 * kosched_names.h gives the tables to programs. */
extern const LPCSTR EventTypeNames[];
extern const LPCSTR ScheduleTypeNames[];
extern const LPCSTR ScheduleUnitNames[];

/* --- Schedule and date values ------------------------------------------------ */

/* Read into a record whose body the caller has cleared; a value that is absent
 * leaves its field as it was. Each returns the status of opening its subkey. */
LONG ReadDefaultSchedule(Frame *frame, HKEY eventKey, KoSchedEvent *record);
LONG ReadCurrentSchedule(Frame *frame, HKEY eventKey, KoSchedEvent *record);
void ReadSchedule(Frame *frame, HKEY scheduleKey, KoSchedSchedule *schedule);
/* The six date values prefix+Year ... prefix+Second; a date that is no valid
 * date and time (six absent values included) reads as an all-zero SYSTEMTIME,
 * a valid one comes back with wDayOfWeek filled in. */
void ReadDateValues(Frame *frame, HKEY scheduleKey, LPCSTR prefix, SYSTEMTIME *time);

/* Write from a record whose ranges the caller has tested (ScheduleType <= 7,
 * ScheduleUnits <= 5 in both schedules). WriteDefaultSchedule creates
 * "DefaultSchedule" and returns the status of that alone; WriteCurrentSchedule
 * writes only into a "CurrentSchedule" that already exists and returns 0. */
LONG WriteDefaultSchedule(Frame *frame, HKEY eventKey, const KoSchedEvent *record);
LONG WriteCurrentSchedule(Frame *frame, HKEY eventKey, const KoSchedEvent *record);
void WriteSchedule(HKEY scheduleKey, const KoSchedSchedule *schedule);
void WriteDateValues(HKEY scheduleKey, LPCSTR prefix, const SYSTEMTIME *time);

/* --- Next fire time ------------------------------------------------------------ */

/* Fills *next from the record's DefaultSchedule and LastFireTime (next may be the
 * record's own NextFireTime). Returns 1 for Interval and PresetTime, 0 for every
 * other type (next all zero). Reads the clock at most three times, allocates
 * nothing and touches no registry. */
DWORD ComputeNextFireTime(const KoSchedEvent *record, SYSTEMTIME *next);
/* For a positive period: *result = the earliest start + k periods (k >= 1) after
 * the clock's time, or the clock's time when periods were missed and Options has
 * 0x1 or 0x2. A period of 0 leaves *result unwritten. */
void AdvanceByPeriods(const FILETIME *start, const KoSchedSchedule *schedule, FILETIME *result);
/* One period in ticks of 100 ns; 0 for no period (unit 0 or above 5, a value of
 * 0 or below, or a period above 2,147,483,647 seconds). */
int64_t SchedulePeriodTicks(const KoSchedSchedule *schedule);
/* The clock's local time as ticks. */
void GetLocalFileTime(FILETIME *now);
/* Ticks from *since to the clock's time; 0 when *since is not earlier. */
int64_t TicksSince(const FILETIME *since);
/* *time += ticks, as one 64-bit number, wrapping. */
void AddTicks(FILETIME *time, int64_t ticks);

#endif /* KOSCHED_EVENTS_H */
