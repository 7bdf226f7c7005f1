// runner.h - the runs' processes (runner.cpp): starting commands, a burst of
// them on threads of their own, reading their output and telling a run's
// process from another that took its pid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "history/history.h"

namespace ks::host {

struct Run {
    pid_t pid = -1;
    int outFd = -1;
    int pidFd = -1; // a run of an agent before this one: its pidfd, -1 when it is polled
    std::string key, app, event, action, trigger;
    int64_t historyId = 0;
    RunRecord record; // the run's history row, written again when the run ends
    int64_t startMs = 0;
    int64_t killAtMs = 0;  // abort: KILL the group then
    bool timedOut = false; // ended by the agent: it went past its event's time limit
    long long startBootMs = -1;
    bool execute = true; // the event's run (one at a time) or another action
    bool catchUp = false;
    bool adopted = false;  // started by an agent before this one: not this agent's child
    bool aborted = false;  // an abort was asked for while it ran
    std::string tail;      // the last bytes of the output
    std::string kept;      // the output as the history keeps it: at most twice kOutputKept, cut at the end
    long long dropped = 0; // bytes of output before kept
};
constexpr size_t kOutputTail = 4096; // the output that the history's listing carries
// Starts `/bin/sh -c command` in dir (or home), stdin /dev/null, stdout and
// stderr on a pipe, in its own process group, with KOSCHED_APP, KOSCHED_EVENT
// and KOSCHED_TRIGGER. Returns false with a message. A line of plain words
// (PlainCommand) is executed as /bin/sh would execute it, with the same
// arguments, environment and result, without the shell's own start; when that
// fails the shell runs it and gives its own message and exit status.
bool StartCommand(const std::string &command, const std::string &dir, const std::string &app, const std::string &event,
                  const std::string &trigger, Run *run, std::string *error);
// Whether the shell would run line as one plain command: words made only of
// letters, digits and _./,:+@%^- (nothing the shell quotes, expands or
// matches, no operator, comment, tilde or assignment) between spaces and
// tabs, the first not a builtin or reserved word of /bin/sh. Gives its words.
bool PlainCommand(const std::string &line, std::vector<std::string> *words);
// One command to start, and what its start gave.
struct SpawnJob {
    std::string command, dir, app, event, trigger;
    Run run; // pid, outFd and startBootMs once started
    bool ok = false;
    std::string error; // why it did not start
};
// Starts every job as StartCommand does, several at once on a few threads of
// their own (a start waits for the shell's exec, which on a busy machine takes
// as long as the machine takes to run it), and returns when all are started
// or have failed. Jobs are independent: one that fails does not stop the rest.
// The caller's thread starts jobs too, and calls serve after each of its own
// (what cannot wait meanwhile: a writer's refresh); given serveFd, the
// descriptor that is readable while serve has work, it starts none and calls
// serve whenever serveFd is readable until the jobs are done.
void StartCommands(std::vector<SpawnJob> &jobs, const std::function<void()> &serve, int serveFd = -1);
// The start of a process in ms of the boot clock (/proc/PID/stat, to the
// kernel's clock tick), -1 when there is no such process.
long long ProcessStartBootMs(pid_t pid);
// Whether the process pid is the one that started at startBootMs (as recorded
// by the agent that started it).
bool SameProcess(pid_t pid, long long startBootMs);
// Reads what the pipe holds into the tail and the kept output (and, when
// fresh is given, appends what was read to it); false at the end of the output.
// At most about limit bytes a call (then true: more may wait), so that a
// command that writes as fast as it is read cannot hold the caller.
bool ReadOutput(Run *run, std::string *fresh = nullptr, size_t limit = SIZE_MAX);
// The run's output as the history keeps it: its last kOutputKept bytes.
void KeptOutput(const Run &run, RunRecord *record);
// "exit 0", "exit 127", "signal 15 (Terminated)".
std::string ResultText(int status, bool *hasExit, int *code, int *signal);
// The directory a command runs in: BasePath when it is an existing directory,
// else the home directory.
std::string RunDirectory(const std::string &basePath);

} // namespace ks::host
