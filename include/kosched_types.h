/* kosched_types.h - the Windows-style base types of KoSched's POSIX platform layer.
 *
 * On Linux the library and the programs built with it speak the same types as
 * the Windows build: fixed-width numbers, ANSI string pointers, opaque key and
 * window handles, SYSTEMTIME and FILETIME, and the status codes the library
 * returns. Widths follow Windows (LONG and DWORD are 32 bits); pointer-sized
 * types follow the machine.
 *
 * Every type and constant exists under KoSched's own name, KS_ before the
 * Windows name (KS_DWORD, KS_BOOL, KS_ERROR_MORE_DATA, KS_HKEY_LOCAL_MACHINE),
 * and, unless the program defines KOSCHED_NO_WIN32_NAMES before including a
 * KoSched header, under the Windows name as well. A program that gets BOOL,
 * BYTE or another of these names from elsewhere (<X11/Xmd.h> defines BOOL as an
 * unsigned char) defines KOSCHED_NO_WIN32_NAMES and uses the KS_ names: the
 * headers then declare their functions with the KS_ types and leave the
 * program's own meaning of every Windows name alone. */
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
#define KS_WINAPI
#define KS_CALLBACK

typedef uint8_t KS_BYTE;
typedef uint16_t KS_WORD;
typedef uint32_t KS_DWORD;
typedef int32_t KS_LONG;
typedef uint32_t KS_ULONG;
typedef int32_t KS_BOOL;
typedef uint32_t KS_UINT;
typedef char KS_CHAR;
typedef uintptr_t KS_ULONG_PTR;
typedef intptr_t KS_LONG_PTR;
typedef size_t KS_SIZE_T;
typedef uintptr_t KS_WPARAM;
typedef intptr_t KS_LPARAM;
typedef intptr_t KS_LRESULT;
typedef void *KS_LPVOID;
typedef const void *KS_LPCVOID;
typedef void *KS_HLOCAL;
typedef char *KS_LPSTR;
typedef const char *KS_LPCSTR;
typedef KS_BYTE *KS_LPBYTE;
typedef const KS_BYTE *KS_LPCBYTE;
typedef KS_DWORD *KS_LPDWORD;
typedef KS_LONG *KS_PLONG;

typedef struct KsKey *KS_HKEY;
typedef KS_HKEY *KS_PHKEY;
typedef struct KsWindow *KS_HWND;

typedef struct KsSystemTime {
    KS_WORD wYear;
    KS_WORD wMonth;
    KS_WORD wDayOfWeek;
    KS_WORD wDay;
    KS_WORD wHour;
    KS_WORD wMinute;
    KS_WORD wSecond;
    KS_WORD wMilliseconds;
} KS_SYSTEMTIME, *KS_LPSYSTEMTIME;

typedef struct KsFileTime {
    KS_DWORD dwLowDateTime;
    KS_DWORD dwHighDateTime;
} KS_FILETIME, *KS_LPFILETIME;

#define KS_TRUE 1
#define KS_FALSE 0
#define KS_MAX_PATH 260

/* Status codes (Win32 values). */
#define KS_ERROR_SUCCESS 0L
#define KS_ERROR_FILE_NOT_FOUND 2L
#define KS_ERROR_ACCESS_DENIED 5L
#define KS_ERROR_INVALID_HANDLE 6L
#define KS_ERROR_NOT_ENOUGH_MEMORY 8L
#define KS_ERROR_OUTOFMEMORY 14L
#define KS_ERROR_WRITE_FAULT 29L
#define KS_ERROR_READ_FAULT 30L
#define KS_ERROR_INVALID_PARAMETER 87L
#define KS_ERROR_CALL_NOT_IMPLEMENTED 120L
#define KS_ERROR_BAD_PATHNAME 161L
#define KS_ERROR_FILENAME_EXCED_RANGE 206L
#define KS_ERROR_MORE_DATA 234L
#define KS_ERROR_NO_MORE_ITEMS 259L
#define KS_ERROR_KEY_DELETED 1018L
#define KS_ERROR_BADDB 1009L
#define KS_ERROR_REGISTRY_CORRUPT 1015L
#define KS_ERROR_REGISTRY_IO_FAILED 1016L

/* Exception codes that the fault barrier turns faults into. */
#define KS_EXCEPTION_ACCESS_VIOLATION 0xC0000005UL
#define KS_EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001DUL
#define KS_EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094UL
#define KS_EXCEPTION_INT_OVERFLOW 0xC0000095UL
/* A C++ exception that escaped a caller's callback. */
#define KOSCHED_EXCEPTION_CPP 0xE06D7363UL

/* Registry value types. */
#define KS_REG_NONE 0
#define KS_REG_SZ 1
#define KS_REG_EXPAND_SZ 2
#define KS_REG_BINARY 3
#define KS_REG_DWORD 4
#define KS_REG_MULTI_SZ 7
#define KS_REG_QWORD 11

