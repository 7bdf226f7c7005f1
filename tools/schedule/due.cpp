// due.cpp - when an event fires: the one rule the host agent fires by and the
// listings, `event next`, the confirmations and the tray show.
//
// Next fire times of Interval and PresetTime come from the library's own rule
// (KsScheduleNextFireTime), computed for the schedule in force at the agent's
// clock. What the library leaves to the host is added here: which grid time a
// firing stands for, PostInstall, and the schedule types the library computes
// no time for.
#include "schedule/due.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "kosched_names.h"
#include "kosched_schedule.h"
#include "schedule/localtime.h"

namespace ks {

namespace {

int64_t PeriodMs(const KoSchedSchedule &s)
{
    return (int64_t)KsSchedulePeriodSeconds(&s) * 1000;
}

int64_t TruncateToSecond(int64_t ms)
{
    return ms - (((ms % 1000) + 1000) % 1000);
}

// The library's word for a unit, "-" for none, "#7" for a number it has no word for.
std::string UnitWord(DWORD units)
{
    LPCSTR name = KsScheduleUnitName(units);
    if (name == nullptr)
        return "#" + std::to_string(units);
    return *name ? std::string(name) : std::string("-");
}

// The next firing of an Interval or PresetTime at nowMs after the last fire
// time last: false when there is none. *atMs is when it fires, *gridMs the
// grid time it stands for, *missed whether it is due at once for periods that
// passed without a firing.
bool TimedFiring(const KoSchedSchedule &s, const SYSTEMTIME &last, int64_t nowMs, int64_t *atMs, int64_t *gridMs,
                 bool *missed)
{
    int64_t lastMs = LocalMs(last);
    if (lastMs > nowMs)
        lastMs = INT64_MIN; // a last firing after now counts as none, as in the library's rule
    // Asked at the very millisecond of the last firing, the rule answers
    // "now" (fired just now); the agent asks a moment after it.
    int64_t askMs = lastMs != INT64_MIN && nowMs <= lastMs ? lastMs + 1 : nowMs;
    SYSTEMTIME now = FromLocalMs(askMs), next = {};
    if (!KsScheduleNextFireTime(&s, &last, &now, &next))
        return false;
    int64_t nextMs = LocalMs(next);
    if (nextMs == INT64_MIN)
        return false;
    if (lastMs != INT64_MIN && nextMs <= lastMs)
        return false; // a PresetTime without a period that fired at its start: done
    *atMs = nextMs;
    *gridMs = GridTime(s, std::max(nextMs, nowMs), lastMs);
    // Due at once although it fired before: periods were missed.
    *missed = nextMs <= askMs && lastMs != INT64_MIN;
    return true;
}

} // namespace

std::string NotRunReason(const KoSchedSchedule &s)
{
    LONG period = KsSchedulePeriodSeconds(&s);
    switch (s.ScheduleType) {
    case KOSCHED_SCHEDULE_INTERVAL:
    case KOSCHED_SCHEDULE_UPTIME:
    case KOSCHED_SCHEDULE_ASYOUWORK:
        if (period <= 0)
            return std::string(KsScheduleTypeName(s.ScheduleType)) + " schedule without a valid period (value " +
                   std::to_string(s.ScheduleValue) + ", units " + UnitWord(s.ScheduleUnits) + ")";
        break;
    case KOSCHED_SCHEDULE_PRESETTIME:
        if (period <= 0 && s.ScheduleValue != 0)
            return "PresetTime schedule with a period out of range (value " + std::to_string(s.ScheduleValue) +
                   ", units " + UnitWord(s.ScheduleUnits) + ")";
        break;
    default:
        break;
    }
    return "";
}

const char *TriggerName(Trigger t)
{
    switch (t) {
    case Trigger::Schedule:
        return "schedule";
    case Trigger::Missed:
        return "missed";
    case Trigger::Startup:
        return "startup";
    case Trigger::Shutdown:
        return "shutdown";
    case Trigger::UpTime:
        return "uptime";
    case Trigger::PostInstall:
        return "postinstall";
    case Trigger::Manual:
        return "manual";
    }
    return "";
}

int64_t GridTime(const KoSchedSchedule &s, int64_t fireMs, int64_t lastMs)
{
    int64_t period = PeriodMs(s);
    if (s.ScheduleType == KOSCHED_SCHEDULE_PRESETTIME) {
        int64_t start = LocalMs(s.StartTime);
        if (start != INT64_MIN && start <= fireMs) {
            int64_t grid = period > 0 ? start + (fireMs - start) / period * period : start;
            if (lastMs == INT64_MIN || grid > lastMs)
                return grid;
        }
    }
    if (lastMs != INT64_MIN && lastMs < fireMs && period > 0) {
        int64_t grid = lastMs + (fireMs - lastMs) / period * period;
        if (grid > lastMs)
            return grid;
    }
    return TruncateToSecond(fireMs);
}

Due NextFiring(const KoSchedSchedule &s, const SYSTEMTIME &last, EventState &state, int64_t nowMs, int64_t bootLocalMs)
{
    Due d;
    int64_t lastMs = LocalMs(last);
    if (lastMs > nowMs)
        lastMs = INT64_MIN; // a last firing after now counts as none, as in the library's rule
    // PostInstall: once, when the agent first sees the event (it never fired).
    if ((s.Options & Opt_PostInstall) && LocalMs(last) == INT64_MIN) {
        d.due = true;
        d.atMs = nowMs;
        d.grid = FromLocalMs(TruncateToSecond(nowMs));
        d.trigger = Trigger::PostInstall;
        return d;
    }
    switch (s.ScheduleType) {
    case KOSCHED_SCHEDULE_INTERVAL:
    case KOSCHED_SCHEDULE_PRESETTIME: {
        int64_t atMs = 0, gridMs = 0;
        bool missed = false;
        if (!TimedFiring(s, last, nowMs, &atMs, &gridMs, &missed))
            return d;
        d.due = true;
        d.atMs = atMs;
        d.grid = FromLocalMs(gridMs);
        d.trigger = missed ? Trigger::Missed : Trigger::Schedule;
        return d;
    }
    case KOSCHED_SCHEDULE_UPTIME: {
        int64_t period = PeriodMs(s);
        if (period <= 0)
            return d;
        if (lastMs != INT64_MIN && lastMs >= bootLocalMs - 1000)
            return d; // fired in this boot
        d.due = true;
        d.atMs = bootLocalMs + period;
        d.grid = FromLocalMs(TruncateToSecond(d.atMs > nowMs ? d.atMs : nowMs));
        d.trigger = Trigger::UpTime;
        return d;
    }
    case KOSCHED_SCHEDULE_STARTUP:
        if (state.startupDone)
            return d;
        d.due = true;
        d.atMs = nowMs;
        d.grid = FromLocalMs(TruncateToSecond(nowMs));
        d.trigger = Trigger::Startup;
        return d;
    case KOSCHED_SCHEDULE_ASYOUWORK: {
        int64_t period = PeriodMs(s);
        if (period <= 0)
            return d;
        if (state.activeMs < 0) {
            // Time before the agent saw the event is counted as active, up to
            // one period: a missed period is not caught up more than once.
            state.activeMs = lastMs == INT64_MIN ? 0 : std::min(nowMs - lastMs, period);
            state.countedAtMs = nowMs;
        }
        d.due = true;
        d.atMs = nowMs + (period - state.activeMs);
        d.grid = FromLocalMs(TruncateToSecond(d.atMs > nowMs ? d.atMs : nowMs));
        d.trigger = Trigger::Schedule;
        return d;
    }
    default:
        return d; // ShutDown fires only when the agent stops; Never and 0 never by schedule
    }
}

Due CachedFiring(const KoSchedSchedule &s, const SYSTEMTIME &last, EventState &state, int64_t nowMs,
                 int64_t bootLocalMs, long generation)
{
    bool same = state.cached && state.cachedGeneration == generation &&
                memcmp(&state.cachedSchedule, &s, sizeof s) == 0 && memcmp(&state.cachedLast, &last, sizeof last) == 0;
    bool unchanged = state.cached && memcmp(&state.cachedSchedule, &s, sizeof s) == 0 &&
                     memcmp(&state.cachedLast, &last, sizeof last) == 0;
    // After a setting of the clock, a time the clock went past is due (as a
    // timer that elapsed); any other is computed again.
    if (unchanged && !same && state.due.due && state.due.atMs <= nowMs &&
        s.ScheduleType != KOSCHED_SCHEDULE_ASYOUWORK) {
        state.cachedGeneration = generation;
        return state.due;
    }
    // AsYouWork counts worked time at each look; the other types are kept.
    if (same && s.ScheduleType != KOSCHED_SCHEDULE_ASYOUWORK)
        return state.due;
    state.due = NextFiring(s, last, state, nowMs, bootLocalMs);
    state.cached = true;
    state.cachedGeneration = generation;
    state.cachedSchedule = s;
    state.cachedLast = last;
    return state.due;
}

std::string ScheduleStamp(const KoSchedSchedule &s, const SYSTEMTIME &last)
{
    char text[160];
    const SYSTEMTIME &a = s.StartTime;
    snprintf(text, sizeof text, "%lu,%lu,%ld,%lu,%u-%u-%u %u:%u:%u,%u-%u-%u %u:%u:%u", (unsigned long)s.ScheduleType,
             (unsigned long)s.ScheduleUnits, (long)s.ScheduleValue, (unsigned long)s.Options, a.wYear, a.wMonth, a.wDay,
             a.wHour, a.wMinute, a.wSecond, last.wYear, last.wMonth, last.wDay, last.wHour, last.wMinute, last.wSecond);
    return text;
}

Planned PlannedFireTime(const KoSchedSchedule &s, const SYSTEMTIME &last, int64_t nowMs, SYSTEMTIME *next)
{
    *next = SYSTEMTIME{};
    if (s.ScheduleType != KOSCHED_SCHEDULE_INTERVAL && s.ScheduleType != KOSCHED_SCHEDULE_PRESETTIME)
        return Planned::NotTimed;
    int64_t atMs = 0, gridMs = 0;
    bool missed = false;
    if (!NotRunReason(s).empty() || !TimedFiring(s, last, nowMs, &atMs, &gridMs, &missed))
        return Planned::None;
    *next = FromLocalMs(atMs);
    return Planned::At;
}

std::vector<SYSTEMTIME> NextFireTimes(const KoSchedSchedule &s, const SYSTEMTIME &last, unsigned long count,
                                      int64_t nowMs, bool *ended)
{
    std::vector<SYSTEMTIME> times;
    SYSTEMTIME lastFire = last;
    *ended = true;
    if ((s.ScheduleType != KOSCHED_SCHEDULE_INTERVAL && s.ScheduleType != KOSCHED_SCHEDULE_PRESETTIME) ||
        !NotRunReason(s).empty())
        return times;
    *ended = false;
    while (times.size() < count) {
        int64_t atMs = 0, gridMs = 0;
        bool missed = false;
        if (!TimedFiring(s, lastFire, nowMs, &atMs, &gridMs, &missed)) {
            *ended = true;
            break;
        }
        times.push_back(FromLocalMs(atMs));
        // The firing happens at its time, or at once when that has passed; the
        // agent records its grid time, and the next one is asked after it.
        lastFire = FromLocalMs(gridMs);
        nowMs = std::max(atMs, nowMs) + 1;
    }
    return times;
}

} // namespace ks
