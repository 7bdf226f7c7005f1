/* transaction.h - the transactions registry operations run in (transaction.cpp).
 *
 * Each thread has its own SQLite connection to the store file and its own
 * transaction state. A transaction is opened by the first registry operation
 * that needs one and closed:
 *  - outside any exported call and outside KsRegistryBegin: at the end of that
 *    one operation (committed on success, rolled back on failure);
 *  - inside an exported call: when the call that opened it ends, or at
 *    PlatformFlush (always committed, whatever the call's status);
 *  - inside KsRegistryBegin: at KsRegistryEnd only. */
#ifndef KOSCHED_REGISTRY_TRANSACTION_H
#define KOSCHED_REGISTRY_TRANSACTION_H

#include "kosched_types.h"
#include "state.h"

namespace ksreg {

/* BeginOperation and EndOperation past the case every read inside a call or
 * a group meets (the transaction is open and stays open), which they answer
 * inline. */
LONG BeginOperationSlow(bool writes);
LONG EndOperationSlow(LONG status);

/* Opens a transaction for one operation unless one is open: resolves the store
 * path, (re)opens the connection when the path or the file changed, and begins
 * IMMEDIATE when the operation may write or runs inside a call (DEFERRED for a
 * read-only store or a standalone read). */
inline LONG BeginOperation(bool writes)
{
    const ThreadState &state = State();
    if (!writes && state.transaction && !state.grouped)
        return ERROR_SUCCESS;
    return BeginOperationSlow(writes);
}
/* Ends the operation: a standalone operation's transaction is committed (or
 * rolled back when status is not 0). Returns the final status. */
inline LONG EndOperation(LONG status)
{
    const ThreadState &state = State();
    if (!state.transaction || state.grouped || state.callDepth > 0)
        return status;
    return EndOperationSlow(status);
}
/* Notes that a statement failed: when SQLite rolled the transaction back on its
 * own, the state follows. Returns the mapped status. */
LONG StatementFailed(int rc);
/* Commits (or rolls back) the open transaction, resetting every statement first.
 * Returns a registry status; the transaction is closed either way. */
LONG FinishTransaction(bool commit);

/* The per-call hooks. CallEnd returns the status of the commit that ended the
 * call's transaction (0 when it committed, or had nothing to commit), else the
 * first failure that lost writes of the call before (see Flush). Flush commits
 * the open transaction (nothing inside a group) and returns the commit's status;
 * a failure is kept for the calls whose writes were lost. DeferRefresh: inside a
 * group, notes that KsRegistryEnd must refresh the host and returns true. */
void CallBegin(bool readOnly);
LONG CallEnd();
LONG Flush();
bool DeferRefresh();
/* A key's record did not decode: inside an exported call, the call writes
 * nothing and fails with ERROR_BADDB, and so does the group it runs in. */
void NoteDamagedRecord();

} // namespace ksreg

#endif /* KOSCHED_REGISTRY_TRANSACTION_H */
