// history.h - the agent's side of the run history (history.cpp): the rows of
// runs queued and written in one transaction per turn, the runs an agent
// before this one left unfinished, and the end of a deleted event's runs. The
// rows and their reading: history/history.h.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "history/history.h"

namespace ks::host {

// Opens (creating) the history; false with a message on failure.
bool HistoryOpen(std::string *error);
void HistoryClose(); // writes what is queued first, as far as it can
void HistorySetLimit(int perEvent);
// The runs that an agent before this one left going on (result "running")
// or waiting for a slot (result "waiting"), in the order they came.
std::vector<RunRecord> HistoryUnfinished();
// Queues the whole row r for writing (a new row when r.id is 0: the id is
// given here and returned). Rows are written in one transaction by
// HistoryFlush, which the agent calls once per turn of its loop, so that no
// firing waits for a commit of its own. A row queued again replaces the
// queued one.
int64_t HistoryPut(RunRecord &r);
// Writes the queued rows in one transaction. When that fails (a full disk, a
// history that went away) the rows stay queued, up to a bound, the failure is
// logged once and the write is tried again at HistoryRetryAtMs; its success
// is logged too. Returns false when rows are still queued after a failure.
bool HistoryFlush();
bool HistoryPending();      // rows are queued
int64_t HistoryRetryAtMs(); // monotonic ms of the next try after a failure, 0 when none is waiting
// The boot's id (/proc/sys/kernel/random/boot_id), "" when unknown.
const std::string &BootId();
// The runs of each event (application, event) end their life: they are kept
// (up to the limit) and read as those of a deleted event, and are no result of
// an event of that name made later. Called when the agent finds events
// deleted, or made anew.
void HistoryEndLives(const std::vector<std::pair<std::string, std::string>> &events, const std::string &when);

} // namespace ks::host
