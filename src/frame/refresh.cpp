/* refresh.cpp - the host refresh: tells the resident host agent to reload. */
#include "frame.h"

/* Finds the host's window by class (any title) and sends it the refresh message,
 * waiting until the host has handled it. No window: 0, nothing sent. */
LRESULT WINAPI KoSchedRefreshTessary(void)
{
    HWND window;

    /* Whatever the calling thread's call wrote must be visible to the host when
     * it reloads, and no lock may be held while the host runs. */
    PlatformFlush();
    window = FindWindowA(KOSCHED_HOST_CLASS, NULL);
    if (window == NULL)
        return 0;
    return SendMessageA(window, KOSCHED_REFRESH_MESSAGE, 0, 0);
}
