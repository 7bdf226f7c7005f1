/* kosched_names_push.h - the Windows type names as KoSched's KS_ types, for the
 * declarations of a KoSched header in a program that defined
 * KOSCHED_NO_WIN32_NAMES (see kosched_types.h). Each header includes this file
 * before its declarations and kosched_names_pop.h after them, which gives every
 * name back the meaning the program had given it, or none. No include guard:
 * it is included once for every header. */
#pragma push_macro("WINAPI")
#undef WINAPI
#define WINAPI KS_WINAPI
#pragma push_macro("CALLBACK")
#undef CALLBACK
#define CALLBACK KS_CALLBACK
#pragma push_macro("BYTE")
#undef BYTE
#define BYTE KS_BYTE
#pragma push_macro("WORD")
#undef WORD
#define WORD KS_WORD
#pragma push_macro("DWORD")
#undef DWORD
#define DWORD KS_DWORD
#pragma push_macro("LONG")
#undef LONG
#define LONG KS_LONG
#pragma push_macro("ULONG")
#undef ULONG
#define ULONG KS_ULONG
#pragma push_macro("BOOL")
#undef BOOL
#define BOOL KS_BOOL
#pragma push_macro("UINT")
#undef UINT
#define UINT KS_UINT
#pragma push_macro("CHAR")
#undef CHAR
#define CHAR KS_CHAR
#pragma push_macro("ULONG_PTR")
#undef ULONG_PTR
#define ULONG_PTR KS_ULONG_PTR
#pragma push_macro("LONG_PTR")
#undef LONG_PTR
#define LONG_PTR KS_LONG_PTR
#pragma push_macro("SIZE_T")
#undef SIZE_T
#define SIZE_T KS_SIZE_T
#pragma push_macro("WPARAM")
#undef WPARAM
#define WPARAM KS_WPARAM
#pragma push_macro("LPARAM")
#undef LPARAM
#define LPARAM KS_LPARAM
#pragma push_macro("LRESULT")
#undef LRESULT
#define LRESULT KS_LRESULT
#pragma push_macro("LPVOID")
#undef LPVOID
#define LPVOID KS_LPVOID
#pragma push_macro("LPCVOID")
#undef LPCVOID
#define LPCVOID KS_LPCVOID
#pragma push_macro("HLOCAL")
#undef HLOCAL
#define HLOCAL KS_HLOCAL
#pragma push_macro("LPSTR")
#undef LPSTR
#define LPSTR KS_LPSTR
#pragma push_macro("LPCSTR")
#undef LPCSTR
#define LPCSTR KS_LPCSTR
#pragma push_macro("LPBYTE")
#undef LPBYTE
#define LPBYTE KS_LPBYTE
#pragma push_macro("LPCBYTE")
#undef LPCBYTE
#define LPCBYTE KS_LPCBYTE
#pragma push_macro("LPDWORD")
#undef LPDWORD
#define LPDWORD KS_LPDWORD
#pragma push_macro("PLONG")
#undef PLONG
#define PLONG KS_PLONG
#pragma push_macro("HKEY")
#undef HKEY
#define HKEY KS_HKEY
#pragma push_macro("PHKEY")
#undef PHKEY
#define PHKEY KS_PHKEY
#pragma push_macro("HWND")
#undef HWND
#define HWND KS_HWND
#pragma push_macro("SYSTEMTIME")
#undef SYSTEMTIME
#define SYSTEMTIME KS_SYSTEMTIME
#pragma push_macro("LPSYSTEMTIME")
#undef LPSYSTEMTIME
#define LPSYSTEMTIME KS_LPSYSTEMTIME
#pragma push_macro("FILETIME")
#undef FILETIME
#define FILETIME KS_FILETIME
#pragma push_macro("LPFILETIME")
#undef LPFILETIME
#define LPFILETIME KS_LPFILETIME
