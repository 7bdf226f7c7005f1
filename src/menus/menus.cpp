/* menus.cpp - the five menu item functions: create (or update), delete, get, set
 * and free the items an application adds to the host's menu.
 *
 * The item M of application A is the key <root>\A\Menus\A\M holding two REG_SZ
 * values, "ItemCmd" and "ItemIcon"; it carries no "Version". The menu group key
 * A\Menus\A, made on the way to the first item, stays when items are deleted.
 * There is no listing of items: a caller knows the names it created. */
#include "../store/store.h"

#include <stddef.h>
#include <string.h>

typedef struct MenuArgs {
    LPCSTR appName;
    LPCSTR menuName;
    KoSchedMenuParams *record;
} MenuArgs;

typedef struct ConstMenuArgs {
    LPCSTR appName;
    LPCSTR menuName;
    const KoSchedMenuParams *record;
} ConstMenuArgs;

typedef struct MenuNameArgs {
    LPCSTR appName;
    LPCSTR menuName;
} MenuNameArgs;

/* The item's values, in the order a set writes them. */
static const FieldValue MenuFields[] = {
    {"ItemCmd", FieldString, offsetof(KoSchedMenuParams, ItemCmd), NULL},
    {"ItemIcon", FieldString, offsetof(KoSchedMenuParams, ItemIcon), NULL},
};

/* Two non-empty names and a record stamped with this build's record size. */
static BOOL MenuArgsOk(LPCSTR appName, LPCSTR menuName, const KoSchedMenuParams *record)
{
    return FrameNameOk(appName) && FrameNameOk(menuName) && record != NULL &&
           record->cbSize == sizeof(KoSchedMenuParams);
}

/* --- KoSchedSetMenuParams ----------------------------------------------------- */

static DWORD SetMenuParamsBody(Frame *frame, void *argp)
{
    const ConstMenuArgs *args = (const ConstMenuArgs *)argp;
    HKEY key;
    LONG status;

    if (!MenuArgsOk(args->appName, args->menuName, args->record))
        return ERROR_INVALID_PARAMETER;
    /* Never creates the item: one that does not exist ends the call here. */
    status = OpenMenuKey(frame, args->appName, args->menuName, &key);
    if (status != ERROR_SUCCESS)
        return (DWORD)status;
    /* Single writes report nothing; a NULL or empty string deletes its value. */
    WriteFields(key, MenuFields, FIELD_COUNT(MenuFields), args->record);
    FrameCloseKey(frame, &key);
    return ERROR_SUCCESS;
}

DWORD WINAPI KoSchedSetMenuParams(LPCSTR appName, LPCSTR menuName, const KoSchedMenuParams *params)
{
    ConstMenuArgs args = {appName, menuName, params};
    return FrameRun(SetMenuParamsBody, &args);
}

/* --- KoSchedCreateMenu ---------------------------------------------------------- */

static DWORD DeleteMenuKeyBody(Frame *frame, void *argp)
{
    const MenuNameArgs *args = (const MenuNameArgs *)argp;
    return (DWORD)DeleteMenuKey(frame, args->appName, args->menuName);
}

/* Deletes again an item key that a failed KoSchedCreateMenu created. Only the
 * item's own key goes; the host is not refreshed again. */
static void DeleteCreatedMenuKey(LPCSTR appName, LPCSTR menuName)
{
    MenuNameArgs args = {appName, menuName};
    FrameRun(DeleteMenuKeyBody, &args);
}

static DWORD CreateMenuBody(Frame *frame, void *argp)
{
    const ConstMenuArgs *args = (const ConstMenuArgs *)argp;
    HKEY key;
    LONG status;

    if (!MenuArgsOk(args->appName, args->menuName, args->record))
        return ERROR_INVALID_PARAMETER;
    /* The key is opened only to learn whether the item exists; an item that
     * existed before the call is never deleted by it. An unregistered
     * application makes the create fail, and the host hears nothing. */
    status = OpenMenuKey(frame, args->appName, args->menuName, &key);
    if (status != ERROR_SUCCESS) {
        status = CreateMenuKey(frame, args->appName, args->menuName, &key);
        if (status != ERROR_SUCCESS)
            return (DWORD)status;
        FrameSetRollback(frame, DeleteCreatedMenuKey, args->appName, args->menuName);
    }
    FrameCloseKey(frame, &key);
    status = (LONG)KoSchedSetMenuParams(args->appName, args->menuName, args->record);
    /* The host reloads whatever the write gave. */
    KoSchedRefreshTessary();
    return (DWORD)status;
}

DWORD WINAPI KoSchedCreateMenu(LPCSTR appName, LPCSTR menuName, const KoSchedMenuParams *params)
{
    ConstMenuArgs args = {appName, menuName, params};
    return FrameRun(CreateMenuBody, &args);
}

/* --- KoSchedDeleteMenu ------------------------------------------------------------ */

static DWORD DeleteMenuBody(Frame *frame, void *argp)
{
    const MenuNameArgs *args = (const MenuNameArgs *)argp;
    LONG status;

    if (!FrameNameOk(args->appName) || !FrameNameOk(args->menuName))
        return ERROR_INVALID_PARAMETER;
    /* The item's key only; the menu group key stays. */
    status = DeleteMenuKey(frame, args->appName, args->menuName);
    /* The host hears of it whatever the deletion gave. */
    KoSchedRefreshTessary();
    return (DWORD)status;
}

DWORD WINAPI KoSchedDeleteMenu(LPCSTR appName, LPCSTR menuName)
{
    MenuNameArgs args = {appName, menuName};
    return FrameRun(DeleteMenuBody, &args);
}

/* --- KoSchedGetMenuParams ----------------------------------------------------------- */

static DWORD GetMenuParamsBody(Frame *frame, void *argp)
{
    const MenuArgs *args = (const MenuArgs *)argp;
    KoSchedMenuParams *record = args->record;
    HKEY key;
    LONG status;

    if (!MenuArgsOk(args->appName, args->menuName, record))
        return ERROR_INVALID_PARAMETER;
    /* Strings the record still held are the caller's to free beforehand. */
    ClearRecordBody(record, sizeof(KoSchedMenuParams));
    status = OpenMenuKey(frame, args->appName, args->menuName, &key);
    if (status != ERROR_SUCCESS)
        return (DWORD)status;
    /* A value that is absent or cannot be read leaves its field NULL. */
    ReadFields(frame, key, MenuFields, FIELD_COUNT(MenuFields), record);
    FrameCloseKey(frame, &key);
    return ERROR_SUCCESS;
}

DWORD WINAPI KoSchedGetMenuParams(LPCSTR appName, LPCSTR menuName, KoSchedMenuParams *params)
{
    MenuArgs args = {appName, menuName, params};
    return FrameRunReadOnly(GetMenuParamsBody, &args);
}

/* --- KoSchedFreeMenuParams ------------------------------------------------------------ */

static DWORD FreeMenuParamsBody(Frame *frame, void *argp)
{
    (void)frame;
    return FreeRecord(argp, sizeof(KoSchedMenuParams), MenuFields, FIELD_COUNT(MenuFields));
}

DWORD WINAPI KoSchedFreeMenuParams(KoSchedMenuParams *params)
{
    return FrameRunReadOnly(FreeMenuParamsBody, params);
}
