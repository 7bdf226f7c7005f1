/* call.cpp - the per-call transaction hooks of the POSIX platform layer.
 *
 * An exported call's registry work is one SQLite transaction on the calling
 * thread's connection: the first registry operation inside the call opens it
 * (BEGIN IMMEDIATE, so that the call's reads and writes see one state and a
 * write never fails to upgrade; DEFERRED on a read-only store), and the end of
 * the call that opened it commits it, whatever the call's status (a failing
 * call's writes, its own rollback included, stay as on Windows). PlatformFlush
 * commits at once; the next operation opens a new transaction. A process that
 * dies inside a call leaves the store as it was before the call.
 *
 * A commit that fails (a full disk, an I/O error) loses the transaction's
 * writes. At the end of a call its status is the call's; at a PlatformFlush it
 * is returned, and also kept for every call whose writes that transaction held
 * (the one that opened it and those nested in it), whose ends report it. The
 * same holds when SQLite undoes a call's transaction by itself in the middle of
 * the call: the later work of the call cannot bring the lost writes back.
 *
 * A call that only reads (a Get or an enumeration) opens a DEFERRED transaction
 * instead: in WAL mode it reads one consistent snapshot and never waits for a
 * writer, however busy the store is. The end of a call reports a failed commit
 * (a full disk, an I/O error), so that the call does not report success for
 * writes that were lost.
 *
 * Calls nest. Normally the outermost call opened the transaction and its end
 * commits. A call made from a caller's callback, after the outer call flushed,
 * opens its own transaction and commits it when it returns, so that no lock is
 * held while the callback runs on. While KsRegistryBegin is active on the thread
 * none of this commits: the group ends at KsRegistryEnd, and a refresh asked for
 * inside the group is sent once, when the group has committed. */
#include "platform.h"

#include "internal.h"
#include "runtime_internal.h"

extern "C" {

void PlatformCallBegin(BOOL readOnly)
{
    ksreg::CallBegin(readOnly != FALSE);
}

LONG PlatformCallEnd(void)
{
    return ksreg::CallEnd();
}

LONG PlatformFlush(void)
{
    /* The core flushes before every callout. */
    PlatformBeforeCallout();
    return ksreg::Flush();
}

BOOL PlatformDeferRefresh(void)
{
    return ksreg::DeferRefresh() ? TRUE : FALSE;
}

} // extern "C"
