// dll_seams.cpp - the seams of the behaviour tests' run against KoSched.dll
// itself. The shipped DLL has no seams: a test that plans a clock, a failure or a
// code page runs against the test build only (tests/api/CMakeLists.txt lists
// those), and planning one here fails the test. Resetting is allowed,
// SeamOpenKeyCount counts the keys KoSched.dll holds open, and SeamCountRegistry
// counts its calls of the registry functions: its imports of ADVAPI32 are
// pointed at counting wrappers when the program starts; the DLL's file is not
// changed.
#include "support/support.h"

#include <cstring>

namespace {

typedef LONG(WINAPI *OpenOrCreate)(HKEY, LPCSTR, PHKEY);
typedef LONG(WINAPI *Close)(HKEY);
typedef LONG(WINAPI *Query)(HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
typedef LONG(WINAPI *EnumKey)(HKEY, DWORD, LPSTR, DWORD);

OpenOrCreate realOpen, realCreate;
Close realClose;
Query realQuery;
EnumKey realEnumKey;
volatile LONG openKeys = 0;
// The calls counted while counting is on.
volatile LONG countCalls = 0;
volatile LONG opens = 0, creates = 0, queries = 0, enumKeys = 0;

void Count(volatile LONG *calls)
{
    if (InterlockedCompareExchange(&countCalls, 0, 0) != 0)
        InterlockedIncrement(calls);
}

bool IsPredefinedKey(HKEY key)
{
    return (reinterpret_cast<ULONG_PTR>(key) & 0x80000000UL) != 0 && reinterpret_cast<ULONG_PTR>(key) <= 0x800000FFUL;
}

LONG WINAPI CountingOpen(HKEY parent, LPCSTR path, PHKEY out)
{
    Count(&opens);
    LONG status = realOpen(parent, path, out);
    if (status == ERROR_SUCCESS && !IsPredefinedKey(*out))
        InterlockedIncrement(&openKeys);
    return status;
}

LONG WINAPI CountingQuery(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size)
{
    Count(&queries);
    return realQuery(key, name, reserved, type, data, size);
}

LONG WINAPI CountingEnumKey(HKEY key, DWORD index, LPSTR name, DWORD size)
{
    Count(&enumKeys);
    return realEnumKey(key, index, name, size);
}

LONG WINAPI CountingCreate(HKEY parent, LPCSTR path, PHKEY out)
{
    Count(&creates);
    LONG status = realCreate(parent, path, out);
    if (status == ERROR_SUCCESS && !IsPredefinedKey(*out))
        InterlockedIncrement(&openKeys);
    return status;
}

LONG WINAPI CountingClose(HKEY key)
{
    LONG status = realClose(key);
    if (status == ERROR_SUCCESS && !IsPredefinedKey(key))
        InterlockedDecrement(&openKeys);
    return status;
}

// Points module's import of dll!name at replacement; the previous target goes to
// *original. False when the module does not import it.
bool RedirectImport(HMODULE module, const char *dll, const char *name, void *replacement, void **original)
{
    BYTE *base = reinterpret_cast<BYTE *>(module);
    IMAGE_DOS_HEADER *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    IMAGE_NT_HEADERS *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    IMAGE_DATA_DIRECTORY imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0)
        return false;
    for (IMAGE_IMPORT_DESCRIPTOR *d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
         d->Name != 0; d++) {
        if (lstrcmpiA(reinterpret_cast<char *>(base + d->Name), dll) != 0)
            continue;
        IMAGE_THUNK_DATA *names = reinterpret_cast<IMAGE_THUNK_DATA *>(base + d->OriginalFirstThunk);
        IMAGE_THUNK_DATA *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; names++, slots++) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            IMAGE_IMPORT_BY_NAME *byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            if (strcmp(reinterpret_cast<char *>(byName->Name), name) != 0)
                continue;
            DWORD protection;
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection);
            *original = reinterpret_cast<void *>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
            return true;
        }
    }
    return false;
}

bool CountKeysOfTheDll()
{
    HMODULE dll = GetModuleHandleA("KoSched.dll");
    return dll != NULL &&
           RedirectImport(dll, "ADVAPI32.dll", "RegOpenKeyA", reinterpret_cast<void *>(CountingOpen),
                          reinterpret_cast<void **>(&realOpen)) &&
           RedirectImport(dll, "ADVAPI32.dll", "RegCreateKeyA", reinterpret_cast<void *>(CountingCreate),
                          reinterpret_cast<void **>(&realCreate)) &&
           RedirectImport(dll, "ADVAPI32.dll", "RegCloseKey", reinterpret_cast<void *>(CountingClose),
                          reinterpret_cast<void **>(&realClose)) &&
           RedirectImport(dll, "ADVAPI32.dll", "RegQueryValueExA", reinterpret_cast<void *>(CountingQuery),
                          reinterpret_cast<void **>(&realQuery)) &&
           RedirectImport(dll, "ADVAPI32.dll", "RegEnumKeyA", reinterpret_cast<void *>(CountingEnumKey),
                          reinterpret_cast<void **>(&realEnumKey));
}

const bool counting = CountKeysOfTheDll();

void NeedsTheTestBuild(const char *seam)
{
    ADD_FAILURE() << seam << ": KoSched.dll has no seams; this test belongs to the test build's run";
}

} // namespace

extern "C" {

void SeamSetClock(const SYSTEMTIME *now)
{
    if (now != NULL)
        NeedsTheTestBuild("SeamSetClock");
}

void SeamFailAllocation(long nth)
{
    if (nth > 0)
        NeedsTheTestBuild("SeamFailAllocation");
}

void SeamFailRegistry(const char *op, LONG, long, int)
{
    if (op != NULL)
        NeedsTheTestBuild("SeamFailRegistry");
}

int SeamFailurePending(void)
{
    return 0;
}

long SeamOpenKeyCount(void)
{
    if (!counting)
        ADD_FAILURE() << "the keys of KoSched.dll cannot be counted";
    return InterlockedCompareExchange(&openKeys, 0, 0);
}

void SeamCountRegistry(int on)
{
    if (!counting)
        ADD_FAILURE() << "the registry calls of KoSched.dll cannot be counted";
    InterlockedExchange(&countCalls, 0);
    InterlockedExchange(&opens, 0);
    InterlockedExchange(&creates, 0);
    InterlockedExchange(&queries, 0);
    InterlockedExchange(&enumKeys, 0);
    InterlockedExchange(&countCalls, on != 0);
}

long SeamRegistryCalls(const char *op)
{
    volatile LONG *calls = op == nullptr                         ? nullptr
                           : strcmp(op, "RegOpenKeyA") == 0      ? &opens
                           : strcmp(op, "RegCreateKeyA") == 0    ? &creates
                           : strcmp(op, "RegQueryValueExA") == 0 ? &queries
                           : strcmp(op, "RegEnumKeyA") == 0      ? &enumKeys
                                                                 : nullptr;
    if (calls == nullptr) {
        ADD_FAILURE() << (op != nullptr ? op : "NULL") << ": not counted on KoSched.dll";
        return 0;
    }
    return InterlockedCompareExchange(calls, 0, 0);
}

void SeamSetCodePage(UINT page)
{
    if (page != 0)
        NeedsTheTestBuild("SeamSetCodePage");
}

} // extern "C"
