/* seam.cpp - the registry test seam: the Nth call of a registry operation (or
 * of the commit that ends a transaction) fails with a chosen status; the calls
 * of each operation are counted. */
#include "seam.h"

#include "runtime_internal.h"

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
bool counting = false;
long calls[kOpCount] = {};

/* Whether anything is planned or counted (under seamLock). */
void NoteAnyPlan()
{
    bool any = counting;
    for (const Plan &plan : plans)
        any = any || plan.active;
    anyPlan.store(any, std::memory_order_release);
}

} // namespace

std::atomic<bool> anyPlan{false};

bool SeamFiresPlanned(Op op, LONG *status)
{
    std::lock_guard<std::mutex> hold(seamLock);
    if (counting)
        calls[op]++;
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
        NoteAnyPlan();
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
    NoteAnyPlan();
}

void SeamCountRegistry(int on)
{
    std::lock_guard<std::mutex> hold(seamLock);
    counting = on != 0;
    for (long &count : calls)
        count = 0;
    NoteAnyPlan();
}

long SeamRegistryCalls(const char *op)
{
    std::lock_guard<std::mutex> hold(seamLock);
    for (int i = 0; i < kOpCount; i++)
        if (op != NULL && strcmp(op, kOpNames[i]) == 0)
            return calls[i];
    return 0;
}

int SeamFailurePending(void)
{
    {
        std::lock_guard<std::mutex> hold(seamLock);
        for (const Plan &plan : plans)
            if (plan.active && !plan.firing)
                return 1;
    }
    return SeamAllocationPlanned() ? 1 : 0;
}
