// history.h - the host agent's run history as the tools read it: one row per
// run (or skipped firing), in an SQLite database of its own beside the store.
// The agent writes it (host/history.cpp); `kosched event history` and the
// listing's last results read it here, read-only.
#pragma once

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
};

// The history database beside the store: <store without .db>.history.db.
std::string HistoryPath();

// Reading, for the tools (opens the database read-only). Missing: no history
// was ever made there (*runs empty); Failed: it is there but cannot be read
// (not a database, damaged, not readable), with the message in *error.
enum class HistoryReading { Read, Missing, Failed };
HistoryReading HistoryRead(const std::string &app, const std::string &event, int limit, std::vector<RunRecord> *runs,
                           std::string *error);
// The last result per event key (app\event lower-cased), of events that live;
// empty when there is no history, and empty with *error set when it cannot be
// read.
std::map<std::string, RunRecord> HistoryLastResults(std::string *error);

} // namespace ks::host
