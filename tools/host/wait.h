// wait.h - `kosched event run --wait` (wait.cpp) and `kosched event log`
// (runlog.cpp): a run followed to its end, and the output the history kept.
#pragma once

#include <string>

namespace ks::host {

// `kosched event run APP EVENT --wait`: fires the event through the running
// agent and waits for the run's end, printing its output as it comes when
// output is set (escaped for a terminal unless raw). Returns the command's
// exit status, 128 + N for a run ended by signal N, or one of these.
constexpr int kWaitAborted = 120;    // an abort was asked for during the run (event abort, the tray)
constexpr int kWaitLost = 121;       // the agent went away (or fell silent) before the run ended
constexpr int kWaitNotStarted = 122; // the run did not start: refused, its command could not start, taken off the queue
constexpr int kWaitNoAgent = 123;    // no host agent answers
int RunAndWait(const std::string &app, const std::string &event, bool output, bool raw);
// `kosched event log APP EVENT [--run N]` (runlog.cpp): the output of a run
// as the history keeps it.
int EventLog(const std::string &app, const std::string &event, long long runId, bool raw, bool asJson);

} // namespace ks::host
