/* deletetree.cpp - RegDeleteKeyA as the core relies on it: the key goes with
 * everything below it. The NT registry deletes only a key without subkeys (it
 * answers 5 otherwise), so the subkeys are deleted first, bottom up, with the
 * same registry calls. */
#define KOSCHED_PLATFORM_INTERNAL
#include "platform.h"

extern "C" LONG PlatformDeleteKeyTree(HKEY parent, LPCSTR path)
{
    HKEY key = parent;
    char name[MAX_PATH];
    LONG status;
    /* A NULL or empty path names parent itself, which is walked through the
     * caller's handle: RegOpenKeyA would hand that same handle back, and the
     * walk must not close it. */
    BOOL opened = path != NULL && path[0] != '\0';

    if (opened) {
        status = RegOpenKeyA(parent, path, &key);
        if (status != ERROR_SUCCESS)
            return status;
    }
    /* Each deletion moves the next subkey to index 0. A subkey that cannot be
     * deleted ends the walk with its status, so the walk never spins on it. */
    for (;;) {
        status = RegEnumKeyA(key, 0, name, sizeof name);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status == ERROR_SUCCESS)
            status = PlatformDeleteKeyTree(key, name);
        if (status != ERROR_SUCCESS) {
            if (opened)
                RegCloseKey(key);
            return status;
        }
    }
    if (opened)
        RegCloseKey(key);
    return RegDeleteKeyA(parent, path);
}
