/* Registers an application through an installed libkosched.so, reads it back,
 * and lists the applications: prints "consumer: <AppName> <count>". */
#include <stdio.h>
#include <string.h>

#include <KoSched.h>
#include <kosched_registry.h>

/* Takes one application through create, read-back and enumeration, stopping at the first failure
   with exit code 1, while the callback tallies into main's count through the address passed as its
   context. */
static DWORD WINAPI Count(LPCSTR appName, KoSchedAppParams *params, KOSCHED_CONTEXT context)
{
    (void)appName;
    (void)params;
    ++*(int *)context;
    return 0;
}

int main(void)
{
    KoSchedAppParams params;
    char name[] = "Consumer App";
    DWORD status;
    int count = 0;

    memset(&params, 0, sizeof params);
    params.cbSize = sizeof params;
    params.AppName = name;
    status = KoSchedCreateApp("Consumer", &params);
    if (status != 0) {
        fprintf(stderr, "consumer: KoSchedCreateApp: %lu\n", (unsigned long)status);
        return 1;
    }
    /* Clearing drops the pointer to name, so the comparison below can't pass on a value left over
       from the create call. */
    memset(&params, 0, sizeof params);
    params.cbSize = sizeof params;
    status = KoSchedGetAppParams("Consumer", &params);
    /* A missing or different name fails here too, and then the message shows status 0. */
    if (status != 0 || params.AppName == NULL || strcmp(params.AppName, name) != 0) {
        fprintf(stderr, "consumer: KoSchedGetAppParams: %lu\n", (unsigned long)status);
        return 1;
    }
    KoSchedFreeAppParams(&params);
    status = KoSchedEnumApps(Count, (KOSCHED_CONTEXT)&count);
    if (status != 0) {
        fprintf(stderr, "consumer: KoSchedEnumApps: %lu\n", (unsigned long)status);
        return 1;
    }
    printf("consumer: %s %d (store %s)\n", name, count, KsRegistryPath());
    return 0;
}
