/* seam.cpp - the registry test seam: the Nth call of a registry operation (or
 * of the commit that ends a transaction) fails with a chosen status. */
#include "internal.h"

#include <string.h>

#include <atomic>
#include <mutex>

#include "platform/seams.h"

namespace ksreg {

namespace {

const char *const kOpNames[kOpCount] = {
    "RegOpenKeyA",     "RegCreateKeyA", "RegDeleteKeyA", "RegQueryValueExA", "RegSetValueExA",
    "RegDeleteValueA", "RegEnumKeyA",   "RegEnumValueA", "Commit", /* the commit that ends a transaction */
};

struct Plan {
    bool active = false;
    bool firing = false; /* failing every call now */
    LONG status = 0;
    long countdown = 0;
    bool repeat = false;
};

std::mutex seamLock;
Plan plans[kOpCount];

} // namespace

std::atomic<bool> anyPlan{false};

bool SeamFiresPlanned(Op op, LONG *status)
{
    std::lock_guard<std::mutex> hold(seamLock);
    Plan &plan = plans[op];
    if (!plan.active)
        return false;
    if (!plan.firing && --plan.countdown > 0)
        return false;
    *status = plan.status;
    if (plan.repeat)
        plan.firing = true;
    else
        plan = Plan{};
    return true;
}

} // namespace ksreg

using namespace ksreg;

void SeamFailRegistry(const char *op, LONG status, long nth, int repeat)
{
    std::lock_guard<std::mutex> hold(seamLock);
    if (op == NULL) {
        for (Plan &plan : plans)
            plan = Plan{};
        anyPlan = false;
        return;
    }
    for (int i = 0; i < kOpCount; i++) {
        if (strcmp(op, kOpNames[i]) != 0)
            continue;
        plans[i] = Plan{};
        if (nth > 0) {
            plans[i].active = true;
            plans[i].status = status;
            plans[i].countdown = nth;
            plans[i].repeat = repeat != 0;
        }
    }
    bool any = false;
    for (const Plan &plan : plans)
        any = any || plan.active;
    anyPlan.store(any, std::memory_order_release);
}
