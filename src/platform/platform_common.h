/* platform_common.h - what the core needs from a platform layer beyond the
 * Windows functions it calls by name. Each platform folder implements these,
 * each contract in a file of the same name on both sides: the fault barrier in
 * barrier.cpp, the unit of work and the store's mark in unit.cpp, the records
 * kept between calls in kept.cpp (below registry/ on POSIX). */
#ifndef KOSCHED_PLATFORM_COMMON_H
#define KOSCHED_PLATFORM_COMMON_H

#ifdef __cplusplus
extern "C" {
#endif

/* A piece of work run inside the fault barrier; returns a status. */
typedef DWORD (*PlatformBody)(void *arg);

/* Runs body(arg) inside a fault barrier and returns its status. A fault or
 * exception raised while it runs (a bad pointer, a fault in a platform call or in
 * a caller's callback, a C++ exception leaving a callback) ends the body at once
 * and its exception code is returned instead. Barriers nest, per thread. */
DWORD PlatformGuard(PlatformBody body, void *arg);

/* An exported call begins / ends on this thread. The registry work between the
 * two is one unit: its writes become visible to other parties together, at the
 * end of the call or at PlatformFlush. Calls nest. A call that only reads says so
 * (readOnly TRUE): it never waits for a writer. PlatformCallEnd returns the
 * status of making the call's writes durable: 0 when they are (or there were
 * none), else the first failure met in the call, at its end or at a
 * PlatformFlush inside it (a flush made by a call nested in it counts for both).
 * A call that ends with another status has lost those writes. */
void PlatformCallBegin(BOOL readOnly);
LONG PlatformCallEnd(void);

/* Makes everything the current call wrote visible now and holds no lock on the
 * store afterwards: called before another party runs (a caller's callback, the
 * host reloading). The call's later registry work starts a new unit. Returns 0
 * when the writes are durable, else the status of the failure: the writes are
 * lost, no lock is held, and PlatformCallEnd reports the same status. Inside a
 * group of calls that commits as one (see PlatformDeferRefresh) nothing is
 * committed and 0 is returned. */
LONG PlatformFlush(void);

/* A mark of the state a call read: taken inside the unit of work the reads ran
 * in (before the PlatformFlush that ends it), it lets the call learn later, after
 * another party ran (a caller's callback), whether what it read is still what
 * the store holds. PlatformStoreChanged is FALSE only when nothing has been
 * written to the store since the mark was taken, by anybody: this thread, another
 * thread or another process. A mark taken outside a unit that read, and every
 * mark of a platform that cannot tell, always gives TRUE. */
typedef struct PlatformStoreMark {
    DWORD words[16];
} PlatformStoreMark;
void PlatformMarkStore(PlatformStoreMark *mark);
BOOL PlatformStoreChanged(const PlatformStoreMark *mark);
/* Whether PlatformStoreChanged can ever answer FALSE: FALSE on a platform that
 * cannot tell, where anything read before another party ran must be read
 * again. */
BOOL PlatformTellsStoreChanges(void);

/* Records kept between calls: a record just read whole from the store inside
 * an exported call that only reads, kept under the names it was read by (first
 * and second, compared as the registry compares key names) and its size, with
 * the offsets of its count string fields; PlatformRecallRecord gives its image
 * back while nothing has been written to the store since it was read (by
 * anybody, as PlatformStoreChanged tells), before the call has read anything
 * itself. The image's string fields are NULL; strings[i] receives the string of
 * offsets[i] (NULL when it had none), valid until the next registry operation
 * of the thread. NULL when nothing is kept under the names, the store changed,
 * or the platform keeps nothing. PlatformKeepRecord keeps nothing where the
 * read may not stand for the store (inside a transaction that wrote, a read
 * that met damage, a test seam planned). */
void PlatformKeepRecord(LPCSTR first, LPCSTR second, const void *record, DWORD size, const DWORD *offsets, DWORD count);
const void *PlatformRecallRecord(LPCSTR first, LPCSTR second, DWORD size, const DWORD *offsets, LPCSTR *strings,
                                 DWORD count);

/* Whether a refresh of the host must wait: inside a group of calls that the
 * platform commits as one (the POSIX store's KsRegistryBegin/KsRegistryEnd),
 * the group holds the store's write lock until its end, so a host that reloads
 * or writes would wait for it. Then this notes that the group's end is to send
 * one refresh, once it has committed, and returns TRUE; elsewhere FALSE. */
BOOL PlatformDeferRefresh(void);

#ifdef __cplusplus
}
#endif

#endif /* KOSCHED_PLATFORM_COMMON_H */