/* Local memory. */
#define KS_LMEM_FIXED 0x0000
#define KS_LMEM_ZEROINIT 0x0040
#define KS_LPTR (KS_LMEM_FIXED | KS_LMEM_ZEROINIT)

/* Window messages. */
#define KS_WM_USER 0x0400

#ifndef KOSCHED_NO_WIN32_NAMES

#ifndef WINAPI
#define WINAPI
#endif
#ifndef CALLBACK
#define CALLBACK
#endif

typedef KS_BYTE BYTE;
typedef KS_WORD WORD;
typedef KS_DWORD DWORD;
typedef KS_LONG LONG;
typedef KS_ULONG ULONG;
typedef KS_BOOL BOOL;
typedef KS_UINT UINT;
typedef KS_CHAR CHAR;
typedef KS_ULONG_PTR ULONG_PTR;
typedef KS_LONG_PTR LONG_PTR;
typedef KS_SIZE_T SIZE_T;
typedef KS_WPARAM WPARAM;
typedef KS_LPARAM LPARAM;
typedef KS_LRESULT LRESULT;
typedef KS_LPVOID LPVOID;
typedef KS_LPCVOID LPCVOID;
typedef KS_HLOCAL HLOCAL;
typedef KS_LPSTR LPSTR;
typedef KS_LPCSTR LPCSTR;
typedef KS_LPBYTE LPBYTE;
typedef KS_LPCBYTE LPCBYTE;
typedef KS_LPDWORD LPDWORD;
typedef KS_PLONG PLONG;
typedef KS_HKEY HKEY;
typedef KS_PHKEY PHKEY;
typedef KS_HWND HWND;
typedef KS_SYSTEMTIME SYSTEMTIME, *LPSYSTEMTIME;
typedef KS_FILETIME FILETIME, *LPFILETIME;

#ifndef TRUE
#define TRUE KS_TRUE
#endif
#ifndef FALSE
#define FALSE KS_FALSE
#endif
#define MAX_PATH KS_MAX_PATH

#define ERROR_SUCCESS KS_ERROR_SUCCESS
#define ERROR_FILE_NOT_FOUND KS_ERROR_FILE_NOT_FOUND
#define ERROR_ACCESS_DENIED KS_ERROR_ACCESS_DENIED
#define ERROR_INVALID_HANDLE KS_ERROR_INVALID_HANDLE
#define ERROR_NOT_ENOUGH_MEMORY KS_ERROR_NOT_ENOUGH_MEMORY
#define ERROR_OUTOFMEMORY KS_ERROR_OUTOFMEMORY
#define ERROR_WRITE_FAULT KS_ERROR_WRITE_FAULT
#define ERROR_READ_FAULT KS_ERROR_READ_FAULT
#define ERROR_INVALID_PARAMETER KS_ERROR_INVALID_PARAMETER
#define ERROR_CALL_NOT_IMPLEMENTED KS_ERROR_CALL_NOT_IMPLEMENTED
#define ERROR_BAD_PATHNAME KS_ERROR_BAD_PATHNAME
#define ERROR_FILENAME_EXCED_RANGE KS_ERROR_FILENAME_EXCED_RANGE
#define ERROR_MORE_DATA KS_ERROR_MORE_DATA
#define ERROR_NO_MORE_ITEMS KS_ERROR_NO_MORE_ITEMS
#define ERROR_KEY_DELETED KS_ERROR_KEY_DELETED
#define ERROR_BADDB KS_ERROR_BADDB
#define ERROR_REGISTRY_CORRUPT KS_ERROR_REGISTRY_CORRUPT
#define ERROR_REGISTRY_IO_FAILED KS_ERROR_REGISTRY_IO_FAILED

#define EXCEPTION_ACCESS_VIOLATION KS_EXCEPTION_ACCESS_VIOLATION
#define EXCEPTION_ILLEGAL_INSTRUCTION KS_EXCEPTION_ILLEGAL_INSTRUCTION
#define EXCEPTION_INT_DIVIDE_BY_ZERO KS_EXCEPTION_INT_DIVIDE_BY_ZERO
#define EXCEPTION_INT_OVERFLOW KS_EXCEPTION_INT_OVERFLOW

#define REG_NONE KS_REG_NONE
#define REG_SZ KS_REG_SZ
#define REG_EXPAND_SZ KS_REG_EXPAND_SZ
#define REG_BINARY KS_REG_BINARY
#define REG_DWORD KS_REG_DWORD
#define REG_MULTI_SZ KS_REG_MULTI_SZ
#define REG_QWORD KS_REG_QWORD

#define LMEM_FIXED KS_LMEM_FIXED
#define LMEM_ZEROINIT KS_LMEM_ZEROINIT
#define LPTR KS_LPTR

#define WM_USER KS_WM_USER

#endif /* KOSCHED_NO_WIN32_NAMES */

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
