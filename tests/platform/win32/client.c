/* client.c - a program written against KoSched's interface the way an installed
 * application uses it: it loads KoSched.dll with LoadLibraryA, resolves every
 * function by name and by ordinal, registers an application with an event and
 * a menu item, reads them back, and deletes them again, while a host window on
 * a thread of its own counts the refresh messages. It also checks that a fault
 * in its own callback and an unreadable record come back as the access
 * violation's code, with every key closed and a created key deleted again.
 *
 * Exit status 0 when everything held; each failed check is printed. */
#include "KoSched.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

#define CHECK(condition)                                                                                               \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            printf("FAILED line %d: %s\n", __LINE__, #condition);                                                      \
            failures++;                                                                                                \
        }                                                                                                              \
    } while (0)
#define CHECK_STATUS(expected, call)                                                                                   \
    do {                                                                                                               \
        DWORD status_ = (DWORD)(call);                                                                                 \
        if (status_ != (DWORD)(expected)) {                                                                            \
            printf("FAILED line %d: %s gave %lu (0x%08lX), expected %lu (0x%08lX)\n", __LINE__, #call,                 \
                   (unsigned long)status_, (unsigned long)status_, (unsigned long)(expected),                          \
                   (unsigned long)(expected));                                                                         \
            failures++;                                                                                                \
        }                                                                                                              \
    } while (0)

/* --- The interface, resolved at run time ----------------------------------------- */

typedef DWORD(WINAPI *CreateAppFn)(LPCSTR, const KoSchedAppParams *);
typedef DWORD(WINAPI *CreateMenuFn)(LPCSTR, LPCSTR, const KoSchedMenuParams *);
typedef DWORD(WINAPI *DeleteAppFn)(LPCSTR);
typedef DWORD(WINAPI *DeleteEventFn)(LPCSTR, LPCSTR);
typedef DWORD(WINAPI *DeleteMenuFn)(LPCSTR, LPCSTR);
typedef DWORD(WINAPI *EnumAppsFn)(KoSchedEnumAppsProc, KOSCHED_CONTEXT);
typedef DWORD(WINAPI *EnumEventsFn)(LPCSTR, KoSchedEnumEventsProc, KOSCHED_CONTEXT);
typedef DWORD(WINAPI *FreeAppParamsFn)(KoSchedAppParams *);
typedef DWORD(WINAPI *FreeEventFn)(KoSchedEvent *);
typedef DWORD(WINAPI *FreeMenuParamsFn)(KoSchedMenuParams *);
typedef DWORD(WINAPI *GetAppParamsFn)(LPCSTR, KoSchedAppParams *);
typedef DWORD(WINAPI *GetEventFn)(LPCSTR, LPCSTR, KoSchedEvent *);
typedef DWORD(WINAPI *GetMenuParamsFn)(LPCSTR, LPCSTR, KoSchedMenuParams *);
typedef LRESULT(WINAPI *RefreshTessaryFn)(void);
typedef DWORD(WINAPI *ScheduleEventFn)(LPCSTR, LPCSTR, const KoSchedEvent *);
typedef DWORD(WINAPI *SetAppParamsFn)(LPCSTR, const KoSchedAppParams *);
typedef DWORD(WINAPI *SetEventFn)(LPCSTR, LPCSTR, const KoSchedEvent *);
typedef DWORD(WINAPI *SetMenuParamsFn)(LPCSTR, LPCSTR, const KoSchedMenuParams *);

static struct {
    CreateAppFn CreateApp;
    CreateMenuFn CreateMenu;
    DeleteAppFn DeleteApp;
    DeleteEventFn DeleteEvent;
    DeleteMenuFn DeleteMenu;
    EnumAppsFn EnumApps;
    EnumEventsFn EnumEvents;
    FreeAppParamsFn FreeAppParams;
    FreeEventFn FreeEvent;
    FreeMenuParamsFn FreeMenuParams;
    GetAppParamsFn GetAppParams;
    GetEventFn GetEvent;
    GetMenuParamsFn GetMenuParams;
    RefreshTessaryFn RefreshTessary;
    ScheduleEventFn ScheduleEvent;
    SetAppParamsFn SetAppParams;
    SetEventFn SetEvent;
    SetMenuParamsFn SetMenuParams;
} ks;

