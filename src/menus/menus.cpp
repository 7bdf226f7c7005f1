/* menus.cpp - placeholder until the menu item functions land. */
#include "../store/store.h"

DWORD WINAPI KoSchedCreateMenu(LPCSTR, LPCSTR, const KoSchedMenuParams *) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD WINAPI KoSchedDeleteMenu(LPCSTR, LPCSTR) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD WINAPI KoSchedGetMenuParams(LPCSTR, LPCSTR, KoSchedMenuParams *) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD WINAPI KoSchedSetMenuParams(LPCSTR, LPCSTR, const KoSchedMenuParams *) { return ERROR_CALL_NOT_IMPLEMENTED; }
DWORD WINAPI KoSchedFreeMenuParams(KoSchedMenuParams *) { return ERROR_CALL_NOT_IMPLEMENTED; }
