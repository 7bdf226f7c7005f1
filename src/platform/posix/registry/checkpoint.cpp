/* checkpoint.cpp - the -wal file of the store: copied into the database by the
 * host agent (KsRegistryCheckpoint), or by a connection's own commit past a
 * size, and started over. */
#include "checkpoint.h"
#include "cache.h"
#include "connection.h"
#include "state.h"

#include "KoSched.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace ksreg {

namespace {

std::atomic<size_t> walFallbackBytes{kWalFallbackBytes};

/* The first commit of a new log syncs the log's header. A commit that changes
 * nothing of substance (the layout version written back as it is, which always
 * writes the database's first page) starts the log over here, so that the sync
 * falls to the checkpoint, not to a caller's commit. */
void StartLogOver(sqlite3 *db)
{
    sqlite3_int64 version = 0;
    int rc = RunFixed(db, "BEGIN IMMEDIATE");
    if (rc == SQLITE_OK)
        rc = RunFixed(db, "PRAGMA user_version", nullptr, &version);
    if (rc == SQLITE_OK)
        rc = RunFixed(db, ("PRAGMA user_version = " + std::to_string(version)).c_str());
    RunFixed(db, rc == SQLITE_OK ? "COMMIT" : "ROLLBACK");
    if (!sqlite3_get_autocommit(db))
        RunFixed(db, "ROLLBACK");
}

} // namespace

int NoteWalFrames(void *connection, sqlite3 *, const char *, int frames)
{
    static_cast<Connection *>(connection)->walFrames = frames;
    return SQLITE_OK;
}

LONG Checkpoint(Connection &connection, bool retry)
{
    sqlite3 *db = connection.db;
    if (db == nullptr || connection.readOnly)
        return connection.readOnly ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        /* The commits before and after the PASSIVE copy: none in between is a
         * quiet store. Unreadable marks count as quiet, as the copy alone then
         * tells. */
        uint32_t before[kWalHeaderWords] = {}, after[kWalHeaderWords] = {};
        bool marked = ReadWalHeader(connection, before);
        int frames = 0, copied = 0;
        int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
        bool quiet = !marked || !ReadWalHeader(connection, after) || memcmp(before, after, sizeof before) == 0;
        /* What a reader of an older state or a commit meanwhile kept back from
         * the log waits for the next checkpoint. A log copied whole while no
         * commit came is started over at once; so is one past kWalRestartBytes
         * on a quiet store (RESTART: after a PASSIVE that copied it all, that
         * only waits for readers of older states). While writers commit, the
         * RESTART, which holds them for the syncs of what they committed since
         * the copy, waits until they pause, or until the log passes
         * kWalRestartBusyBytes. The file keeps its size, to be written over:
         * cutting it would hold the writers for as long as the file system
         * takes to free it. */
        bool whole = rc == SQLITE_OK && frames == copied && quiet;
        sqlite3_int64 bytes = (sqlite3_int64)frames * connection.pageSize;
        if (rc == SQLITE_OK && ((quiet && bytes > kWalRestartBytes) || bytes > kWalRestartBusyBytes)) {
            rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_RESTART, &frames, &copied);
            whole = rc == SQLITE_OK;
        }
        if (whole && frames != 1)
            StartLogOver(db);
        if (rc == SQLITE_OK)
            return ERROR_SUCCESS;
        /* SQLITE_BUSY at once: another connection is checkpointing. */
        if ((rc & 0xff) != SQLITE_BUSY || !retry || std::chrono::steady_clock::now() > deadline)
            return MapResult(rc, db);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void SetWalFallbackForTests(size_t bytes)
{
    walFallbackBytes.store(bytes != 0 ? bytes : kWalFallbackBytes);
}

void CheckpointAfterCommit(Connection &connection)
{
    /* No host kept the -wal file small: this commit checkpoints. Past twice the
     * size it also waits for a checkpoint another process is running, so that
     * writers do not starve it. */
    size_t walBytes = (size_t)connection.walFrames * (size_t)connection.pageSize;
    size_t fallback = walFallbackBytes.load(std::memory_order_relaxed);
    if (walBytes >= fallback)
        Checkpoint(connection, walBytes >= 2 * fallback);
}

} // namespace ksreg

extern "C" {

KOSCHED_API LONG KsRegistryCheckpoint(void)
{
    using namespace ksreg;
    ThreadState &state = State();
    if (state.grouped || state.transaction)
        return KSREG_ERROR_INVALID_FUNCTION;
    LONG status = ConnectToStore(state.connection);
    if (status != ERROR_SUCCESS)
        return status;
    return Checkpoint(state.connection, true);
}

} // extern "C"
