/* dllmain.cpp - the entry point of KoSched.dll: the library keeps no state, so
 * there is nothing to set up or tear down for any notification. */
#define KOSCHED_PLATFORM_INTERNAL
#include "platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved)
{
    (void)module;
    (void)reason;
    (void)reserved;
    return TRUE;
}
