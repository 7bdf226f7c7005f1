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
volatile LONG planned = 0; /* something was planned since SeamTakeUse */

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
    "RegOpenKeyA",    "RegCreateKeyA",   "RegDeleteKeyA", "RegQueryValueExA",
    "RegSetValueExA", "RegDeleteValueA", "RegEnumKeyA",   "RegEnumValueA",
};

struct RegistryPlan {
    long countdown; /* 0: nothing planned; 1: the next call fails */
    LONG status;
    int repeat;   /* after the planned call, every later one fails too */
    BOOL failing; /* the planned call came and repeat holds */
};

RegistryPlan registryPlans[OP_COUNT];
BOOL counting = FALSE;
long registryCalls[OP_COUNT];

/* TRUE and *status when this call of op is to fail. */
BOOL PlannedFailure(RegistryOp op, LONG *status)
{
    Locked lock;
    RegistryPlan *plan = &registryPlans[op];
    if (counting)
        registryCalls[op]++;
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

/* Whether c begins a double-byte character in a chosen code page (none in
 * UTF-8, whose sequences are told by their bits). */
BOOL IsLeadByteOf(UINT page, BYTE c)
{
    return page != CP_UTF8 && IsDBCSLeadByteEx(page, c);
}

UINT ChosenCodePage(void)
{
    Locked lock;
    return codePage;
}

} // namespace

extern "C" {

LONG SeamTakeUse(void)
{
    return InterlockedExchange(&planned, 0);
}

void SeamSetClock(const SYSTEMTIME *now)
{
    Locked lock;
    if (now != NULL)
        InterlockedExchange(&planned, 1);
    clockSet = now != NULL;
    if (now != NULL)
        clockNow = *now;
}

void SeamFailAllocation(long nth)
{
    Locked lock;
    if (nth > 0)
        InterlockedExchange(&planned, 1);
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
    InterlockedExchange(&planned, 1);
    for (i = 0; i < OP_COUNT; i++) {
        if (strcmp(op, registryOpNames[i]) == 0) {
            registryPlans[i].countdown = nth > 0 ? nth : 0;
            registryPlans[i].status = status;
            registryPlans[i].repeat = repeat;
            registryPlans[i].failing = FALSE;
        }
    }
}

void SeamCountRegistry(int on)
{
    Locked lock;
    if (on)
        InterlockedExchange(&planned, 1);
    counting = on != 0;
    memset(registryCalls, 0, sizeof registryCalls);
}

long SeamRegistryCalls(const char *op)
{
    Locked lock;
    int i;
    for (i = 0; i < OP_COUNT; i++)
        if (op != NULL && strcmp(op, registryOpNames[i]) == 0)
            return registryCalls[i];
    return 0;
}

int SeamFailurePending(void)
{
    Locked lock;
    int i;
    if (allocationCountdown > 0)
        return 1;
    for (i = 0; i < OP_COUNT; i++)
        if (registryPlans[i].countdown > 0)
            return 1;
    return 0;
}

long SeamOpenKeyCount(void)
{
    return InterlockedCompareExchange(&openKeys, 0, 0);
}

void SeamSetCodePage(UINT page)
{
    Locked lock;
    if (page != 0)
        InterlockedExchange(&planned, 1);
    codePage = page;
}

HLOCAL WINAPI SeamLocalAlloc(UINT flags, SIZE_T bytes)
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

LONG WINAPI SeamRegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size)
{
    LONG status;
    if (PlannedFailure(OP_QUERY_VALUE, &status))
        return status;
    return RegQueryValueExA(key, name, reserved, type, data, size);
}

LONG WINAPI SeamRegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE *data, DWORD size)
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

LONG WINAPI SeamRegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPDWORD type,
                              LPBYTE data, LPDWORD dataSize)
{
    LONG status;
    if (PlannedFailure(OP_ENUM_VALUE, &status))
        return status;
    return RegEnumValueA(key, index, name, nameSize, reserved, type, data, dataSize);
}

/* The start of the character before current, as the chosen code page reads the
 * bytes. In a double-byte code page lead and trail bytes can only be told apart
 * from the start; in UTF-8 the step goes back over the continuation bytes of a
 * whole sequence, and one byte where the sequence is broken. */
LPSTR WINAPI SeamCharPrevA(LPCSTR start, LPCSTR current)
{
    UINT page = ChosenCodePage();
    if (page == 0)
        return CharPrevA(start, current);
    if (current <= start)
        return (LPSTR)start;
    const BYTE *first = (const BYTE *)start, *here = (const BYTE *)current;
    if (page == CP_UTF8) {
        const BYTE *p = here - 1;
        int continuation = 0;
        while (p > first && continuation < 3 && (*p & 0xC0) == 0x80) {
            p--;
            continuation++;
        }
        int length = *p < 0x80                    ? 1
                     : (*p >= 0xC2 && *p <= 0xDF) ? 2
                     : (*p >= 0xE0 && *p <= 0xEF) ? 3
                     : (*p >= 0xF0 && *p <= 0xF4) ? 4
                                                  : 0;
        return (LPSTR)(length == continuation + 1 ? p : here - 1);
    }
    const BYTE *p = first;
    for (;;) {
        const BYTE *next = p + (IsLeadByteOf(page, *p) && p[1] != 0 ? 2 : 1);
        if (*p == 0 || next >= here)
            return (LPSTR)p;
        p = next;
    }
}

/* Case-insensitive comparison as lstrcmpiA makes it when the chosen code page
 * is the ANSI one: both strings read in that code page, compared by the user's
 * locale. */
int WINAPI SeamlstrcmpiA(LPCSTR a, LPCSTR b)
{
    UINT page = ChosenCodePage();
    if (page == 0 || a == NULL || b == NULL)
        return lstrcmpiA(a, b);
    WCHAR wideA[2 * MAX_PATH], wideB[2 * MAX_PATH];
    if (MultiByteToWideChar(page, 0, a, -1, wideA, 2 * MAX_PATH) == 0 ||
        MultiByteToWideChar(page, 0, b, -1, wideB, 2 * MAX_PATH) == 0)
        return lstrcmpiA(a, b);
    int order = CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, wideA, -1, wideB, -1);
    return order == 0 ? lstrcmpiA(a, b) : order - CSTR_EQUAL;
}

BOOL WINAPI SeamIsDBCSLeadByte(BYTE c)
{
    UINT page = ChosenCodePage();
    return page == 0 ? IsDBCSLeadByte(c) : IsLeadByteOf(page, c);
}

UINT WINAPI SeamGetACP(void)
{
    UINT page = ChosenCodePage();
    return page != 0 ? page : GetACP();
}

} // extern "C"
