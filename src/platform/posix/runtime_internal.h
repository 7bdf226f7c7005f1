/* runtime_internal.h - what the pieces of the POSIX platform layer share among
 * themselves: the fault probe of the barrier, the test seams' settings, and the
 * code page table. Nothing here is exported from libkosched.so. */
#ifndef KOSCHED_RUNTIME_INTERNAL_H
#define KOSCHED_RUNTIME_INTERNAL_H

#include "platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A piece of work that may touch unreadable memory. */
typedef void (*PlatformProbeBody)(void *arg);

/* Runs body(arg) on a probe target of the calling thread's barrier stack: a
 * fault while it runs ends it and makes the result FALSE; TRUE when it ran to
 * its end. Unlike PlatformGuard, a C++ exception is not caught here (the bodies
 * are the layer's own code, which throws none). */
BOOL PlatformProbe(PlatformProbeBody body, void *arg);

/* Called before the body of the innermost barrier runs code of the caller (a
 * callback) or lets the host run: saves the thread's signal mask, which that
 * code may change, so that a fault caught afterwards restores it. */
void PlatformBeforeCallout(void);

/* The exception code that a fault signal stands for (0 when the signal is not
 * one the barrier turns into an exception). */
DWORD PlatformFaultCode(int signo, int code);

/* Seams: TRUE and the set time in *now while a clock is set. */
BOOL SeamClockNow(SYSTEMTIME *now);
/* TRUE when this allocation is the one planned to fail (counts it). */
BOOL SeamAllocationFails(void);
/* TRUE while an allocation is planned to fail. */
BOOL SeamAllocationPlanned(void);
/* The code page chosen by a test, or 0. */
UINT SeamCodePage(void);

/* The ANSI code page that a character set name stands for: UTF-8 -> 65001,
 * Shift_JIS (SJIS, CP932, Windows-31J) -> 932, anything else -> 1252. */
UINT PlatformCodePageOfCharset(const char *charset);

/* Whether the store calls use now is the machine store. */
BOOL PlatformStoreIsMachine(void);
/* The path of the store calls use now, into out (terminated); its length, 0
 * when it cannot be formed or does not fit. */
size_t PlatformStorePath(char *out, size_t size);

/* The directory that holds the host window sockets, as the environment names
 * it; "" when it cannot be formed. */
void PlatformRuntimeDir(char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* KOSCHED_RUNTIME_INTERNAL_H */
