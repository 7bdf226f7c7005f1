/* unit.cpp - the unit of work of an exported call, as the core sees it
 * (PlatformCallBegin, PlatformCallEnd, PlatformFlush, PlatformDeferRefresh)
 * and the mark of the state a call read (PlatformMarkStore,
 * PlatformStoreChanged), over the Windows registry. */
#define KOSCHED_PLATFORM_INTERNAL
#include "platform.h"

#include <string.h>

/* The Windows registry makes each write visible and durable by itself: there is
 * nothing to commit, and no group of calls holds a lock that a refresh must wait
 * for. */
extern "C" void PlatformCallBegin(BOOL) {}
extern "C" LONG PlatformCallEnd(void)
{
    return ERROR_SUCCESS;
}
extern "C" LONG PlatformFlush(void)
{
    return ERROR_SUCCESS;
}
extern "C" BOOL PlatformDeferRefresh(void)
{
    return FALSE;
}
/* The registry keeps no count of its changes that a caller can read at once:
 * every read may since have changed. */
extern "C" void PlatformMarkStore(PlatformStoreMark *mark)
{
    memset(mark, 0, sizeof *mark);
}
extern "C" BOOL PlatformStoreChanged(const PlatformStoreMark *)
{
    return TRUE;
}
extern "C" BOOL PlatformTellsStoreChanges(void)
{
    return FALSE;
}
