// schedule_records.h - local times and schedule records as the schedule tests
// write them: a SYSTEMTIME of the fields given, and a KoSchedSchedule of its
// type, units, value, options and start.
#pragma once

#include "KoSched.h"

namespace kstest {

// The local time y-mo-d h:mi:s.ms, its weekday left 0.
inline SYSTEMTIME At(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    SYSTEMTIME t{};
    t.wYear = WORD(y);
    t.wMonth = WORD(mo);
    t.wDay = WORD(d);
    t.wHour = WORD(h);
    t.wMinute = WORD(mi);
    t.wSecond = WORD(s);
    t.wMilliseconds = WORD(ms);
    return t;
}

// A schedule record with the fields given (no start: all zero).
inline KoSchedSchedule Schedule(DWORD type, DWORD units, LONG value, DWORD options = 0, SYSTEMTIME start = SYSTEMTIME{})
{
    KoSchedSchedule s{};
    s.ScheduleType = type;
    s.ScheduleUnits = units;
    s.ScheduleValue = value;
    s.Options = options;
    s.StartTime = start;
    return s;
}

} // namespace kstest
