// due.h - when an event fires, as the host agent decides it and as the tools
// show it: the due time of a schedule in force after a last fire time (the
// library's rule for Interval and PresetTime, the agent's for the types the
// library computes no time for, PostInstall, catch-up and the grid), and the
// next N fire times by the same rule.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KoSched.h"

namespace ks {

// Why the agent does not run a schedule ("Interval schedule without a valid
// period (value 0, units -)"), or "" when it runs it. A schedule it does not
// run has no fire time.
std::string NotRunReason(const KoSchedSchedule &s);

// What makes a firing due, as the agent names it to the command
// (KOSCHED_TRIGGER) and in its history.
enum class Trigger { Schedule, Missed, Startup, Shutdown, UpTime, PostInstall, Manual };
const char *TriggerName(Trigger t);

struct Due {
    bool due = false;     // a firing is due at atMs (or has been: atMs <= now)
    int64_t atMs = 0;     // when it fires (local ms)
    SYSTEMTIME grid = {}; // the time it is due for: the "LFT_" values written
    Trigger trigger = Trigger::Schedule;
};

// Per-event state the agent keeps between reloads.
struct EventState {
    bool startupDone = false; // Startup fired in this run of the agent
    bool lftFailing = false;  // its last fire time could not be written (logged once)
    // The last firing this agent recorded: its grid time, when it was
    // recorded, with which period and clock generation (firings of the grid
    // it passed over are counted from these).
    int64_t firedGridMs = INT64_MIN, firedAtMs = 0, firedPeriodMs = 0;
    long firedGeneration = 0;
    int64_t activeMs = -1;   // AsYouWork: time counted since the last firing (-1: not yet set)
    int64_t countedAtMs = 0; // AsYouWork: when activeMs was last brought up to date
    // The next firing as computed when the schedule in force, the last fire
    // time or the clock last changed. It is kept, not computed again at every
    // wake-up: the library's rule gives the first time after now, so a time
    // that has come is always due.
    bool cached = false;
    Due due;
    KoSchedSchedule cachedSchedule = {};
    SYSTEMTIME cachedLast = {};
    long cachedGeneration = 0;
};

// The next firing of schedule s (the schedule in force) after the last fire
// time last, at nowMs; bootLocalMs is when the machine booted (local ms).
Due NextFiring(const KoSchedSchedule &s, const SYSTEMTIME &last, EventState &state, int64_t nowMs, int64_t bootLocalMs);
// The same, kept in state until the schedule in force, the last fire time or
// the clock generation changes.
Due CachedFiring(const KoSchedSchedule &s, const SYSTEMTIME &last, EventState &state, int64_t nowMs,
                 int64_t bootLocalMs, long generation);
// The grid time that a firing at fireMs of an Interval or PresetTime stands
// for, after the last firing lastMs (INT64_MIN: none): the last fire time the
// agent records for it.
int64_t GridTime(const KoSchedSchedule &s, int64_t fireMs, int64_t lastMs);

// The schedule in force and the last fire time as one text ("1,3,2,0,
// 2027-01-01 09:00:00,2026-12-31 09:00:00"): two plans made of equal stamps
// are the same plan. Only the stored words count (no weekday, no milliseconds).
std::string ScheduleStamp(const KoSchedSchedule &s, const SYSTEMTIME &last);

// What a schedule's next fire time is, as the agent plans it.
enum class Planned {
    NotTimed, // a type that fires on an event of the agent (or never), not at a time of the clock
    None,     // no fire time: a start without a period that has fired, or a schedule the agent does not run
    At,       // *next holds the time
};
// The next fire time of schedule s after the last fire time last, at nowMs:
// the time the agent fires an Interval or PresetTime at (one that is due at
// once: nowMs, as the library gives it).
Planned PlannedFireTime(const KoSchedSchedule &s, const SYSTEMTIME &last, int64_t nowMs, SYSTEMTIME *next);
// Up to count fire times of schedule s after the last fire time last, from
// nowMs on: the first as PlannedFireTime gives it, each further one as the
// agent plans it after recording the one before (its grid time).
// *ended: the schedule has no fire time after the ones returned.
std::vector<SYSTEMTIME> NextFireTimes(const KoSchedSchedule &s, const SYSTEMTIME &last, unsigned long count,
                                      int64_t nowMs, bool *ended);

} // namespace ks
