/* kept.cpp - records kept between calls (PlatformKeepRecord,
 * PlatformRecallRecord), over the Windows registry. */
#define KOSCHED_PLATFORM_INTERNAL
#include "platform.h"

/* Nothing is kept between calls: every read goes to the registry. */
extern "C" void PlatformKeepRecord(LPCSTR, LPCSTR, const void *, DWORD, const DWORD *, DWORD) {}
extern "C" const void *PlatformRecallRecord(LPCSTR, LPCSTR, DWORD, const DWORD *, LPCSTR *, DWORD)
{
    return NULL;
}