/* In ordinal order: ordinal i + 1 is names[i]. */
static const char *const names[18] = {
    "KoSchedCreateApp",     "KoSchedCreateMenu",     "KoSchedDeleteApp",     "KoSchedDeleteEvent",
    "KoSchedDeleteMenu",    "KoSchedEnumApps",       "KoSchedEnumEvents",    "KoSchedFreeAppParams",
    "KoSchedFreeEvent",     "KoSchedFreeMenuParams", "KoSchedGetAppParams",  "KoSchedGetEvent",
    "KoSchedGetMenuParams", "KoSchedRefreshTessary", "KoSchedScheduleEvent", "KoSchedSetAppParams",
    "KoSchedSetEvent",      "KoSchedSetMenuParams",
};

static int Resolve(HMODULE library)
{
    FARPROC *slots = (FARPROC *)&ks;
    int i;
    for (i = 0; i < 18; i++) {
        FARPROC byName = GetProcAddress(library, names[i]);
        FARPROC byOrdinal = GetProcAddress(library, MAKEINTRESOURCEA(i + 1));
        if (byName == NULL || byOrdinal == NULL || byName != byOrdinal) {
            printf("FAILED: %s by name %p, ordinal %d %p\n", names[i], (void *)byName, i + 1, (void *)byOrdinal);
            return 0;
        }
        slots[i] = byName;
    }
    /* Nothing past the 18: no 19th ordinal, no decorated name. */
    CHECK(GetProcAddress(library, MAKEINTRESOURCEA(19)) == NULL);
    CHECK(GetProcAddress(library, "_KoSchedCreateApp@8") == NULL);
    CHECK(GetProcAddress(library, "KoSchedCreateApp@8") == NULL);
    return 1;
}

/* --- A host window on its own thread ---------------------------------------------- */

static volatile LONG refreshes = 0;
static HANDLE hostReady;
static HWND hostWindow;

static LRESULT CALLBACK HostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == KOSCHED_REFRESH_MESSAGE) {
        InterlockedIncrement(&refreshes);
        return 1;
    }
    if (message == WM_CLOSE) {
        DestroyWindow(window);
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

static DWORD WINAPI HostThread(void *unused)
{
    WNDCLASSA windowClass;
    MSG message;
    (void)unused;
    memset(&windowClass, 0, sizeof windowClass);
    windowClass.lpfnWndProc = HostProc;
    windowClass.hInstance = GetModuleHandleA(NULL);
    windowClass.lpszClassName = KOSCHED_HOST_CLASS;
    RegisterClassA(&windowClass);
    hostWindow = CreateWindowExA(0, KOSCHED_HOST_CLASS, "host", WS_OVERLAPPED, 0, 0, 10, 10, NULL, NULL,
                                 GetModuleHandleA(NULL), NULL);
    SetEvent(hostReady);
    while (GetMessageA(&message, NULL, 0, 0) > 0)
        DispatchMessageA(&message);
    return 0;
}

/* --- Callbacks ---------------------------------------------------------------------- */

static const char AppName[] = "KoSched Client Test";

static DWORD WINAPI CountApp(LPCSTR appName, KoSchedAppParams *params, KOSCHED_CONTEXT context)
{
    if (lstrcmpiA(appName, AppName) == 0 && params->cbSize == sizeof *params && params->ToolTip != NULL &&
        strcmp(params->ToolTip, "Tip") == 0)
        ++*(int *)context;
    return 0;
}

static DWORD WINAPI CountEvent(LPCSTR appName, LPCSTR eventName, KoSchedEvent *event, KOSCHED_CONTEXT context)
{
    if (strcmp(appName, AppName) == 0 && strcmp(eventName, "Nightly") == 0 && event->ExecuteCmd != NULL &&
        strcmp(event->ExecuteCmd, "client.exe /run") == 0)
        ++*(int *)context;
    return 0;
}

static volatile int *volatile nowhere = NULL;

static DWORD WINAPI FaultingApp(LPCSTR appName, KoSchedAppParams *params, KOSCHED_CONTEXT context)
{
    (void)appName;
    (void)params;
    (void)context;
    *nowhere = 1;
    return 0;
}

static BOOL KeyExists(const char *below)
{
    char path[MAX_PATH];
    HKEY key;
    wsprintfA(path, "%s%s", KOSCHED_SETTINGS_ROOT, below);
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path, &key) != ERROR_SUCCESS)
        return FALSE;
    RegCloseKey(key);
    return TRUE;
}

