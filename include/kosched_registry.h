/* kosched_registry.h - the registry store of KoSched's POSIX platform layer.
 *
 * libkosched.so keeps the registry tree in an SQLite database and exports these
 * functions under their Windows names, with their Windows semantics, so that a
 * host agent or tool written in C can read and write the same store. The only
 * root key is HKEY_LOCAL_MACHINE; any other root gives ERROR_INVALID_HANDLE.
 *
 * Store location: the file named by KOSCHED_REGISTRY; if unset,
 * $XDG_STATE_HOME/kosched/registry.db, else $HOME/.local/state/kosched/registry.db.
 *
 * Rules shared by every call:
 *  - key and value names are case-insensitive and case-preserving;
 *  - in a path, a trailing backslash is ignored, empty components are skipped,
 *    a leading backslash gives ERROR_BAD_PATHNAME, NULL or "" names the key
 *    itself, ".." is an ordinary name; a key name over 255 characters gives
 *    ERROR_INVALID_PARAMETER;
 *  - a handle whose key was deleted gives ERROR_KEY_DELETED; a closed or
 *    unknown handle gives ERROR_INVALID_HANDLE;
 *  - a store that cannot be opened gives ERROR_BADDB (not a database, or
 *    corrupt), ERROR_ACCESS_DENIED (no permission) or ERROR_REGISTRY_IO_FAILED.
 *
 * Each call outside a KoSched function is its own transaction; inside one,
 * the whole KoSched call is one transaction. */
#ifndef KOSCHED_REGISTRY_H
#define KOSCHED_REGISTRY_H

#include "kosched_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))

/* Opens parent\path. The out key is set to NULL on failure. */
KOSCHED_API LONG RegOpenKeyA(HKEY parent, LPCSTR path, PHKEY out);
/* Opens parent\path, creating it and every missing key on the way. */
KOSCHED_API LONG RegCreateKeyA(HKEY parent, LPCSTR path, PHKEY out);
KOSCHED_API LONG RegCloseKey(HKEY key);
/* Removes parent\path with every key and value below it. */
KOSCHED_API LONG RegDeleteKeyA(HKEY parent, LPCSTR path);
/* With data NULL: the stored size in *cbData. With a short buffer:
 * ERROR_MORE_DATA and the needed size in *cbData. type may be NULL. */
KOSCHED_API LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type,
                                  LPBYTE data, LPDWORD cbData);
/* Creates or replaces the value; stores exactly cbData bytes of data. */
KOSCHED_API LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type,
                                const BYTE *data, DWORD cbData);
/* ERROR_FILE_NOT_FOUND when the value is absent. */
KOSCHED_API LONG RegDeleteValueA(HKEY key, LPCSTR name);
/* The subkey at index, in case-insensitive order of names; ERROR_NO_MORE_ITEMS
 * past the last. Stepping index by one costs O(1) amortised. */
KOSCHED_API LONG RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD cchName);
/* The value at index, in the order the values were first created; name and
 * data as RegQueryValueExA (cchName in characters, excluding the zero on
 * return). */
KOSCHED_API LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD cchName,
                               LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData);

/* Groups the calls that follow on this thread into one transaction, until
 * KsRegistryEnd commits (commit TRUE) or rolls back (FALSE) everything. Used by
 * tools that must write a whole file or nothing. Returns a registry status. */
KOSCHED_API LONG KsRegistryBegin(void);
KOSCHED_API LONG KsRegistryEnd(BOOL commit);

/* The path of the store file that calls on this thread use now. */
KOSCHED_API LPCSTR KsRegistryPath(void);

#ifdef __cplusplus
}
#endif

#endif /* KOSCHED_REGISTRY_H */
