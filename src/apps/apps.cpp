/* apps.cpp - the six application functions: create (or update), delete,
 * enumerate, set, get and free the application entries below the settings root.
 *
 * An application is the key <root>\<app> holding "Version" and the values of a
 * KoSchedAppParams record:
 *   "Version"   REG_DWORD 0x00020000, written first by every set
 *   "AppName", "AppIcon", "BasePath", "MainIcon", "MenuInfo", "MenuText",
 *   "ToolTip"   REG_SZ; "BasePath" always ends in one backslash
 *   "Display", "Grouping"   REG_DWORD, absent when zero
 * A set writes every value, so it replaces the whole stored record; a get clears
 * the record and reads every value back. */
#include "../store/store.h"

#include <stddef.h>
#include <string.h>

typedef struct AppArgs {
    LPCSTR appName;
    KoSchedAppParams *record;
} AppArgs;

typedef struct ConstAppArgs {
    LPCSTR appName;
    const KoSchedAppParams *record;
} ConstAppArgs;

typedef struct EnumAppsArgs {
    KoSchedEnumAppsProc proc;
    KOSCHED_CONTEXT context;
} EnumAppsArgs;

/* The record's values after "Version", in the order a set writes them. */
static const FieldValue AppFields[] = {
    {"AppName", FieldString, offsetof(KoSchedAppParams, AppName), NULL},
    {"AppIcon", FieldString, offsetof(KoSchedAppParams, AppIcon), NULL},
    {"BasePath", FieldString, offsetof(KoSchedAppParams, BasePath), NULL},
    {"MainIcon", FieldString, offsetof(KoSchedAppParams, MainIcon), NULL},
    {"MenuInfo", FieldString, offsetof(KoSchedAppParams, MenuInfo), NULL},
    {"MenuText", FieldString, offsetof(KoSchedAppParams, MenuText), NULL},
    {"ToolTip", FieldString, offsetof(KoSchedAppParams, ToolTip), NULL},
    {"Display", FieldNumber, offsetof(KoSchedAppParams, Display), NULL},
    {"Grouping", FieldNumber, offsetof(KoSchedAppParams, Grouping), NULL},
};

/* A non-empty name and a record stamped with this build's record size. */
static BOOL AppArgsOk(LPCSTR appName, const KoSchedAppParams *record)
{
    return FrameNameOk(appName) && record != NULL && record->cbSize == sizeof(KoSchedAppParams);
}

/* --- KoSchedSetAppParams ------------------------------------------------------ */

/* The base path as stored: the field with one backslash at its end, in a
 * MAX_PATH buffer. The last character is found with CharPrevA, so that the trail
 * byte 0x5C of a double-byte character is never taken for a backslash. A path
 * that fills the buffer (259 characters) and does not end in a backslash loses
 * its last character to make room for one. NULL, or a path that cannot be read,
 * leaves the buffer empty, which deletes the value; an empty path becomes "\". */
static void NormaliseBasePath(LPSTR buffer, LPCSTR basePath)
{
    LPSTR last;
    int length;

    buffer[0] = '\0';
    if (basePath == NULL)
        return;
    if (lstrcpynA(buffer, basePath, MAX_PATH) == NULL) {
        buffer[0] = '\0';
        return;
    }
    length = lstrlenA(buffer);
    last = CharPrevA(buffer, buffer + length);
    if (*last == '\\')
        return;
    /* Cut at the start of the last character, never inside it: a lead byte left
     * before the appended backslash would take it for its trail byte. */
    if (length >= MAX_PATH - 1)
        *last = '\0';
    lstrcatA(buffer, "\\");
}

static DWORD SetAppParamsBody(Frame *frame, void *argp)
{
    const ConstAppArgs *args = (const ConstAppArgs *)argp;
    KoSchedAppParams record;
    char basePath[MAX_PATH];
    DWORD version = KOSCHED_VERSION_STAMP;
    HKEY key;
    LONG status;

    if (!AppArgsOk(args->appName, args->record))
        return ERROR_INVALID_PARAMETER;
    /* Never creates the application: an unregistered one ends the call here. */
    status = OpenAppKey(frame, args->appName, &key);
    if (status != ERROR_SUCCESS)
        return (DWORD)status;

    /* What is written is a copy whose base path is the stored form. */
    record = *args->record;
    NormaliseBasePath(basePath, record.BasePath);
    record.BasePath = basePath;

    /* Single writes report nothing: after the open the status stays 0. */
    WriteRegValue(key, "Version", REG_DWORD, &version);
    WriteFields(key, AppFields, FIELD_COUNT(AppFields), &record);

    FrameCloseKey(frame, &key);
    return ERROR_SUCCESS;
}

DWORD WINAPI KoSchedSetAppParams(LPCSTR appName, const KoSchedAppParams *params)
{
    ConstAppArgs args = {appName, params};
    return FrameRun(SetAppParamsBody, &args);
}

/* --- KoSchedDeleteApp --------------------------------------------------------- */

static DWORD DeleteAppBody(Frame *frame, void *argp)
{
    LPCSTR appName = (LPCSTR)argp;
    char path[MAX_PATH];
    LONG status;

    (void)frame;
    if (!FrameNameOk(appName))
        return ERROR_INVALID_PARAMETER;
    /* One deletion takes the "Events" and "Menus" subtrees with it. */
    status = FormAppPath(path, appName);
    if (status == ERROR_SUCCESS)
        status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, path);
    /* The host hears of it whatever the deletion gave. */
    KoSchedRefreshTessary();
    return (DWORD)status;
}

