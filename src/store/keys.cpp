/* keys.cpp - opening, creating and deleting application, event and menu item
 * keys. Every operation opens the application key afresh from
 * HKEY_LOCAL_MACHINE and closes it before it returns. */
#include "store.h"

LONG OpenAppKey(Frame *frame, LPCSTR appName, HKEY *out)
{
    char path[MAX_PATH];
    LONG status;

    *out = NULL;
    status = FormAppPath(path, appName);
    if (status != ERROR_SUCCESS)
        return status;
    return FrameOpenKey(frame, HKEY_LOCAL_MACHINE, path, out);
}

/* Deletes an application key that CreateAppKey made, when the call is ended by a
 * fault before the key is handed on. */
static void DeleteCreatedAppKey(LPCSTR appName, LPCSTR unused)
{
    char path[MAX_PATH];
    (void)unused;
    if (FormAppPath(path, appName) == ERROR_SUCCESS)
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, path);
}

/* An existing key is opened and left unchanged, "Version" included. A new one is
 * created with every missing key above it (the settings root too) and stamped
 * "Version" = 0x00020000; the stamp's result is ignored. */
LONG CreateAppKey(Frame *frame, LPCSTR appName, HKEY *out, BOOL *created)
{
    char path[MAX_PATH];
    DWORD version = KOSCHED_VERSION_STAMP;
    LONG status;

    *out = NULL;
    *created = FALSE;
    status = FormAppPath(path, appName);
    if (status != ERROR_SUCCESS)
        return status;
    if (FrameOpenKey(frame, HKEY_LOCAL_MACHINE, path, out) == ERROR_SUCCESS)
        return ERROR_SUCCESS;
    status = FrameCreateKey(frame, HKEY_LOCAL_MACHINE, path, out);
    if (status != ERROR_SUCCESS)
        return status;
    *created = TRUE;
    FrameSetRollback(frame, DeleteCreatedAppKey, appName, NULL);
    WriteRegValue(*out, "Version", REG_DWORD, &version);
    FrameClearRollback(frame);
    return ERROR_SUCCESS;
}

typedef enum SubkeyAction { OpenSubkey, CreateSubkey, DeleteSubkey } SubkeyAction;

/* Opens the application key and opens, creates or deletes subpath below it; the
 * application key is closed again whatever that gave. formed is the status of
 * forming subpath, returned without touching the subkey when it is not 0 (after
 * the application key opened: an unregistered application is reported first).
 * out is NULL for a deletion. */
static LONG OnAppSubkey(Frame *frame, LPCSTR appName, LPCSTR subpath, LONG formed, SubkeyAction action, HKEY *out)
{
    HKEY appKey;
    LONG status;

    if (out != NULL)
        *out = NULL;
    status = OpenAppKey(frame, appName, &appKey);
    if (status != ERROR_SUCCESS)
        return status;
    status = formed;
    if (status == ERROR_SUCCESS) {
        switch (action) {
        case OpenSubkey:
            status = FrameOpenKey(frame, appKey, subpath, out);
            break;
        case CreateSubkey:
            status = FrameCreateKey(frame, appKey, subpath, out);
            break;
        case DeleteSubkey:
            status = RegDeleteKeyA(appKey, subpath);
            break;
        }
    }
    FrameCloseKey(frame, &appKey);
    return status;
}

LONG OpenEventKey(Frame *frame, LPCSTR appName, LPCSTR eventName, HKEY *out)
{
    char subpath[MAX_PATH];
    LONG formed = FormEventSubpath(subpath, eventName);
    return OnAppSubkey(frame, appName, subpath, formed, OpenSubkey, out);
}

LONG OpenEventKeyBelow(Frame *frame, HKEY eventsKey, LPCSTR eventName, HKEY *out)
{
    char subpath[MAX_PATH];
    LONG formed = FormEventSubpath(subpath, eventName);

    *out = NULL;
    if (formed != ERROR_SUCCESS)
        return formed;
    return FrameOpenKey(frame, eventsKey, eventName, out);
}

/* Creates "Events" as well when it is missing; never creates the application. */
LONG CreateEventKey(Frame *frame, LPCSTR appName, LPCSTR eventName, HKEY *out)
{
    char subpath[MAX_PATH];
    LONG formed = FormEventSubpath(subpath, eventName);
    return OnAppSubkey(frame, appName, subpath, formed, CreateSubkey, out);
}

/* One deletion, which takes the schedule keys below the event with it. */
LONG DeleteEventKey(Frame *frame, LPCSTR appName, LPCSTR eventName)
{
    char subpath[MAX_PATH];
    LONG formed = FormEventSubpath(subpath, eventName);
    return OnAppSubkey(frame, appName, subpath, formed, DeleteSubkey, NULL);
}

LONG OpenMenuKey(Frame *frame, LPCSTR appName, LPCSTR menuName, HKEY *out)
{
    char subpath[MAX_PATH];
    LONG formed = FormMenuItemSubpath(subpath, appName, menuName);
    return OnAppSubkey(frame, appName, subpath, formed, OpenSubkey, out);
}

/* Creates in two levels: the menu group key Menus\<app> (which stays, whatever
 * follows), then the item below it. A menu name that would make the item's path
 * too long to open again is refused before anything is created. */
LONG CreateMenuKey(Frame *frame, LPCSTR appName, LPCSTR menuName, HKEY *out)
{
    char subpath[MAX_PATH];
    HKEY appKey, groupKey;
    LONG status;

    *out = NULL;
    status = OpenAppKey(frame, appName, &appKey);
    if (status != ERROR_SUCCESS)
        return status;
    status = FormMenuItemSubpath(subpath, appName, menuName);
    if (status == ERROR_SUCCESS)
        status = FormMenuGroupSubpath(subpath, appName);
    if (status == ERROR_SUCCESS)
        status = FrameCreateKey(frame, appKey, subpath, &groupKey);
    if (status != ERROR_SUCCESS) {
        FrameCloseKey(frame, &appKey);
        return status;
    }
    status = FrameCreateKey(frame, groupKey, menuName, out);
    FrameCloseKey(frame, &groupKey);
    FrameCloseKey(frame, &appKey);
    return status;
}

/* Deletes the item's key only; the menu group key stays. */
LONG DeleteMenuKey(Frame *frame, LPCSTR appName, LPCSTR menuName)
{
    char subpath[MAX_PATH];
    LONG formed = FormMenuItemSubpath(subpath, appName, menuName);
    return OnAppSubkey(frame, appName, subpath, formed, DeleteSubkey, NULL);
}