/* The handle values the next few key opens get. A key handle left open by a call
 * takes one of them, so the set changes; keys opened and closed again leave it
 * as it was. (The process's handle count cannot tell: Wine does not keep it.) */
#define PROBE_KEYS 16
typedef struct HandleSet {
    ULONG_PTR values[PROBE_KEYS];
} HandleSet;

static int CompareValues(const void *a, const void *b)
{
    ULONG_PTR x = *(const ULONG_PTR *)a, y = *(const ULONG_PTR *)b;
    return x < y ? -1 : x > y;
}

static HandleSet NextKeyHandles(void)
{
    HandleSet set;
    HKEY keys[PROBE_KEYS];
    int i;
    for (i = 0; i < PROBE_KEYS; i++) {
        keys[i] = NULL;
        RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software", &keys[i]);
        set.values[i] = (ULONG_PTR)keys[i];
    }
    for (i = 0; i < PROBE_KEYS; i++)
        RegCloseKey(keys[i]);
    qsort(set.values, PROBE_KEYS, sizeof set.values[0], CompareValues);
    return set;
}

static BOOL SameHandles(const HandleSet *a, const HandleSet *b)
{
    return memcmp(a->values, b->values, sizeof a->values) == 0;
}

/* --- The run ------------------------------------------------------------------------ */

