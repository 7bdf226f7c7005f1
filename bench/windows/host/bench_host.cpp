// bench_host.cpp - a host window for the Windows bench: owns a window of class
// "RDTessaryClass" and answers the refresh message (0x0602) with 1 at once,
// in a Wine process of its own, so that the bench's write calls are timed with
// the cross-process message each one sends to its host.
//
// Usage: kosched_bench_host [SECONDS]   (ends after SECONDS, 600 by default)
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "KoSched.h"

namespace {

LRESULT CALLBACK HostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == KOSCHED_REFRESH_MESSAGE)
        return 1;
    if (message == WM_TIMER) {
        DestroyWindow(window);
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

} // namespace

int main(int argc, char **argv)
{
    UINT seconds = argc > 1 ? (UINT)atoi(argv[1]) : 600;
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = HostProc;
    windowClass.hInstance = GetModuleHandleA(NULL);
    windowClass.lpszClassName = KOSCHED_HOST_CLASS;
    if (!RegisterClassA(&windowClass)) {
        fprintf(stderr, "kosched_bench_host: RegisterClassA failed (%lu)\n", GetLastError());
        return 1;
    }
    // A top-level window, never shown: FindWindowA finds it (a message-only
    // window it would not).
    HWND window = CreateWindowA(KOSCHED_HOST_CLASS, "KoSched bench host", WS_OVERLAPPED, 0, 0, 10, 10, NULL, NULL,
                                windowClass.hInstance, NULL);
    if (window == NULL) {
        fprintf(stderr, "kosched_bench_host: CreateWindowA failed (%lu)\n", GetLastError());
        return 1;
    }
    SetTimer(window, 1, seconds * 1000, NULL);
    printf("kosched_bench_host: owning \"%s\"\n", KOSCHED_HOST_CLASS);
    fflush(stdout);
    MSG message;
    while (GetMessageA(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return 0;
}
