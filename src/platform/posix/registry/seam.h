/* seam.h - the registry test seam: which operations it can fail, and the
 * question every operation asks it (seam.cpp). */
#ifndef KOSCHED_REGISTRY_SEAM_H
#define KOSCHED_REGISTRY_SEAM_H

#include <atomic>

#include "kosched_types.h"

namespace ksreg {

/* The operations the registry test seam can fail. */
enum Op {
    kOpOpen,
    kOpCreate,
    kOpDeleteKey,
    kOpQuery,
    kOpSet,
    kOpDeleteValue,
    kOpEnumKey,
    kOpEnumValue,
    kOpCommit, /* the commit that ends a transaction */
    kOpCount
};

/* Whether any failure is planned (written under the seam's lock). */
extern std::atomic<bool> anyPlan;
bool SeamFiresPlanned(Op op, LONG *status);

/* Whether this call of op is planned to fail, and with which status. Every
 * registry operation asks: the usual case is one load, inline. */
inline bool SeamFires(Op op, LONG *status)
{
    if (!anyPlan.load(std::memory_order_acquire))
        return false;
    return SeamFiresPlanned(op, status);
}

} // namespace ksreg

#endif /* KOSCHED_REGISTRY_SEAM_H */
