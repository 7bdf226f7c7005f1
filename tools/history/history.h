// history.h - the host agent's run history as the tools read it: one row per
// run (or skipped firing), in an SQLite database of its own beside the store.
// The agent writes it (host/history.cpp); `kosched event history` and the
// listing's last results read it here, read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ks::host {

struct RunRecord {
    int64_t id = 0;
    std::string app, event, action, trigger, due, start, end, result, output;
    bool hasExit = false;
    int exitCode = 0;
    int signal = 0;
    std::string deleted; // when the agent found its event deleted or made anew; "" while it lives
    // The process that runs it (the shell, leader of its process group), and
    // when it started (ms of the boot clock, as the agent saw it just before the
    // start) with the boot's id: a pid used again by another process is not
    // taken for the run's.
    int pid = 0;
    long long startBootMs = -1;
    std::string boot;
    // The run's whole output as kept: its last kOutputKept bytes, and how many
    // bytes came before them that were not kept. hasKept is false where none
    // was recorded: a run that goes on or never started a command, a run
    // recorded by an agent that kept the tail alone (output is all there is).
    bool hasKept = false;
    std::string kept;
    long long dropped = 0;
};
// The output of a run that the history keeps, its last bytes (the row's own
// output is its last 4 KiB, for the listing).
constexpr size_t kOutputKept = (size_t)256 * 1024;

// The history database beside the store: <store without .db>.history.db.
std::string HistoryPath();

// Reading, for the tools (opens the database read-only). Missing: no history
// was ever made there (*runs empty); Failed: it is there but cannot be read
// (not a database, damaged, not readable), with the message in *error.
enum class HistoryReading { Read, Missing, Failed };
HistoryReading HistoryRead(const std::string &app, const std::string &event, int limit, std::vector<RunRecord> *runs,
                           std::string *error);
// One run with its kept output, for `kosched event log`: the event's run of
// that id (runId > 0; of a deleted event too), else its latest run of its
// ExecuteCmd (skipped firings left out) while the event lives. Read with
// *found false when there is no such run.
HistoryReading HistoryReadRun(const std::string &app, const std::string &event, int64_t runId, RunRecord *run,
                              bool *found, std::string *error);
// The last result per event key (app\event lower-cased), of events that live;
// empty when there is no history, and empty with *error set when it cannot be
// read.
std::map<std::string, RunRecord> HistoryLastResults(std::string *error);

} // namespace ks::host
