/* memory.cpp - local memory blocks and the atomic pointer exchange. A block from
 * LocalAlloc is a heap block; LocalFree gives it back. */
#include "runtime_internal.h"

#include <cstdlib>

extern "C" HLOCAL LocalAlloc(UINT flags, SIZE_T bytes)
{
    if (SeamAllocationFails())
        return NULL;
    /* A block of 0 bytes is still a block of its own. */
    SIZE_T size = bytes != 0 ? bytes : 1;
    if (flags & LMEM_ZEROINIT)
        return calloc(1, size);
    return malloc(size);
}

extern "C" HLOCAL LocalFree(HLOCAL block)
{
    free(block);
    return NULL;
}

extern "C" void *InterlockedExchangePointer(void *volatile *target, void *value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
