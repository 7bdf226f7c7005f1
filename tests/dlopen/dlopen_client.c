/* dlopen_client.c - loads the built libkosched.so at run time, as a plugin host
 * or a language binding does (dlopen, dlsym, no link-time dependency), and
 * checks that it works there: an application registered and read back on the
 * main thread and on a new thread, a fault in a bad record caught by the
 * library's barrier on a thread whose first call it is, and the library still
 * mapped after dlclose (its signal handlers stay installed).
 *
 * Usage: kosched_dlopen_client PATH-OF-LIBKOSCHED.SO
 * Works in a store of its own in a new temporary directory, removed at the end.
 * Prints one line per failed check and exits 1 then. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <ftw.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <KoSched.h>

typedef DWORD(WINAPI *CreateAppFn)(LPCSTR, const KoSchedAppParams *);
typedef DWORD(WINAPI *GetAppParamsFn)(LPCSTR, KoSchedAppParams *);
typedef DWORD(WINAPI *FreeAppParamsFn)(KoSchedAppParams *);
typedef DWORD(WINAPI *DeleteAppFn)(LPCSTR);

static CreateAppFn createApp;
static GetAppParamsFn getAppParams;
static FreeAppParamsFn freeAppParams;
static DeleteAppFn deleteApp;
static int failures;

static void Fail(const char *what, unsigned long got, unsigned long expected)
{
    fprintf(stderr, "dlopen client: %s: got %lu (0x%lx), expected %lu (0x%lx)\n", what, got, got, expected, expected);
    failures++;
}

static void CheckText(const char *what, const char *got, const char *expected)
{
    if (got == NULL || strcmp(got, expected) != 0) {
        fprintf(stderr, "dlopen client: %s: got \"%s\", expected \"%s\"\n", what, got ? got : "(null)", expected);
        failures++;
    }
}

/* Reads "DlopenApp" back and compares it with what main registered. */
static void ReadBack(const char *where)
{
    KoSchedAppParams params;
    char what[128];
    memset(&params, 0xbd, sizeof params);
    params.cbSize = sizeof params;
    DWORD status = getAppParams("DlopenApp", &params);
    snprintf(what, sizeof what, "KoSchedGetAppParams on %s", where);
    if (status != 0) {
        Fail(what, status, 0);
        return;
    }
    CheckText(what, params.AppName, "Loaded with dlopen");
    CheckText(what, params.BasePath, "/opt/dlopen\\");
    CheckText(what, params.ToolTip, "tip");
    if (params.Display != 3)
        Fail(what, params.Display, 3);
    freeAppParams(&params);
}

/* The page no record may be read from. */
static void *unreadable;

static void *OnNewThread(void *arg)
{
    (void)arg;
    ReadBack("a new thread");
    return NULL;
}

static void *FaultOnNewThread(void *arg)
{
    (void)arg;
    /* The first call of this thread: the barrier's slot for it is set by this
     * call, and its fault handler must find it. */
    DWORD status = getAppParams("DlopenApp", (KoSchedAppParams *)unreadable);
    if (status != EXCEPTION_ACCESS_VIOLATION)
        Fail("KoSchedGetAppParams with an unreadable record, on a new thread", status, EXCEPTION_ACCESS_VIOLATION);
    ReadBack("the thread after its fault");
    return NULL;
}

static void RunThread(void *(*body)(void *))
{
    pthread_t thread;
    if (pthread_create(&thread, NULL, body, NULL) != 0) {
        Fail("pthread_create", 1, 0);
        return;
    }
    pthread_join(thread, NULL);
}

static int RemoveEntry(const char *path, const struct stat *info, int flag, struct FTW *ftw)
{
    (void)info;
    (void)flag;
    (void)ftw;
    return remove(path);
}

static void *Symbol(void *library, const char *name)
{
    void *found = dlsym(library, name);
    if (found == NULL) {
        fprintf(stderr, "dlopen client: dlsym %s: %s\n", name, dlerror());
        exit(1);
    }
    return found;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s PATH-OF-LIBKOSCHED.SO\n", argv[0]);
        return 2;
    }
    const char *tmp = getenv("TMPDIR");
    char dir[4096];
    snprintf(dir, sizeof dir, "%s/kosched-dlopen-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (mkdtemp(dir) == NULL) {
        perror("dlopen client: mkdtemp");
        return 1;
    }
    char path[4200];
    snprintf(path, sizeof path, "%s/registry.db", dir);
    setenv("KOSCHED_REGISTRY", path, 1);
    snprintf(path, sizeof path, "%s/run", dir);
    setenv("KOSCHED_RUNTIME_DIR", path, 1); /* no host window there */

    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen client: dlopen %s: %s\n", argv[1], dlerror());
        nftw(dir, RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
        return 1;
    }
    createApp = (CreateAppFn)Symbol(library, "KoSchedCreateApp");
    getAppParams = (GetAppParamsFn)Symbol(library, "KoSchedGetAppParams");
    freeAppParams = (FreeAppParamsFn)Symbol(library, "KoSchedFreeAppParams");
    deleteApp = (DeleteAppFn)Symbol(library, "KoSchedDeleteApp");
    unreadable = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

    KoSchedAppParams params;
    char appName[] = "Loaded with dlopen", basePath[] = "/opt/dlopen", toolTip[] = "tip";
    memset(&params, 0, sizeof params);
    params.cbSize = sizeof params;
    params.AppName = appName;
    params.BasePath = basePath;
    params.ToolTip = toolTip;
    params.Display = 3;
    DWORD status = createApp("DlopenApp", &params);
    if (status != 0)
        Fail("KoSchedCreateApp", status, 0);
    ReadBack("the main thread");
    RunThread(OnNewThread);
    RunThread(FaultOnNewThread);
    status = getAppParams("DlopenApp", (KoSchedAppParams *)unreadable);
    if (status != EXCEPTION_ACCESS_VIOLATION)
        Fail("KoSchedGetAppParams with an unreadable record", status, EXCEPTION_ACCESS_VIOLATION);
    status = deleteApp("DlopenApp");
    if (status != 0)
        Fail("KoSchedDeleteApp", status, 0);

    dlclose(library);
    if (dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) == NULL) {
        fprintf(stderr, "dlopen client: the library was unmapped by dlclose\n");
        failures++;
    }
    munmap(unreadable, 4096);
    nftw(dir, RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
    if (failures == 0)
        printf("dlopen client: %s works when loaded with dlopen\n", argv[1]);
    return failures == 0 ? 0 : 1;
}
