/* seams.cpp - the test seams of the Windows test build: thin wrappers around
 * the real clock, LocalAlloc, registry and code-page calls. The core of the test
 * build reaches them through the macros of platform.h; KoSched.dll is built
 * without this file and without those macros.
 *
 * Nothing is planned by default, and then every wrapper is the real call. */
#define KOSCHED_PLATFORM_INTERNAL
#ifndef KOSCHED_TEST_SEAMS
#define KOSCHED_TEST_SEAMS
#endif
#include "platform.h"

#include "../seams.h"

#include <string.h>

namespace {

/* One lock for the plans: tests set them on one thread while a call runs on
 * another only in tests of concurrency, where nothing is planned. */
CRITICAL_SECTION *PlanLock(void)
{
    static struct Lock {
        CRITICAL_SECTION section;
        Lock() { InitializeCriticalSection(&section); }
    } lock;
    return &lock.section;
}

struct Locked {
    Locked() { EnterCriticalSection(PlanLock()); }
    ~Locked() { LeaveCriticalSection(PlanLock()); }
};

BOOL clockSet = FALSE;
SYSTEMTIME clockNow;
long allocationCountdown = 0; /* fails when it reaches 0 from 1 */
UINT codePage = 0;
volatile LONG openKeys = 0;

enum RegistryOp {
    OP_OPEN,
    OP_CREATE,
    OP_DELETE_KEY,
    OP_QUERY_VALUE,
    OP_SET_VALUE,
    OP_DELETE_VALUE,
    OP_ENUM_KEY,
    OP_ENUM_VALUE,
    OP_COUNT
};

const char *const registryOpNames[OP_COUNT] = {
    "RegOpenKeyA", "RegCreateKeyA", "RegDeleteKeyA", "RegQueryValueExA",
    "RegSetValueExA", "RegDeleteValueA", "RegEnumKeyA", "RegEnumValueA",
};

struct RegistryPlan {
    long countdown; /* 0: nothing planned; 1: the next call fails */
    LONG status;
    int repeat; /* after the planned call, every later one fails too */
    BOOL failing; /* the planned call came and repeat holds */
};

RegistryPlan registryPlans[OP_COUNT];

/* TRUE and *status when this call of op is to fail. */
BOOL PlannedFailure(RegistryOp op, LONG *status)
{
    Locked lock;
    RegistryPlan *plan = &registryPlans[op];
    if (plan->failing) {
        *status = plan->status;
        return TRUE;
    }
    if (plan->countdown <= 0)
        return FALSE;
    if (--plan->countdown != 0)
        return FALSE;
    *status = plan->status;
    plan->failing = plan->repeat != 0;
    return TRUE;
}

BOOL IsPredefinedKey(HKEY key)
{
    return ((ULONG_PTR)key & 0x80000000UL) != 0 && (ULONG_PTR)key <= 0x800000FFUL;
}

/* The lead-byte test of a chosen code page: DBCS pages by their table, UTF-8
 * (65001) by the bits of its sequences. */
UINT LengthOfCharacter(UINT page, const char *p)
{
    BYTE c = (BYTE)*p;
    if (page == CP_UTF8) {
        UINT length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        UINT i;
        for (i = 1; i < length; i++)
            if (((BYTE)p[i] & 0xC0) != 0x80)
                return i;
        return length;
    }
    if (IsDBCSLeadByteEx(page, c) && p[1] != '\0')
        return 2;
    return 1;
}

} // namespace

