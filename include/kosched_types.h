/* kosched_types.h - the Windows-style base types of KoSched's POSIX platform layer.
 *
 * On Linux the library and the programs built with it speak the same types as
 * the Windows build: fixed-width numbers, ANSI string pointers, opaque key and
 * window handles, SYSTEMTIME and FILETIME, and the status codes the library
 * returns. Widths follow Windows (LONG and DWORD are 32 bits); pointer-sized
 * types follow the machine. */
#ifndef KOSCHED_TYPES_H
#define KOSCHED_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KOSCHED_API __attribute__((visibility("default")))
#else
#define KOSCHED_API
#endif

/* The calling-convention markers have no meaning on 64-bit Linux. */
#ifndef WINAPI
#define WINAPI
#endif
#ifndef CALLBACK
#define CALLBACK
#endif

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t BOOL;
typedef uint32_t UINT;
typedef char CHAR;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef void *HLOCAL;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef BYTE *LPBYTE;
typedef const BYTE *LPCBYTE;
typedef DWORD *LPDWORD;
typedef LONG *PLONG;

typedef struct KsKey *HKEY;
typedef HKEY *PHKEY;
typedef struct KsWindow *HWND;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define MAX_PATH 260

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *LPSYSTEMTIME;

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *LPFILETIME;

/* Status codes (Win32 values). */
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_KEY_DELETED 1018L
#define ERROR_BADDB 1009L
#define ERROR_REGISTRY_CORRUPT 1015L
#define ERROR_REGISTRY_IO_FAILED 1016L

/* Exception codes that the fault barrier turns faults into. */
#define EXCEPTION_ACCESS_VIOLATION 0xC0000005UL
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001DUL
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094UL
#define EXCEPTION_INT_OVERFLOW 0xC0000095UL
/* A C++ exception that escaped a caller's callback. */
#define KOSCHED_EXCEPTION_CPP 0xE06D7363UL

/* Registry value types. */
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

/* Local memory. */
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

/* Window messages. */
#define WM_USER 0x0400

/* The ANSI code page that the library's strings are in: 65001 (UTF-8), 932
 * (Shift_JIS) or 1252. It follows the character set of the environment's
 * locale (LC_ALL, LC_CTYPE, LANG; for a locale that is not installed, the
 * character set its name gives) and is fixed for the process at its first use,
 * as Windows fixes its ANSI code page at start. Tools that turn text into or
 * out of the store's strings ask for it here. (A UINT, declared by its width
 * so that the declaration needs none of the Windows names.) */
KOSCHED_API uint32_t KsAnsiCodePage(void);

#ifdef __cplusplus
}
#endif

#endif /* KOSCHED_TYPES_H */
