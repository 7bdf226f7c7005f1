/* platform.h (Windows) - the services the core calls by name, here the real ones
 * of KERNEL32, ADVAPI32 and USER32. The build puts this folder on the include
 * path of the core for the 32-bit DLL and for its test build.
 *
 * One call differs in behaviour: the NT registry refuses to delete a key that
 * has subkeys (status 5), while the core relies on RegDeleteKeyA taking the key
 * with everything below it. The layer's own PlatformDeleteKeyTree does that,
 * bottom up, with the same registry calls.
 *
 * The test build (KOSCHED_TEST_SEAMS) routes the clock, allocation, registry and
 * code-page calls through the wrappers of seams.cpp; the shipped DLL has none.
 * The layer's own files define KOSCHED_PLATFORM_INTERNAL: they call the real
 * services. */
#ifndef KOSCHED_PLATFORM_H
#define KOSCHED_PLATFORM_H

#include <windows.h>

#include "../platform_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A string read asks the registry for the value's size first (no buffer),
 * allocates a block of it and reads into that: no buffer of its own is offered
 * with the first query. */
#define PLATFORM_STRING_READ_AHEAD 0

/* Deletes parent\path with every key below it. The status of the deletion of
 * the key itself is returned (2 when it does not exist); keys below it that
 * cannot be removed make it fail with their status. */
LONG PlatformDeleteKeyTree(HKEY parent, LPCSTR path);

#ifdef KOSCHED_TEST_SEAMS
/* Non-zero when a clock, allocation failure, registry failure or code page was
 * planned since the last call; clears the mark. The test support uses it to tell
 * which tests need the test build. */
LONG SeamTakeUse(void);
HLOCAL WINAPI SeamLocalAlloc(UINT flags, SIZE_T bytes);
void WINAPI SeamGetLocalTime(LPSYSTEMTIME st);
LONG WINAPI SeamRegOpenKeyA(HKEY parent, LPCSTR path, PHKEY out);
LONG WINAPI SeamRegCreateKeyA(HKEY parent, LPCSTR path, PHKEY out);
LONG WINAPI SeamRegCloseKey(HKEY key);
LONG WINAPI SeamRegDeleteKeyA(HKEY parent, LPCSTR path);
LONG WINAPI SeamRegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
LONG WINAPI SeamRegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE *data, DWORD size);
LONG WINAPI SeamRegDeleteValueA(HKEY key, LPCSTR name);
LONG WINAPI SeamRegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD size);
LONG WINAPI SeamRegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPDWORD type,
                              LPBYTE data, LPDWORD dataSize);
LPSTR WINAPI SeamCharPrevA(LPCSTR start, LPCSTR current);
int WINAPI SeamlstrcmpiA(LPCSTR a, LPCSTR b);
BOOL WINAPI SeamIsDBCSLeadByte(BYTE c);
UINT WINAPI SeamGetACP(void);
#endif

#ifdef __cplusplus
}
#endif

#if defined(KOSCHED_TEST_SEAMS) && !defined(KOSCHED_PLATFORM_INTERNAL)
#define LocalAlloc SeamLocalAlloc
#define GetLocalTime SeamGetLocalTime
#define RegOpenKeyA SeamRegOpenKeyA
#define RegCreateKeyA SeamRegCreateKeyA
#define RegCloseKey SeamRegCloseKey
#define RegDeleteKeyA SeamRegDeleteKeyA
#define RegQueryValueExA SeamRegQueryValueExA
#define RegSetValueExA SeamRegSetValueExA
#define RegDeleteValueA SeamRegDeleteValueA
#define RegEnumKeyA SeamRegEnumKeyA
#define RegEnumValueA SeamRegEnumValueA
#define CharPrevA SeamCharPrevA
#define lstrcmpiA SeamlstrcmpiA
#define IsDBCSLeadByte SeamIsDBCSLeadByte
#define GetACP SeamGetACP
#elif !defined(KOSCHED_PLATFORM_INTERNAL)
#define RegDeleteKeyA PlatformDeleteKeyTree
#endif

#endif /* KOSCHED_PLATFORM_H */
