/* names.cpp - the words under which the enumerations of an event are stored,
 * and the functions that give them to programs. */
#include "events.h"

#include "kosched_names.h"

const LPCSTR EventTypeNames[] = {"", "Public", "Private", "Security", NULL};

const LPCSTR ScheduleTypeNames[] = {"",         "Interval",  "UpTime", "PresetTime", "Startup",
                                    "ShutDown", "AsYouWork", "Never",  NULL};

const LPCSTR ScheduleUnitNames[] = {"", "Seconds", "Minutes", "Hours", "Days", "Weeks", NULL};

/* The entry at index, or NULL at and past the table's end. */
static LPCSTR NameAt(const LPCSTR *table, DWORD count, DWORD index)
{
    return index < count ? table[index] : NULL;
}

LPCSTR WINAPI KsEventTypeName(DWORD index)
{
    return NameAt(EventTypeNames, KOSCHED_EVENT_TYPE_COUNT, index);
}

LPCSTR WINAPI KsScheduleTypeName(DWORD index)
{
    return NameAt(ScheduleTypeNames, KOSCHED_SCHEDULE_TYPE_COUNT, index);
}

LPCSTR WINAPI KsScheduleUnitName(DWORD index)
{
    return NameAt(ScheduleUnitNames, KOSCHED_UNITS_COUNT, index);
}