static void RegisterReadBackDelete(void)
{
    KoSchedAppParams app, appRead;
    KoSchedEvent event, eventRead;
    KoSchedMenuParams menu, menuRead;
    int found;

    memset(&app, 0, sizeof app);
    app.cbSize = sizeof app;
    app.AppName = (LPSTR) "Client";
    app.BasePath = (LPSTR) "C:\\Program Files\\Client";
    app.MainIcon = (LPSTR) "client.ico";
    app.MenuText = (LPSTR) "&Client";
    app.ToolTip = (LPSTR) "Tip";
    app.Display = 1;
    app.Grouping = 2;
    CHECK_STATUS(0, ks.CreateApp(AppName, &app));
    CHECK(KeyExists(AppName));

    memset(&appRead, 0xBD, sizeof appRead);
    appRead.cbSize = sizeof appRead;
    CHECK_STATUS(0, ks.GetAppParams(AppName, &appRead));
    CHECK(appRead.AppName != NULL && strcmp(appRead.AppName, "Client") == 0);
    CHECK(appRead.BasePath != NULL && strcmp(appRead.BasePath, "C:\\Program Files\\Client\\") == 0);
    CHECK(appRead.ToolTip != NULL && strcmp(appRead.ToolTip, "Tip") == 0);
    CHECK(appRead.AppIcon == NULL && appRead.MenuInfo == NULL);
    CHECK(appRead.Display == 1 && appRead.Grouping == 2);
    CHECK_STATUS(0, ks.FreeAppParams(&appRead));
    CHECK(appRead.cbSize == sizeof appRead && appRead.AppName == NULL);

    memset(&event, 0, sizeof event);
    event.cbSize = sizeof event;
    event.DisplayName = (LPSTR) "Nightly check";
    event.ExecuteCmd = (LPSTR) "client.exe /run";
    event.EventType = KOSCHED_EVENT_PUBLIC;
    event.AllowFlags = EF_AllowInterval | EF_AllowNever;
    event.DefaultSchedule.ScheduleType = KOSCHED_SCHEDULE_INTERVAL;
    event.DefaultSchedule.ScheduleUnits = KOSCHED_UNITS_DAYS;
    event.DefaultSchedule.ScheduleValue = 1;
    event.DefaultSchedule.Options = Opt_TriggerIfMissed;
    event.DefaultSchedule.StartTime.wYear = 2024;
    event.DefaultSchedule.StartTime.wMonth = 3;
    event.DefaultSchedule.StartTime.wDay = 1;
    event.DefaultSchedule.StartTime.wHour = 2;
    CHECK_STATUS(0, ks.ScheduleEvent(AppName, "Nightly", &event));

    memset(&eventRead, 0xBD, sizeof eventRead);
    eventRead.cbSize = sizeof eventRead;
    CHECK_STATUS(0, ks.GetEvent(AppName, "Nightly", &eventRead));
    CHECK(eventRead.DisplayName != NULL && strcmp(eventRead.DisplayName, "Nightly check") == 0);
    CHECK(eventRead.ExecuteCmd != NULL && strcmp(eventRead.ExecuteCmd, "client.exe /run") == 0);
    CHECK(eventRead.StartCmd == NULL);
    CHECK(eventRead.EventType == KOSCHED_EVENT_PUBLIC);
    CHECK(eventRead.AllowFlags == (EF_AllowInterval | EF_AllowNever));
    CHECK(eventRead.DefaultSchedule.ScheduleType == KOSCHED_SCHEDULE_INTERVAL);
    CHECK(eventRead.DefaultSchedule.ScheduleUnits == KOSCHED_UNITS_DAYS);
    CHECK(eventRead.DefaultSchedule.ScheduleValue == 1);
    CHECK(eventRead.DefaultSchedule.Options == Opt_TriggerIfMissed);
    CHECK(eventRead.DefaultSchedule.StartTime.wYear == 2024);
    CHECK(eventRead.DefaultSchedule.StartTime.wMonth == 3);
    CHECK(eventRead.CurrentSchedule.ScheduleType == 0);
    /* Never fired: due now. */
    CHECK(eventRead.NextFireTime.wYear >= 2024);
    CHECK_STATUS(0, ks.FreeEvent(&eventRead));
    CHECK_STATUS(0, ks.FreeEvent(&eventRead));

    memset(&menu, 0, sizeof menu);
    menu.cbSize = sizeof menu;
    menu.ItemCmd = (LPSTR) "client.exe /menu";
    menu.ItemIcon = (LPSTR) "menu.ico";
    CHECK_STATUS(0, ks.CreateMenu(AppName, "Open", &menu));
    memset(&menuRead, 0xBD, sizeof menuRead);
    menuRead.cbSize = sizeof menuRead;
    CHECK_STATUS(0, ks.GetMenuParams(AppName, "Open", &menuRead));
    CHECK(menuRead.ItemCmd != NULL && strcmp(menuRead.ItemCmd, "client.exe /menu") == 0);
    CHECK(menuRead.ItemIcon != NULL && strcmp(menuRead.ItemIcon, "menu.ico") == 0);
    CHECK_STATUS(0, ks.FreeMenuParams(&menuRead));
    menu.ItemIcon = NULL;
    CHECK_STATUS(0, ks.SetMenuParams(AppName, "Open", &menu));
    CHECK_STATUS(0, ks.GetMenuParams(AppName, "Open", &menuRead));
    CHECK(menuRead.ItemIcon == NULL);
    CHECK_STATUS(0, ks.FreeMenuParams(&menuRead));

    found = 0;
    CHECK_STATUS(0, ks.EnumApps(CountApp, (KOSCHED_CONTEXT)&found));
    CHECK(found == 1);
    found = 0;
    CHECK_STATUS(0, ks.EnumEvents(AppName, CountEvent, (KOSCHED_CONTEXT)&found));
    CHECK(found == 1);

    CHECK_STATUS(0, ks.DeleteMenu(AppName, "Open"));
    CHECK_STATUS(ERROR_FILE_NOT_FOUND, ks.GetMenuParams(AppName, "Open", &menuRead));
    CHECK_STATUS(0, ks.DeleteEvent(AppName, "Nightly"));
    CHECK_STATUS(ERROR_FILE_NOT_FOUND, ks.GetEvent(AppName, "Nightly", &eventRead));
    /* The application goes with everything still below it. */
    CHECK_STATUS(0, ks.ScheduleEvent(AppName, "Again", &event));
    CHECK_STATUS(0, ks.DeleteApp(AppName));
    CHECK(!KeyExists(AppName));
    CHECK_STATUS(ERROR_FILE_NOT_FOUND, ks.GetAppParams(AppName, &appRead));
}

