/* store.h - the registry tree below the settings root: key paths, the
 * operations that open, create and delete application, event and menu item keys,
 * and the value codec that moves record fields to and from values. */
#ifndef KOSCHED_STORE_H
#define KOSCHED_STORE_H

#include "../frame/frame.h"

/* "Software\Kovane\Kovane Shared Components\Tessary\Settings\", below
 * HKEY_LOCAL_MACHINE. */
extern const char SettingsRoot[];

/* Path forming into a MAX_PATH buffer: ERROR_FILENAME_EXCED_RANGE when the path
 * would be longer than MAX_PATH - 1 characters (nothing is written then). */
LONG FormAppPath(LPSTR path, LPCSTR appName); /* SettingsRoot + app */
LONG FormEventSubpath(LPSTR path, LPCSTR eventName); /* Events\event */
LONG FormMenuGroupSubpath(LPSTR path, LPCSTR appName); /* Menus\app */
LONG FormMenuItemSubpath(LPSTR path, LPCSTR appName, LPCSTR menuName); /* Menus\app\menu */

/* Key operations: *out is NULL first and, on success, an open key recorded in the
 * frame, which the caller closes with FrameCloseKey. Each returns a Win32 status;
 * an unregistered application gives the status of opening its key. */
LONG OpenAppKey(Frame *frame, LPCSTR appName, HKEY *out);
/* Opens the application key, or creates it (and the root) and stamps "Version".
 * *created tells whether this call made it. */
LONG CreateAppKey(Frame *frame, LPCSTR appName, HKEY *out, BOOL *created);
LONG OpenEventKey(Frame *frame, LPCSTR appName, LPCSTR eventName, HKEY *out);
LONG CreateEventKey(Frame *frame, LPCSTR appName, LPCSTR eventName, HKEY *out);
LONG DeleteEventKey(Frame *frame, LPCSTR appName, LPCSTR eventName);
LONG OpenMenuKey(Frame *frame, LPCSTR appName, LPCSTR menuName, HKEY *out);
LONG CreateMenuKey(Frame *frame, LPCSTR appName, LPCSTR menuName, HKEY *out);
LONG DeleteMenuKey(Frame *frame, LPCSTR appName, LPCSTR menuName);

/* Value codec.
 * ReadRegValue, REG_DWORD: field is a DWORD*; the stored bytes (at most 4) land in
 *   it; on failure (2 absent, ERROR_MORE_DATA longer than 4) it keeps its content.
 * ReadRegValue, REG_SZ: field is an LPSTR*; on success it receives a new block
 *   holding the stored bytes, always zero-terminated (a value stored without its
 *   zero, or with another type, gains one); on failure it is untouched; 8 when the
 *   block cannot be allocated.
 * WriteRegValue: data is the string, or the address of the DWORD; NULL, or an
 *   empty string, deletes the value and returns 0.
 * ReleaseField: exchanges the string field with NULL atomically and frees what it
 *   held. */
LONG ReadRegValue(Frame *frame, HKEY key, LPCSTR name, DWORD type, void *field);
LONG WriteRegValue(HKEY key, LPCSTR name, DWORD type, const void *data);
void ReleaseField(DWORD type, LPSTR *field);

#endif /* KOSCHED_STORE_H */
