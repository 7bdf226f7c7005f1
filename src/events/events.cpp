/* events.cpp - placeholder until the event functions land. */
#include "../store/store.h"

DWORD WINAPI KoSchedScheduleEvent(LPCSTR, LPCSTR, const KoSchedEvent *) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD WINAPI KoSchedSetEvent(LPCSTR, LPCSTR, const KoSchedEvent *) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD WINAPI KoSchedGetEvent(LPCSTR, LPCSTR, KoSchedEvent *) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD WINAPI KoSchedDeleteEvent(LPCSTR, LPCSTR) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD WINAPI KoSchedFreeEvent(KoSchedEvent *) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD WINAPI KoSchedEnumEvents(LPCSTR, KoSchedEnumEventsProc, KOSCHED_CONTEXT) { return ERROR_CALL_NOT_IMPLEMENTED; }