static void FaultsComeBackAsTheirCode(void)
{
    SYSTEM_INFO system;
    char *pages;
    KoSchedAppParams *straddling;
    KoSchedAppParams app;
    HandleSet before, after;

    memset(&app, 0, sizeof app);
    app.cbSize = sizeof app;
    app.ToolTip = (LPSTR) "Tip";
    CHECK_STATUS(0, ks.CreateApp(AppName, &app));

    /* The probe itself sees a key left open. */
    {
        HKEY held = NULL;
        before = NextKeyHandles();
        RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software", &held);
        after = NextKeyHandles();
        CHECK(!SameHandles(&before, &after));
        RegCloseKey(held);
    }
    before = NextKeyHandles();
    /* A fault inside the caller's callback. */
    CHECK_STATUS(EXCEPTION_ACCESS_VIOLATION, ks.EnumApps(FaultingApp, 0));
    /* A record pointer that cannot be read. */
    GetSystemInfo(&system);
    pages = (char *)VirtualAlloc(NULL, 2 * system.dwPageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    CHECK(pages != NULL);
    if (pages == NULL)
        return;
    {
        DWORD old;
        VirtualProtect(pages + system.dwPageSize, system.dwPageSize, PAGE_NOACCESS, &old);
    }
    CHECK_STATUS(EXCEPTION_ACCESS_VIOLATION, ks.GetAppParams(AppName, (KoSchedAppParams *)(pages + system.dwPageSize)));
    /* A record whose cbSize is readable and whose fields are not: the call gets
     * as far as creating the application key, faults, and deletes it again. */
    straddling = (KoSchedAppParams *)(pages + system.dwPageSize - sizeof(DWORD));
    straddling->cbSize = sizeof(KoSchedAppParams);
    CHECK_STATUS(EXCEPTION_ACCESS_VIOLATION, ks.CreateApp("KoSched Client Fault", straddling));
    CHECK(!KeyExists("KoSched Client Fault"));
    /* Every key the faulting calls opened is closed again. */
    after = NextKeyHandles();
    CHECK(SameHandles(&before, &after));
    VirtualFree(pages, 0, MEM_RELEASE);
    CHECK_STATUS(0, ks.DeleteApp(AppName));
}

int main(void)
{
    HMODULE library;
    HANDLE host;
    LONG expected;

    library = LoadLibraryA("KoSched.dll");
    if (library == NULL) {
        printf("FAILED: LoadLibraryA(\"KoSched.dll\"): error %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    if (!Resolve(library))
        return 1;

    /* No host yet: nothing to send to. */
    CHECK(ks.RefreshTessary() == 0);

    hostReady = CreateEventA(NULL, TRUE, FALSE, NULL);
    host = CreateThread(NULL, 0, HostThread, NULL, 0, NULL);
    WaitForSingleObject(hostReady, INFINITE);
    CHECK(hostWindow != NULL);
    CHECK(ks.RefreshTessary() == 1);
    CHECK(refreshes == 1);

    /* A leftover of an earlier run goes first. */
    ks.DeleteApp(AppName);
    refreshes = 0;

    RegisterReadBackDelete();
    /* CreateApp, ScheduleEvent twice, CreateMenu, DeleteMenu, DeleteEvent, DeleteApp;
     * the Set, Get, Free and Enum calls send nothing. */
    expected = 7;
    if (refreshes != expected) {
        printf("FAILED: %ld refresh messages, expected %ld\n", (long)refreshes, (long)expected);
        failures++;
    }
    FaultsComeBackAsTheirCode();

    PostMessageA(hostWindow, WM_CLOSE, 0, 0);
    WaitForSingleObject(host, INFINITE);
    FreeLibrary(library);
    printf("%s: %d failed check(s)\n", failures ? "FAILED" : "PASSED", failures);
    return failures ? 1 : 0;
}
