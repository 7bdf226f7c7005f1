/* transaction.cpp - the transactions registry operations run in: one per
 * standalone operation, one per exported call (the unit of work the core's
 * per-call hooks in unit.cpp name), one per KsRegistryBegin group.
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

#include "KoSched.h"
#include "cache.h"
#include "checkpoint.h"
#include "connection.h"
#include "seam.h"
#include "state.h"
#include "transaction.h"
#include "runtime_internal.h"

namespace ksreg {

namespace {

/* Opens a transaction on this thread's connection (resolving the store path
 * first). */
LONG OpenTransaction(ThreadState &state, bool immediate)
{
    LONG status = ConnectToStore(state.connection);
    if (status != ERROR_SUCCESS)
        return status;
    Connection &connection = state.connection;
    bool deferred = !immediate || connection.readOnly;
    /* A reading transaction's mark (MarkStore) holds the log's state read
     * before the transaction takes its snapshot, at its first read. */
    connection.cache.walAtBeginValid = deferred && ReadWalHeader(connection, connection.cache.walAtBegin);
    int rc = RunControl(connection, deferred ? kBeginDeferred : kBeginImmediate);
    if (rc != SQLITE_OK)
        return MapResult(rc, connection.db);
    state.transaction = true;
    state.transactionDepth = state.callDepth;
    CacheTransactionOpened(connection);
    return ERROR_SUCCESS;
}

/* Keeps the status of a commit that lost the open transaction's writes for
 * every call they belonged to: the call that opened it and those nested in it.
 * The first failure of each call stays. */
void NoteLostWrites(ThreadState &state, LONG status)
{
    int depth = state.transactionDepth > 0 ? state.transactionDepth : 1;
    for (; depth <= state.callDepth && depth <= ThreadState::kReadOnlyDepths; depth++)
        if (state.lostWrites[depth - 1] == ERROR_SUCCESS)
            state.lostWrites[depth - 1] = status;
}

/* Tells the host to reload, as the library's own refresh does once a call's
 * writes are committed: the "RDTessaryClass" window, when there is one, is
 * sent the refresh message, and this returns once the host has answered (the
 * reply is not needed). Outside any transaction: nothing is left to commit
 * and no lock is held while the host runs. */
void RefreshHost()
{
    PlatformBeforeCallout();
    HWND window = FindWindowA(KOSCHED_HOST_CLASS, NULL);
    if (window != NULL)
        SendMessageA(window, KOSCHED_REFRESH_MESSAGE, 0, 0);
}

} // namespace

LONG BeginOperationSlow(bool writes)
{
    ThreadState &state = State();
    if (state.grouped && state.groupFailure != ERROR_SUCCESS)
        return state.groupFailure;
    /* A call whose writes were lost does no more work of its own: what it would
     * write now would be committed without what went before (calls it makes, a
     * rollback say, still run). */
    if (!state.transaction && state.callDepth > 0 && state.callDepth <= ThreadState::kReadOnlyDepths &&
        state.lostWrites[state.callDepth - 1] != ERROR_SUCCESS)
        return state.lostWrites[state.callDepth - 1];
    if (!state.transaction) {
        bool readOnlyCall = state.callDepth > 0 && state.callDepth <= ThreadState::kReadOnlyDepths &&
                            state.readOnlyCall[state.callDepth - 1];
        LONG status = OpenTransaction(state, writes || (state.callDepth > 0 && !readOnlyCall) || state.grouped);
        if (status != ERROR_SUCCESS)
            return status;
    }
    /* A store the caller cannot write refuses every write before anything is
     * changed, in memory too; the calls it was made for report it, also those
     * whose single writes report nothing (their writes are lost). */
    if (writes && state.connection.readOnly) {
        if (state.callDepth > 0)
            NoteLostWrites(state, ERROR_ACCESS_DENIED);
        return ERROR_ACCESS_DENIED;
    }
    if (writes)
        NoteCacheWrites(state.connection);
    return ERROR_SUCCESS;
}

LONG EndOperationSlow(LONG status)
{
    /* Every statement was reset by its user; the end of the transaction resets
     * any that were not. */
    LONG finished = FinishTransaction(status == ERROR_SUCCESS);
    return status != ERROR_SUCCESS ? status : finished;
}

LONG StatementFailed(int rc)
{
    ThreadState &state = State();
    LONG status = MapResult(rc, state.connection.db);
    if (state.transaction && state.connection.db != nullptr && sqlite3_get_autocommit(state.connection.db)) {
        /* SQLite undid the whole transaction itself (I/O error, full disk). */
        if (state.grouped)
            state.groupFailure = status;
        else if (CacheWrites(state.connection))
            NoteLostWrites(state, status);
        state.transaction = false;
        DropValueCache(state.connection);
        UncheckCache(state.connection);
    }
    return status;
}