DWORD WINAPI KoSchedDeleteApp(LPCSTR appName)
{
    return FrameRun(DeleteAppBody, (void *)appName);
}

/* --- KoSchedCreateApp ----------------------------------------------------------- */

/* Deletes again an application key that a failed KoSchedCreateApp created; the
 * deletion refreshes the host a second time. */
static void DeleteCreatedApp(LPCSTR appName, LPCSTR unused)
{
    (void)unused;
    KoSchedDeleteApp(appName);
}

static DWORD CreateAppBody(Frame *frame, void *argp)
{
    const ConstAppArgs *args = (const ConstAppArgs *)argp;
    HKEY key;
    BOOL created;
    LONG status;

    if (!AppArgsOk(args->appName, args->record))
        return ERROR_INVALID_PARAMETER;
    /* The key is opened only to learn whether the application exists; a key
     * that existed before the call is never deleted by it. */
    status = OpenAppKey(frame, args->appName, &key);
    if (status != ERROR_SUCCESS) {
        status = CreateAppKey(frame, args->appName, &key, &created);
        if (status != ERROR_SUCCESS)
            return (DWORD)status;
        if (created)
            FrameSetRollback(frame, DeleteCreatedApp, args->appName, NULL);
    }
    FrameCloseKey(frame, &key);
    status = (LONG)KoSchedSetAppParams(args->appName, args->record);
    /* The host reloads whatever the write gave. */
    KoSchedRefreshTessary();
    return (DWORD)status;
}

DWORD WINAPI KoSchedCreateApp(LPCSTR appName, const KoSchedAppParams *params)
{
    ConstAppArgs args = {appName, params};
    return FrameRun(CreateAppBody, &args);
}

/* --- KoSchedGetAppParams -------------------------------------------------------- */

static DWORD GetAppParamsBody(Frame *frame, void *argp)
{
    const AppArgs *args = (const AppArgs *)argp;
    KoSchedAppParams *record = args->record;
    HKEY key;
    LONG status;

    if (!AppArgsOk(args->appName, record))
        return ERROR_INVALID_PARAMETER;
    /* Strings the record still held are the caller's to free beforehand. */
    ClearRecordBody(record, sizeof(KoSchedAppParams));
    status = OpenAppKey(frame, args->appName, &key);
    if (status != ERROR_SUCCESS)
        return (DWORD)status;

    /* A value that is absent or cannot be read leaves its field NULL or 0. */
    ReadFields(frame, key, AppFields, FIELD_COUNT(AppFields), record);

    FrameCloseKey(frame, &key);
    return ERROR_SUCCESS;
}

DWORD WINAPI KoSchedGetAppParams(LPCSTR appName, KoSchedAppParams *params)
{
    AppArgs args = {appName, params};
    return FrameRunReadOnly(GetAppParamsBody, &args);
}

/* --- KoSchedFreeAppParams ------------------------------------------------------- */

static DWORD FreeAppParamsBody(Frame *frame, void *argp)
{
    (void)frame;
    return FreeRecord(argp, sizeof(KoSchedAppParams), AppFields, FIELD_COUNT(AppFields));
}

DWORD WINAPI KoSchedFreeAppParams(KoSchedAppParams *params)
{
    return FrameRunReadOnly(FreeAppParamsBody, params);
}

/* --- KoSchedEnumApps -------------------------------------------------------------- */

/* Releases the strings of the enumeration's own record. */
static DWORD WINAPI FreeAppRecord(void *record)
{
    return KoSchedFreeAppParams((KoSchedAppParams *)record);
}

static DWORD EnumAppsBody(Frame *frame, void *argp)
{
    const EnumAppsArgs *args = (const EnumAppsArgs *)argp;
    char name[MAX_PATH];
    KoSchedAppParams *record;
    HKEY root;
    LONG status;
    DWORD index;

    if (args->proc == NULL)
        return ERROR_INVALID_PARAMETER;
    /* No application ever registered: no root, and the callback is never called. */
    status = FrameOpenKey(frame, HKEY_LOCAL_MACHINE, SettingsRoot, &root);
    if (status != ERROR_SUCCESS)
        return (DWORD)status;
    /* One record serves every application; the frame frees it with its strings. */
    record = (KoSchedAppParams *)FrameAllocRecords(frame, sizeof(KoSchedAppParams), 1, FreeAppRecord);
    if (record == NULL)
        return ERROR_NOT_ENOUGH_MEMORY;

    /* Every subkey of the root is an application, whatever it holds. The walk is
     * by index over the live key: applications added or removed meanwhile may be
     * skipped or met twice. */
    for (index = 0;; index++) {
        DWORD result;

        status = RegEnumKeyA(root, index, name, MAX_PATH);
        if (status == ERROR_NO_MORE_ITEMS)
            return ERROR_SUCCESS;
        if (status != ERROR_SUCCESS)
            return (DWORD)status;
        record->cbSize = sizeof(KoSchedAppParams);
        result = KoSchedGetAppParams(name, record);
        if (result != ERROR_SUCCESS)
            return result;
        FrameBeforeCallout(frame);
        result = args->proc(name, record, args->context);
        if (result != ERROR_SUCCESS)
            return result;
        FrameReleaseRecord(frame, 0);
    }
}

DWORD WINAPI KoSchedEnumApps(KoSchedEnumAppsProc proc, KOSCHED_CONTEXT context)
{
    EnumAppsArgs args = {proc, context};
    return FrameRunReadOnly(EnumAppsBody, &args);
}
