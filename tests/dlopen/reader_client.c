/* reader_client.c - a reader of a store it cannot write, as another user meets
 * the machine store: loads libkosched.so with dlopen, reads an application, its
 * event and menu item and the registry keys below them, and checks that every
 * write, through the KoSched calls and the registry functions, gives
 * ERROR_ACCESS_DENIED and leaves what it reads as it was.
 *
 * Usage: kosched_reader_client PATH-OF-LIBKOSCHED.SO APP EVENT MENU
 * The store is the one the environment names (KOSCHED_SCOPE, KOSCHED_REGISTRY).
 * Prints one line per failed check and exits 1 then. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <KoSched.h>
#include <kosched_registry.h>

typedef DWORD(WINAPI *CreateAppFn)(LPCSTR, const KoSchedAppParams *);
typedef DWORD(WINAPI *AppNameFn)(LPCSTR);
typedef DWORD(WINAPI *AppParamsFn)(LPCSTR, KoSchedAppParams *);
typedef DWORD(WINAPI *SetAppParamsFn)(LPCSTR, const KoSchedAppParams *);
typedef DWORD(WINAPI *FreeAppParamsFn)(KoSchedAppParams *);
typedef DWORD(WINAPI *EventFn)(LPCSTR, LPCSTR, KoSchedEvent *);
typedef DWORD(WINAPI *SetEventFn)(LPCSTR, LPCSTR, const KoSchedEvent *);
typedef DWORD(WINAPI *TwoNamesFn)(LPCSTR, LPCSTR);
typedef DWORD(WINAPI *FreeEventFn)(KoSchedEvent *);
typedef DWORD(WINAPI *EnumEventsFn)(LPCSTR, KoSchedEnumEventsProc, KOSCHED_CONTEXT);
typedef DWORD(WINAPI *MenuFn)(LPCSTR, LPCSTR, KoSchedMenuParams *);
typedef DWORD(WINAPI *SetMenuFn)(LPCSTR, LPCSTR, const KoSchedMenuParams *);
typedef DWORD(WINAPI *FreeMenuFn)(KoSchedMenuParams *);
typedef LONG (*OpenKeyFn)(HKEY, LPCSTR, PHKEY);
typedef LONG (*CloseKeyFn)(HKEY);
typedef LONG (*DeleteKeyFn)(HKEY, LPCSTR);
typedef LONG (*QueryFn)(HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
typedef LONG (*SetValueFn)(HKEY, LPCSTR, DWORD, DWORD, const BYTE *, DWORD);
typedef LONG (*DeleteValueFn)(HKEY, LPCSTR);
typedef LONG (*EnumKeyFn)(HKEY, DWORD, LPSTR, DWORD);

static void *library;
static int failures;

static void *Symbol(const char *name)
{
    void *found = dlsym(library, name);
    if (found == NULL) {
        fprintf(stderr, "reader client: dlsym %s: %s\n", name, dlerror());
        exit(1);
    }
    return found;
}

static void Check(const char *what, unsigned long got, unsigned long expected)
{
    if (got != expected) {
        fprintf(stderr, "reader client: %s: got %lu, expected %lu\n", what, got, expected);
        failures++;
    }
}

static DWORD WINAPI CountEvent(LPCSTR app, LPCSTR event, KoSchedEvent *record, KOSCHED_CONTEXT context)
{
    (void)app;
    (void)event;
    (void)record;
    (*(int *)context)++;
    return 0;
}

/* Everything the reader reads, as one line: the application's name, the
 * event's command, the menu item's command, the events enumerated and the
 * application's subkeys. */
