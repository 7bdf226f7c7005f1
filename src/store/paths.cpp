/* paths.cpp - forming the key paths of the settings tree. */
#include "store.h"

const char SettingsRoot[] = KOSCHED_SETTINGS_ROOT;

/* Every formed path fits a MAX_PATH buffer with its terminating zero; names that
 * would make it longer are refused before anything is written. */
static BOOL FitsPath(int length)
{
    return length <= MAX_PATH - 1;
}

LONG FormAppPath(LPSTR path, LPCSTR appName)
{
    if (!FitsPath(lstrlenA(SettingsRoot) + lstrlenA(appName)))
        return ERROR_FILENAME_EXCED_RANGE;
    wsprintfA(path, "%s%s", SettingsRoot, appName);
    return ERROR_SUCCESS;
}

LONG FormEventSubpath(LPSTR path, LPCSTR eventName)
{
    if (!FitsPath(lstrlenA("Events") + 1 + lstrlenA(eventName)))
        return ERROR_FILENAME_EXCED_RANGE;
    wsprintfA(path, "%s\\%s", "Events", eventName);
    return ERROR_SUCCESS;
}

LONG FormMenuGroupSubpath(LPSTR path, LPCSTR appName)
{
    if (!FitsPath(lstrlenA("Menus") + 1 + lstrlenA(appName)))
        return ERROR_FILENAME_EXCED_RANGE;
    wsprintfA(path, "%s\\%s", "Menus", appName);
    return ERROR_SUCCESS;
}

LONG FormMenuItemSubpath(LPSTR path, LPCSTR appName, LPCSTR menuName)
{
    if (!FitsPath(lstrlenA("Menus") + 1 + lstrlenA(appName) + 1 + lstrlenA(menuName)))
        return ERROR_FILENAME_EXCED_RANGE;
    wsprintfA(path, "%s\\%s\\%s", "Menus", appName, menuName);
    return ERROR_SUCCESS;
}
