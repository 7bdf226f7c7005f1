/* platform.h (POSIX) - the Windows services the core calls by name, as the POSIX
 * platform layer provides them. The build puts this folder on the include path
 * of the core; the Windows build puts src/platform/win32 there instead. */
#ifndef KOSCHED_PLATFORM_H
#define KOSCHED_PLATFORM_H

#include "kosched_types.h"
#include "kosched_registry.h"
#include "kosched_window.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Local memory: LMEM_ZEROINIT clears the block. LocalFree returns NULL. */
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL block);

/* Atomic exchange of a pointer-sized slot; returns the previous value. */
void *InterlockedExchangePointer(void *volatile *target, void *value);

/* ANSI strings in the current ANSI code page. lstrlenA returns 0 for unreadable
 * memory and lstrcpynA / lstrcatA return NULL, catching the fault themselves;
 * the others let a fault through to the barrier. */
int lstrlenA(LPCSTR s);
int lstrcmpiA(LPCSTR a, LPCSTR b);
LPSTR lstrcpynA(LPSTR dst, LPCSTR src, int max);
LPSTR lstrcatA(LPSTR dst, LPCSTR src);
LPSTR CharPrevA(LPCSTR start, LPCSTR current);
int wsprintfA(LPSTR buffer, LPCSTR format, ...);
BOOL IsDBCSLeadByte(BYTE c);
UINT GetACP(void);

/* Time, in local time. */
void GetLocalTime(LPSYSTEMTIME st);
BOOL SystemTimeToFileTime(const SYSTEMTIME *st, LPFILETIME ft);
BOOL FileTimeToSystemTime(const FILETIME *ft, LPSYSTEMTIME st);
LONG CompareFileTime(const FILETIME *a, const FILETIME *b);

/* The bytes of a buffer of its own that a string read offers with its first
 * query: the store answers a query from memory, so one query that brings the
 * bytes of a short value with its size costs half of two. */
#define PLATFORM_STRING_READ_AHEAD 256

/* Window messaging: a host window is a socket (see kosched_window.h). */
HWND FindWindowA(LPCSTR className, LPCSTR windowName);
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

#ifdef __cplusplus
}
#endif

#include "../platform_common.h"

#endif /* KOSCHED_PLATFORM_H */