extern "C" {

void SeamSetClock(const SYSTEMTIME *now)
{
    Locked lock;
    clockSet = now != NULL;
    if (now != NULL)
        clockNow = *now;
}

void SeamFailAllocation(long nth)
{
    Locked lock;
    allocationCountdown = nth > 0 ? nth : 0;
}

void SeamFailRegistry(const char *op, LONG status, long nth, int repeat)
{
    Locked lock;
    int i;
    if (op == NULL) {
        memset(registryPlans, 0, sizeof registryPlans);
        return;
    }
    for (i = 0; i < OP_COUNT; i++) {
        if (strcmp(op, registryOpNames[i]) == 0) {
            registryPlans[i].countdown = nth > 0 ? nth : 0;
            registryPlans[i].status = status;
            registryPlans[i].repeat = repeat;
            registryPlans[i].failing = FALSE;
        }
    }
}

long SeamOpenKeyCount(void)
{
    return InterlockedCompareExchange(&openKeys, 0, 0);
}

void SeamSetCodePage(UINT page)
{
    Locked lock;
    codePage = page;
}

HLOCAL SeamLocalAlloc(UINT flags, SIZE_T bytes)
{
    {
        Locked lock;
        if (allocationCountdown > 0 && --allocationCountdown == 0)
            return NULL;
    }
    return LocalAlloc(flags, bytes);
}

void WINAPI SeamGetLocalTime(LPSYSTEMTIME st)
{
    {
        Locked lock;
        if (clockSet) {
            *st = clockNow;
            return;
        }
    }
    GetLocalTime(st);
}

LONG WINAPI SeamRegOpenKeyA(HKEY parent, LPCSTR path, PHKEY out)
{
    LONG status;
    if (PlannedFailure(OP_OPEN, &status))
        return status;
    status = RegOpenKeyA(parent, path, out);
    if (status == ERROR_SUCCESS && !IsPredefinedKey(*out))
        InterlockedIncrement(&openKeys);
    return status;
}

LONG WINAPI SeamRegCreateKeyA(HKEY parent, LPCSTR path, PHKEY out)
{
    LONG status;
    if (PlannedFailure(OP_CREATE, &status))
        return status;
    status = RegCreateKeyA(parent, path, out);
    if (status == ERROR_SUCCESS && !IsPredefinedKey(*out))
        InterlockedIncrement(&openKeys);
    return status;
}

LONG WINAPI SeamRegCloseKey(HKEY key)
{
    LONG status = RegCloseKey(key);
    if (status == ERROR_SUCCESS && !IsPredefinedKey(key))
        InterlockedDecrement(&openKeys);
    return status;
}

LONG WINAPI SeamRegDeleteKeyA(HKEY parent, LPCSTR path)
{
    LONG status;
    if (PlannedFailure(OP_DELETE_KEY, &status))
        return status;
    return PlatformDeleteKeyTree(parent, path);
}

LONG WINAPI SeamRegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type,
                                 LPBYTE data, LPDWORD size)
{
    LONG status;
    if (PlannedFailure(OP_QUERY_VALUE, &status))
        return status;
    return RegQueryValueExA(key, name, reserved, type, data, size);
}

LONG WINAPI SeamRegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type,
                               const BYTE *data, DWORD size)
{
    LONG status;
    if (PlannedFailure(OP_SET_VALUE, &status))
        return status;
    return RegSetValueExA(key, name, reserved, type, data, size);
}

LONG WINAPI SeamRegDeleteValueA(HKEY key, LPCSTR name)
{
    LONG status;
    if (PlannedFailure(OP_DELETE_VALUE, &status))
        return status;
    return RegDeleteValueA(key, name);
}

LONG WINAPI SeamRegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD size)
{
    LONG status;
    if (PlannedFailure(OP_ENUM_KEY, &status))
        return status;
    return RegEnumKeyA(key, index, name, size);
}

LONG WINAPI SeamRegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize,
                              LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize)
{
    LONG status;
    if (PlannedFailure(OP_ENUM_VALUE, &status))
        return status;
    return RegEnumValueA(key, index, name, nameSize, reserved, type, data, dataSize);
}

/* The start of the character before current, walking from start as the code
 * page reads the bytes. */
LPSTR WINAPI SeamCharPrevA(LPCSTR start, LPCSTR current)
{
    UINT page;
    const char *p = start, *previous = start;
    {
        Locked lock;
        page = codePage;
    }
    if (page == 0)
        return CharPrevA(start, current);
    while (p < current && *p != '\0') {
        previous = p;
        p += LengthOfCharacter(page, p);
    }
    return (LPSTR)previous;
}

BOOL WINAPI SeamIsDBCSLeadByte(BYTE c)
{
    UINT page;
    {
        Locked lock;
        page = codePage;
    }
    if (page == 0)
        return IsDBCSLeadByte(c);
    if (page == CP_UTF8)
        return FALSE;
    return IsDBCSLeadByteEx(page, c);
}

UINT WINAPI SeamGetACP(void)
{
    UINT page;
    {
        Locked lock;
        page = codePage;
    }
    return page != 0 ? page : GetACP();
}

} // extern "C"
