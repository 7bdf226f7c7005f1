/* A program with X11's BOOL and BYTE (<X11/Xmd.h>, as a tray agent has them)
 * that uses an installed libkosched.so through KOSCHED_NO_WIN32_NAMES and the
 * KS_ names: registers an application, reads it back, opens its key with the
 * registry functions and asks for a word of the name tables. Prints "x11 consumer: <AppName> (BOOL is X11's)".
 * Builds as C and as C++. */
#define KOSCHED_NO_WIN32_NAMES
#include <X11/Xmd.h>

/* A Windows name the program gives a meaning of its own before KoSched's
 * headers, which use the name in their declarations: the meaning survives. */
#define DWORD "the program's DWORD"

#include <KoSched.h>
#include <kosched_registry.h>
#include <kosched_window.h>
#include <kosched_names.h>

#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>

static KS_DWORD KS_WINAPI CountApps(KS_LPCSTR appName, KoSchedAppParams *params, KOSCHED_CONTEXT context)
{
    (void)appName;
    (void)params;
    ++*(int *)context;
    return 0;
}

int main(void)
{
    KoSchedAppParams params;
    char name[] = "X11 App";
    KS_DWORD status;
    KS_HKEY key = NULL;
    BOOL x11Bool = True; /* X11's BOOL (one byte) and True */
    int count = 0;

    if (sizeof(BOOL) != 1 || sizeof(KS_BOOL) != 4 || x11Bool != 1) {
        fprintf(stderr, "x11 consumer: BOOL is %u bytes, KS_BOOL %u\n", (unsigned)sizeof(BOOL),
                (unsigned)sizeof(KS_BOOL));
        return 1;
    }
    if (strcmp(DWORD, "the program's DWORD") != 0 || KOSCHED_REFRESH_MESSAGE != 0x0602)
        return 1;

    memset(&params, 0, sizeof params);
    params.cbSize = sizeof params;
    params.AppName = name;
    status = KoSchedCreateApp("X11Consumer", &params);
    if (status != KS_ERROR_SUCCESS) {
        fprintf(stderr, "x11 consumer: KoSchedCreateApp: %lu\n", (unsigned long)status);
        return 1;
    }
    memset(&params, 0, sizeof params);
    params.cbSize = sizeof params;
    status = KoSchedGetAppParams("X11Consumer", &params);
    if (status != KS_ERROR_SUCCESS || params.AppName == NULL || strcmp(params.AppName, name) != 0) {
        fprintf(stderr, "x11 consumer: KoSchedGetAppParams: %lu\n", (unsigned long)status);
        return 1;
    }
    KoSchedFreeAppParams(&params);
    if (KoSchedEnumApps(CountApps, (KOSCHED_CONTEXT)&count) != 0 || count < 1) {
        fprintf(stderr, "x11 consumer: KoSchedEnumApps found %d\n", count);
        return 1;
    }
    status = (KS_DWORD)RegOpenKeyA(KS_HKEY_LOCAL_MACHINE, KOSCHED_SETTINGS_ROOT "X11Consumer", &key);
    if (status != KS_ERROR_SUCCESS || RegCloseKey(key) != KS_ERROR_SUCCESS) {
        fprintf(stderr, "x11 consumer: RegOpenKeyA: %lu\n", (unsigned long)status);
        return 1;
    }
    if (KsRegistryBegin() != KS_ERROR_SUCCESS || KsRegistryEnd(KS_FALSE) != KS_ERROR_SUCCESS) {
        fprintf(stderr, "x11 consumer: KsRegistryBegin/End failed\n");
        return 1;
    }
    if (KsScheduleTypeName(1) == NULL || strcmp(KsScheduleTypeName(1), "Interval") != 0 ||
        KsEventTypeName(KOSCHED_EVENT_TYPE_COUNT) != NULL) {
        fprintf(stderr, "x11 consumer: the name tables are not the library's words\n");
        return 1;
    }
    printf("x11 consumer: %s (BOOL is X11's)\n", name);
    return 0;
}
