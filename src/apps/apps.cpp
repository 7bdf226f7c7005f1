/* apps.cpp - placeholder until the application functions land. */
#include "../store/store.h"

DWORD WINAPI KoSchedCreateApp(LPCSTR, const KoSchedAppParams *) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD WINAPI KoSchedDeleteApp(LPCSTR) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD WINAPI KoSchedEnumApps(KoSchedEnumAppsProc, KOSCHED_CONTEXT) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD WINAPI KoSchedSetAppParams(LPCSTR, const KoSchedAppParams *) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD WINAPI KoSchedGetAppParams(LPCSTR, KoSchedAppParams *) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD WINAPI KoSchedFreeAppParams(KoSchedAppParams *) { return ERROR_CALL_NOT_IMPLEMENTED; }