static void ReadAll(const char *app, const char *event, const char *menu, char *out, size_t size)
{
    KoSchedAppParams params;
    KoSchedEvent record;
    KoSchedMenuParams item;
    memset(&params, 0, sizeof params);
    params.cbSize = sizeof params;
    memset(&record, 0, sizeof record);
    record.cbSize = sizeof record;
    memset(&item, 0, sizeof item);
    item.cbSize = sizeof item;
    Check("KoSchedGetAppParams", ((AppParamsFn)Symbol("KoSchedGetAppParams"))(app, &params), 0);
    Check("KoSchedGetEvent", ((EventFn)Symbol("KoSchedGetEvent"))(app, event, &record), 0);
    Check("KoSchedGetMenuParams", ((MenuFn)Symbol("KoSchedGetMenuParams"))(app, menu, &item), 0);
    int events = 0;
    Check("KoSchedEnumEvents",
          ((EnumEventsFn)Symbol("KoSchedEnumEvents"))(app, CountEvent, (KOSCHED_CONTEXT)(ULONG_PTR)&events), 0);
    HKEY key = NULL;
    char path[512], subkeys[512] = "";
    snprintf(path, sizeof path, "Software\\Kovane\\Kovane Shared Components\\Tessary\\Settings\\%s", app);
    LONG status = ((OpenKeyFn)Symbol("RegOpenKeyA"))(HKEY_LOCAL_MACHINE, path, &key);
    Check("RegOpenKeyA of the application", (unsigned long)status, 0);
    for (DWORD i = 0; status == 0; i++) {
        char name[256];
        status = ((EnumKeyFn)Symbol("RegEnumKeyA"))(key, i, name, sizeof name);
        if (status == 0 && strlen(subkeys) + strlen(name) + 2 < sizeof subkeys) {
            strcat(subkeys, name);
            strcat(subkeys, ",");
        }
    }
    Check("RegEnumKeyA's end", (unsigned long)status, ERROR_NO_MORE_ITEMS);
    DWORD type = 0, length = 0;
    Check("RegQueryValueExA of the name's size",
          (unsigned long)((QueryFn)Symbol("RegQueryValueExA"))(key, "AppName", NULL, &type, NULL, &length), 0);
    ((CloseKeyFn)Symbol("RegCloseKey"))(key);
    snprintf(out, size, "%s|%s|%s|%d|%s|%lu", params.AppName ? params.AppName : "(none)",
             record.ExecuteCmd ? record.ExecuteCmd : "(none)", item.ItemCmd ? item.ItemCmd : "(none)", events, subkeys,
             (unsigned long)length);
    ((FreeAppParamsFn)Symbol("KoSchedFreeAppParams"))(&params);
    ((FreeEventFn)Symbol("KoSchedFreeEvent"))(&record);
    ((FreeMenuFn)Symbol("KoSchedFreeMenuParams"))(&item);
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s PATH-OF-LIBKOSCHED.SO APP EVENT MENU\n", argv[0]);
        return 2;
    }
    const char *app = argv[2], *event = argv[3], *menu = argv[4];
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "reader client: dlopen %s: %s\n", argv[1], dlerror());
        return 1;
    }
    char before[2048], after[2048];
    ReadAll(app, event, menu, before, sizeof before);

    char text[] = "changed";
    KoSchedAppParams params;
    memset(&params, 0, sizeof params);
    params.cbSize = sizeof params;
    params.AppName = text;
    KoSchedEvent record;
    memset(&record, 0, sizeof record);
    record.cbSize = sizeof record;
    record.ExecuteCmd = text;
    record.DefaultSchedule.ScheduleType = KOSCHED_SCHEDULE_INTERVAL;
    record.DefaultSchedule.ScheduleUnits = KOSCHED_UNITS_HOURS;
    record.DefaultSchedule.ScheduleValue = 1;
    KoSchedMenuParams item;
    memset(&item, 0, sizeof item);
    item.cbSize = sizeof item;
    item.ItemCmd = text;
    const unsigned long denied = ERROR_ACCESS_DENIED;
    Check("KoSchedCreateApp of a new application", ((CreateAppFn)Symbol("KoSchedCreateApp"))("NewApp", &params),
          denied);
    Check("KoSchedCreateApp of the application", ((CreateAppFn)Symbol("KoSchedCreateApp"))(app, &params), denied);
    Check("KoSchedSetAppParams", ((SetAppParamsFn)Symbol("KoSchedSetAppParams"))(app, &params), denied);
    Check("KoSchedScheduleEvent", ((SetEventFn)Symbol("KoSchedScheduleEvent"))(app, "NewEvent", &record), denied);
    Check("KoSchedSetEvent", ((SetEventFn)Symbol("KoSchedSetEvent"))(app, event, &record), denied);
    Check("KoSchedCreateMenu", ((SetMenuFn)Symbol("KoSchedCreateMenu"))(app, "NewItem", &item), denied);
    Check("KoSchedSetMenuParams", ((SetMenuFn)Symbol("KoSchedSetMenuParams"))(app, menu, &item), denied);
    Check("KoSchedDeleteMenu", ((TwoNamesFn)Symbol("KoSchedDeleteMenu"))(app, menu), denied);
    Check("KoSchedDeleteEvent", ((TwoNamesFn)Symbol("KoSchedDeleteEvent"))(app, event), denied);
    Check("KoSchedDeleteApp", ((AppNameFn)Symbol("KoSchedDeleteApp"))(app), denied);

    HKEY key = NULL;
    Check("RegCreateKeyA of a new key",
          (unsigned long)((OpenKeyFn)Symbol("RegCreateKeyA"))(HKEY_LOCAL_MACHINE, "New", &key), denied);
    Check("RegCreateKeyA's key", key == NULL, 1);
    char path[512];
    snprintf(path, sizeof path, "Software\\Kovane\\Kovane Shared Components\\Tessary\\Settings\\%s", app);
    Check("RegOpenKeyA", (unsigned long)((OpenKeyFn)Symbol("RegOpenKeyA"))(HKEY_LOCAL_MACHINE, path, &key), 0);
    DWORD one = 1;
    Check("RegSetValueExA",
          (unsigned long)((SetValueFn)Symbol("RegSetValueExA"))(key, "AppName", 0, REG_DWORD, (const BYTE *)&one, 4),
          denied);
    Check("RegDeleteValueA", (unsigned long)((DeleteValueFn)Symbol("RegDeleteValueA"))(key, "AppName"), denied);
    Check("RegDeleteKeyA", (unsigned long)((DeleteKeyFn)Symbol("RegDeleteKeyA"))(key, NULL), denied);
    ((CloseKeyFn)Symbol("RegCloseKey"))(key);
    LONG began = ((LONG(*)(void))Symbol("KsRegistryBegin"))();
    Check("KsRegistryBegin", (unsigned long)began, 0);
    Check("RegDeleteKeyA in a group",
          (unsigned long)((DeleteKeyFn)Symbol("RegDeleteKeyA"))(HKEY_LOCAL_MACHINE, "Software"), denied);
    ((LONG(*)(BOOL))Symbol("KsRegistryEnd"))(TRUE);
    Check("KsRegistryCheckpoint", (unsigned long)((LONG(*)(void))Symbol("KsRegistryCheckpoint"))(), denied);

    ReadAll(app, event, menu, after, sizeof after);
    if (strcmp(before, after) != 0) {
        fprintf(stderr, "reader client: the store changed: \"%s\", then \"%s\"\n", before, after);
        failures++;
    }
    if (failures == 0)
        printf("%s\n", after);
    return failures == 0 ? 0 : 1;
}
