/* refresh.cpp - the host refresh: tells the resident host agent to reload. */
#include "frame.h"

/* Finds the host's window by class (any title) and sends it the refresh message,
 * waiting until the host has handled it. No window: 0, nothing sent.
 *
 * Whatever the calling thread's call wrote is committed first, so that the host
 * sees it when it reloads and no lock is held while the host runs. When that
 * commit fails the writes are lost: nothing is sent (the host would reload the
 * old state), 0 is returned, and the call that asked for the refresh returns the
 * commit's status. Inside a group of calls that commits as one, the refresh
 * waits for the group's end, which sends one for the whole group; 0 here. */
LRESULT WINAPI KoSchedRefreshTessary(void)
{
    HWND window;

    if (PlatformDeferRefresh())
        return 0;
    if (PlatformFlush() != ERROR_SUCCESS)
        return 0;
    window = FindWindowA(KOSCHED_HOST_CLASS, NULL);
    if (window == NULL)
        return 0;
    return SendMessageA(window, KOSCHED_REFRESH_MESSAGE, 0, 0);
}
