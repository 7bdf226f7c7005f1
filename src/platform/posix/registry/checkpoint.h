/* checkpoint.h - the -wal file of the store: when it is copied into the
 * database, and by whom (checkpoint.cpp). */
#ifndef KOSCHED_REGISTRY_CHECKPOINT_H
#define KOSCHED_REGISTRY_CHECKPOINT_H

#include <sqlite3.h>

#include <cstddef>

#include "kosched_types.h"
#include "state.h"

namespace ksreg {

/* The -wal file (see docs/store.md, "The -wal file"): SQLite's automatic
 * checkpoint is off on every connection, so that no caller's commit pays for
 * one. The host agent checkpoints (KsRegistryCheckpoint); past kWalFallbackBytes
 * a connection's own commit does, so that a store without a host stays bounded
 * too. A log of more than kWalRestartBytes is copied whole and started over
 * (waiting for the readers of older states) when no writer committed during
 * the copy; past kWalRestartBusyBytes also while writers commit (holding them
 * meanwhile). A file that grew past kWalFallbackBytes is cut back to that when
 * the log starts over (journal_size_limit). */
const sqlite3_int64 kWalRestartBytes = 16 << 20;
const sqlite3_int64 kWalRestartBusyBytes = 40 << 20;
const size_t kWalFallbackBytes = 64 << 20;

/* Called by SQLite after every commit with the frames now in the -wal file; it
 * takes the place of SQLite's automatic checkpoint. */
int NoteWalFrames(void *connection, sqlite3 *, const char *, int frames);
/* Copies the -wal file into the database: PASSIVE, which holds no writer; then,
 * when the log holds more than kWalRestartBytes and no commit came during the
 * copy, or more than kWalRestartBusyBytes whatever came, RESTART, which waits
 * (the busy timeout at most) for the writer and the readers of older states. A
 * log copied whole with no commit meanwhile, or by the RESTART, is started over
 * at once. With retry, a checkpoint another connection is running is waited
 * for too. Outside any transaction. */
LONG Checkpoint(Connection &connection, bool retry);
/* After a commit that wrote: a checkpoint when the -wal file grew past the
 * fallback size. */
void CheckpointAfterCommit(Connection &connection);
/* Test support: the -wal size past which a connection's own commit runs a
 * checkpoint (0: the built-in size). */
void SetWalFallbackForTests(size_t bytes);

} // namespace ksreg

#endif /* KOSCHED_REGISTRY_CHECKPOINT_H */
