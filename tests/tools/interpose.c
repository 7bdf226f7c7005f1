/* interpose.c - a program that defines functions of the same names as
 * libkosched.so's exports (RegOpenKeyA, RegQueryValueExA, KoSchedSetAppParams),
 * each failing with ERROR_ACCESS_DENIED, exports them dynamically, and links
 * the shared library. The library's own calls must still reach its own
 * functions: an application registered through KoSchedCreateApp reads back
 * with status 0, and none of the program's functions is called by the library.
 * Runs on a store in a new temporary directory, removed at the end. */
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <KoSched.h>
#include <kosched_registry.h>

static int ownCalls;

LONG RegOpenKeyA(HKEY parent, LPCSTR path, PHKEY out)
{
    (void)parent;
    (void)path;
    if (out)
        *out = NULL;
    ++ownCalls;
    return ERROR_ACCESS_DENIED;
}

LONG RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData)
{
    (void)key;
    (void)name;
    (void)reserved;
    (void)type;
    (void)data;
    (void)cbData;
    ++ownCalls;
    return ERROR_ACCESS_DENIED;
}

DWORD WINAPI KoSchedSetAppParams(LPCSTR appName, const KoSchedAppParams *params)
{
    (void)appName;
    (void)params;
    ++ownCalls;
    return ERROR_ACCESS_DENIED;
}

static int RemoveEntry(const char *path, const struct stat *st, int flag, struct FTW *ftw)
{
    (void)st;
    (void)flag;
    (void)ftw;
    return remove(path);
}

static int Check(void)
{
    KoSchedAppParams params;
    char name[] = "Interposed App";
    DWORD status;
    HKEY key = NULL;

    memset(&params, 0, sizeof params);
    params.cbSize = sizeof params;
    params.AppName = name;
    status = KoSchedCreateApp("Interposer", &params);
    if (status != 0) {
        fprintf(stderr, "interpose: KoSchedCreateApp: %lu, expected 0\n", (unsigned long)status);
        return 1;
    }
    memset(&params, 0, sizeof params);
    params.cbSize = sizeof params;
    status = KoSchedGetAppParams("Interposer", &params);
    if (status != 0) {
        fprintf(stderr, "interpose: KoSchedGetAppParams: %lu, expected 0\n", (unsigned long)status);
        return 1;
    }
    if (params.AppName == NULL || strcmp(params.AppName, name) != 0) {
        fprintf(stderr, "interpose: AppName \"%s\", expected \"%s\"\n", params.AppName ? params.AppName : "(null)",
                name);
        return 1;
    }
    KoSchedFreeAppParams(&params);
    if (ownCalls != 0) {
        fprintf(stderr, "interpose: the library called the program's functions %d times\n", ownCalls);
        return 1;
    }
    /* The program itself sees its own definitions. */
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software", &key) != ERROR_ACCESS_DENIED || ownCalls != 1) {
        fprintf(stderr, "interpose: the program's own RegOpenKeyA was not called\n");
        return 1;
    }
    printf("interpose: KoSchedGetAppParams 0, AppName \"%s\", the program's functions untouched\n", name);
    return 0;
}

int main(void)
{
    const char *tmp = getenv("TMPDIR");
    char dir[4096];
    char path[4200];
    int result;

    snprintf(dir, sizeof dir, "%s/kosched-interpose-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (mkdtemp(dir) == NULL) {
        perror("interpose: mkdtemp");
        return 1;
    }
    snprintf(path, sizeof path, "%s/registry.db", dir);
    setenv("KOSCHED_REGISTRY", path, 1);
    snprintf(path, sizeof path, "%s/run", dir);
    setenv("KOSCHED_RUNTIME_DIR", path, 1);
    result = Check();
    nftw(dir, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return result;
}
