/* layout.cpp - the records as callers of the 32-bit DLL lay them out: the sizes
 * that cbSize must carry, and pointer-sized string fields of 4 bytes. */
#include "KoSched.h"

#include <stddef.h>

static_assert(sizeof(void *) == 4, "KoSched.dll is a 32-bit library");
static_assert(sizeof(KoSchedSchedule) == 32, "KoSchedSchedule");
static_assert(sizeof(KoSchedEvent) == 148, "KoSchedEvent");
static_assert(sizeof(KoSchedAppParams) == 40, "KoSchedAppParams");
static_assert(sizeof(KoSchedMenuParams) == 12, "KoSchedMenuParams");
static_assert(offsetof(KoSchedEvent, AllowFlags) == 44, "KoSchedEvent.AllowFlags");
static_assert(offsetof(KoSchedEvent, LastFireTime) == 52, "KoSchedEvent.LastFireTime");
static_assert(offsetof(KoSchedEvent, DefaultSchedule) == 84, "KoSchedEvent.DefaultSchedule");
static_assert(offsetof(KoSchedEvent, CurrentSchedule) == 116, "KoSchedEvent.CurrentSchedule");
static_assert(offsetof(KoSchedAppParams, Display) == 32, "KoSchedAppParams.Display");
static_assert(sizeof(KOSCHED_CONTEXT) == 4, "the enumeration context is 32 bits");