LONG FinishTransaction(bool commit)
{
    ThreadState &state = State();
    Connection &connection = state.connection;
    ResetStatements(connection);
    if (!state.transaction) {
        UncheckCache(connection);
        return ERROR_SUCCESS;
    }
    if (connection.db == nullptr || sqlite3_get_autocommit(connection.db)) {
        state.transaction = false;
        DropValueCache(connection);
        UncheckCache(connection);
        return ERROR_SUCCESS;
    }
    /* A transaction that may have written counts, whatever its end: the
     * store's change mark compares the count. */
    if (CacheWrites(connection))
        connection.writes++;
    /* A call that met a damaged record writes nothing. */
    bool refused = commit && state.damage != ERROR_SUCCESS;
    if (refused)
        commit = false;
    /* The keys changed in memory are written first, each as one record. */
    LONG status = commit ? StoreChangedKeys() : ERROR_SUCCESS;
    state.transaction = false;
    UncheckCache(connection);
    if (status == ERROR_SUCCESS && commit) {
        LONG planned;
        if (SeamFires(kOpCommit, &planned)) {
            status = planned;
        } else {
            int rc = RunControl(connection, kCommit);
            if (rc == SQLITE_OK) {
                TrimValueCache(connection);
                if (TakeCacheWrites(connection))
                    CheckpointAfterCommit(connection);
                return ERROR_SUCCESS;
            }
            status = MapResult(rc, connection.db);
        }
    }
    if (connection.db != nullptr && !sqlite3_get_autocommit(connection.db))
        RunControl(connection, kRollback);
    /* A transaction that only read leaves what it read good. */
    if (TakeCacheWrites(connection) || status != ERROR_SUCCESS || refused)
        DropValueCache(connection);
    return refused ? state.damage : status;
}

void CallBegin(bool readOnly)
{
    ThreadState &state = State();
    if (state.callDepth < ThreadState::kReadOnlyDepths) {
        state.readOnlyCall[state.callDepth] = readOnly;
        state.lostWrites[state.callDepth] = ERROR_SUCCESS;
        state.outerDamage[state.callDepth] = state.damage;
    }
    state.damage = ERROR_SUCCESS;
    state.callDepth++;
}

LONG CallEnd()
{
    ThreadState &state = State();
    LONG status = ERROR_SUCCESS;
    if (state.callDepth <= 0)
        return status;
    /* The transaction ends with the call that opened it: the outermost call
     * normally, or a call made from a callback after the outer call flushed. */
    if (state.transaction && !state.grouped && state.transactionDepth >= state.callDepth)
        status = FinishTransaction(true);
    else
        ResetStatements(state.connection);
    /* Writes lost earlier in the call (at a flush) are lost whatever came after. */
    if (state.callDepth <= ThreadState::kReadOnlyDepths) {
        LONG &lost = state.lostWrites[state.callDepth - 1];
        if (lost != ERROR_SUCCESS)
            status = lost;
        lost = ERROR_SUCCESS;
    }
    if (status == ERROR_SUCCESS)
        status = state.damage;
    state.callDepth--;
    state.damage = state.callDepth < ThreadState::kReadOnlyDepths ? state.outerDamage[state.callDepth] : ERROR_SUCCESS;
    return status;
}

LONG Flush()
{
    ThreadState &state = State();
    if (!state.transaction || state.grouped)
        return ERROR_SUCCESS;
    LONG status = FinishTransaction(true);
    if (status != ERROR_SUCCESS)
        NoteLostWrites(state, status);
    return status;
}

void NoteDamagedRecord()
{
    /* A record that does not decode fails the whole exported call, and the
     * KsRegistryBegin group it runs in. */
    ThreadState &state = State();
    if (state.callDepth <= 0)
        return;
    state.damage = ERROR_BADDB;
    if (state.grouped)
        state.groupFailure = ERROR_BADDB;
}

bool DeferRefresh()
{
    ThreadState &state = State();
    if (!state.grouped)
        return false;
    state.groupRefresh = true;
    return true;
}

} // namespace ksreg

extern "C" {

KOSCHED_API LONG KsRegistryBegin(void)
{
    using namespace ksreg;
    ThreadState &state = State();
    if (state.grouped)
        return KSREG_ERROR_INVALID_FUNCTION;
    if (state.transaction) {
        /* Work of a call that is still open is committed first: the group starts
         * from a known state. A failure is that call's to report. */
        LONG committed = FinishTransaction(true);
        if (committed != ERROR_SUCCESS)
            NoteLostWrites(state, committed);
    }
    LONG status = OpenTransaction(state, true);
    if (status != ERROR_SUCCESS)
        return status;
    state.grouped = true;
    state.groupFailure = ERROR_SUCCESS;
    state.groupRefresh = false;
    return ERROR_SUCCESS;
}

KOSCHED_API LONG KsRegistryEnd(BOOL commit)
{
    using namespace ksreg;
    ThreadState &state = State();
    if (!state.grouped)
        return KSREG_ERROR_INVALID_FUNCTION;
    state.grouped = false;
    LONG failure = state.groupFailure;
    state.groupFailure = ERROR_SUCCESS;
    bool refresh = state.groupRefresh;
    state.groupRefresh = false;
    if (failure != ERROR_SUCCESS) {
        FinishTransaction(false);
        return commit ? failure : ERROR_SUCCESS;
    }
    LONG status = FinishTransaction(commit != FALSE);
    /* The refreshes asked for inside the group become one, sent once the group's
     * writes are committed and its lock is gone, and answered before this
     * returns. A group rolled back or lost changed nothing: no refresh. */
    if (status == ERROR_SUCCESS && commit && refresh)
        RefreshHost();
    return status;
}

} // extern "C"
