/* seams.cpp - the test seams of the clock, allocation failures and the ANSI code
 * page. Tests set them; the platform functions consult them. The registry's own
 * seams live with the registry store. */
#include "runtime_internal.h"

#include "platform/seams.h"

#include <atomic>
#include <mutex>

namespace {

std::mutex gClockLock;
bool gClockSet = false;
SYSTEMTIME gClock;

/* Allocations still to go before the one that fails; 0: none planned. */
std::atomic<long> gAllocationCountdown{0};

std::atomic<UINT> gCodePage{0};

} // namespace

extern "C" void SeamSetClock(const SYSTEMTIME *now)
{
    std::lock_guard<std::mutex> hold(gClockLock);
    gClockSet = now != NULL;
    if (now != NULL)
        gClock = *now;
}

extern "C" BOOL SeamClockNow(SYSTEMTIME *now)
{
    std::lock_guard<std::mutex> hold(gClockLock);
    if (!gClockSet)
        return FALSE;
    *now = gClock;
    return TRUE;
}

extern "C" void SeamFailAllocation(long nth)
{
    gAllocationCountdown.store(nth > 0 ? nth : 0);
}

extern "C" BOOL SeamAllocationFails(void)
{
    long left = gAllocationCountdown.load(std::memory_order_relaxed);
    while (left > 0) {
        if (gAllocationCountdown.compare_exchange_weak(left, left - 1))
            return left == 1;
    }
    return FALSE;
}

extern "C" BOOL SeamAllocationPlanned(void)
{
    return gAllocationCountdown.load(std::memory_order_relaxed) > 0;
}

extern "C" void SeamSetCodePage(UINT codePage)
{
    gCodePage.store(codePage);
}

extern "C" UINT SeamCodePage(void)
{
    return gCodePage.load(std::memory_order_relaxed);
}
