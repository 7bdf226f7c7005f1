/* unit.cpp - the unit of work of an exported call, as the core sees it
 * (PlatformCallBegin, PlatformCallEnd, PlatformFlush, PlatformDeferRefresh)
 * and the mark of the state a call read (PlatformMarkStore,
 * PlatformStoreChanged): here one SQLite transaction per call or per
 * KsRegistryBegin group (transaction.cpp), and the store's change mark
 * (cache.cpp). */
#include "platform.h"

#include <string.h>

#include "cache.h"
#include "runtime_internal.h"
#include "transaction.h"

extern "C" {

void PlatformCallBegin(BOOL readOnly)
{
    ksreg::CallBegin(readOnly != FALSE);
}

LONG PlatformCallEnd(void)
{
    return ksreg::CallEnd();
}

LONG PlatformFlush(void)
{
    /* The core flushes before every callout. */
    PlatformBeforeCallout();
    return ksreg::Flush();
}

BOOL PlatformDeferRefresh(void)
{
    return ksreg::DeferRefresh() ? TRUE : FALSE;
}

void PlatformMarkStore(PlatformStoreMark *mark)
{
    static_assert(sizeof(ksreg::StoreMark) <= sizeof(PlatformStoreMark), "the mark fits");
    ksreg::StoreMark inside{};
    ksreg::MarkStore(&inside);
    memset(mark, 0, sizeof *mark);
    memcpy(mark, &inside, sizeof inside);
}

BOOL PlatformStoreChanged(const PlatformStoreMark *mark)
{
    ksreg::StoreMark inside;
    memcpy(&inside, mark, sizeof inside);
    return ksreg::StoreChanged(inside) ? TRUE : FALSE;
}

BOOL PlatformTellsStoreChanges(void)
{
    return TRUE;
}

} // extern "C"
