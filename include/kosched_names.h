/* kosched_names.h - the words of KoSched's enumerations, for programs that show
 * or parse them: the event types, schedule types and schedule units under which
 * the library stores KoSchedEvent's enumerations, and the names of the Opt_*
 * option bits. An EF_Allow* bit 1 << i allows the schedule type i + 1 and is
 * named by KsScheduleTypeName(i + 1).
 *
 * Each function returns the word for index, or NULL at and past the end of its
 * table. Index 0 of the three enumerations is "", no type or unit. The strings
 * are the library's and live as long as it is loaded.
 *
 * An extension of libkosched.so; KoSched.dll exports only the functions of
 * KoSched.h. */
#ifndef KOSCHED_NAMES_H
#define KOSCHED_NAMES_H

#include "KoSched.h"
#if !defined(_WIN32) && defined(KOSCHED_NO_WIN32_NAMES)
#include "kosched_names_push.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* "", "Public", "Private", "Security": KOSCHED_EVENT_TYPE_COUNT words. */
KOSCHED_API LPCSTR WINAPI KsEventTypeName(DWORD index);
/* "", "Interval", "UpTime", "PresetTime", "Startup", "ShutDown", "AsYouWork",
 * "Never": KOSCHED_SCHEDULE_TYPE_COUNT words. */
KOSCHED_API LPCSTR WINAPI KsScheduleTypeName(DWORD index);
/* "", "Seconds", "Minutes", "Hours", "Days", "Weeks": KOSCHED_UNITS_COUNT words. */
KOSCHED_API LPCSTR WINAPI KsScheduleUnitName(DWORD index);
/* The option bit 1 << index without its "Opt_": "TriggerIfMissed",
 * "IdleTimeOnly", "PostInstall". */
KOSCHED_API LPCSTR WINAPI KsScheduleOptionName(DWORD index);

#ifdef __cplusplus
}
#endif

#if !defined(_WIN32) && defined(KOSCHED_NO_WIN32_NAMES)
#include "kosched_names_pop.h"
#endif

#endif /* KOSCHED_NAMES_H */
