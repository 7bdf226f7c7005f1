/* seams.h - test seams of a platform layer: the clock, allocation failures,
 * registry failures, the open-key count and the ANSI code page. Only tests use
 * them; the POSIX layer has them built in (not exported from libkosched.so), the
 * Windows test build adds them around the real services. */
#ifndef KOSCHED_SEAMS_H
#define KOSCHED_SEAMS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Every GetLocalTime returns *now from here on; NULL goes back to the real clock. */
void SeamSetClock(const SYSTEMTIME *now);
/* The nth LocalAlloc from now on (1 = the next one) fails; 0 stops failing. */
void SeamFailAllocation(long nth);
/* The nth call (1 = the next one) of the registry function named op
 * ("RegOpenKeyA", "RegCreateKeyA", "RegDeleteKeyA", "RegQueryValueExA",
 * "RegSetValueExA", "RegDeleteValueA", "RegEnumKeyA", "RegEnumValueA"; on the
 * POSIX store also "Commit", the commit that ends a transaction, which then
 * rolls back) fails with status and does nothing; every later call too when
 * repeat is non-zero.
 * op NULL clears every planned failure. */
void SeamFailRegistry(const char *op, LONG status, long nth, int repeat);
/* Non-zero while a planned failure is still to come: an allocation's, or a
 * registry function's whose planned call has not been made yet. A test that
 * fails the 1st, 2nd, 3rd ... call of an operation in turn is done with the
 * first run that leaves its planned failure unused. */
int SeamFailurePending(void);
/* Counts the calls of every registry function (the names above) made from now
 * on, in every thread of this process, starting from 0; 0 stops counting. */
void SeamCountRegistry(int on);
/* The calls of the registry function named op counted so far. */
long SeamRegistryCalls(const char *op);
/* The number of key handles open now, in every thread of this process. */
long SeamOpenKeyCount(void);
/* The ANSI code page (1252, 932, 65001); 0 goes back to the locale's. */
void SeamSetCodePage(UINT codePage);

#ifdef __cplusplus
}
#endif

#endif /* KOSCHED_SEAMS_H */
