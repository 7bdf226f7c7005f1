/* names.cpp - the words under which the enumerations of an event are stored. */
#include "events.h"

const LPCSTR EventTypeNames[] = {"", "Public", "Private", "Security", NULL};

const LPCSTR ScheduleTypeNames[] = {"",        "Interval", "UpTime",    "PresetTime",
                                    "Startup", "ShutDown", "AsYouWork", "Never",
                                    NULL};

const LPCSTR ScheduleUnitNames[] = {"", "Seconds", "Minutes", "Hours", "Days", "Weeks", NULL};
