// host.h - the host agent, `kosched host`: it owns the host window, keeps every
// registered event's schedule in force, fires the events when they are due,
// runs their commands and records each run.
//
// One thread runs the event loop (loop.cpp, with firing.cpp and the agent's
// side of control.cpp; agent.h): it waits in epoll on the host window, a
// wall-clock timerfd set to the earliest due time, a signalfd, the control
// socket, the runs' output pipes, the zone file's watch and the session bus,
// the pidfds of runs an agent before it left going on (earlier.cpp), and on
// nothing else, so that it never wakes while nothing is due. A second thread
// reloads the tree (schedule.cpp) when a refresh asked for it, so that the
// loop answers refreshes while a reload goes on, and checkpoints the store
// after a pass of firings. A few more start the commands of a burst beside
// the loop's own thread (runner.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../cli.h"
#include "notify.h"

namespace ks::host {

// --- the agent's clock (clock.cpp) ----------------------------------------------
// Local times are counted in milliseconds on the local calendar (no time zone:
// 1970-01-01 00:00 local is 0), as the library counts ticks of local time.
int64_t LocalMs(const SYSTEMTIME &t); // no valid date: INT64_MIN
SYSTEMTIME FromLocalMs(int64_t ms);
// The local time now. A test seam shifts it: KOSCHED_HOST_TEST_CLOCK_OFFSET
// (seconds, may be negative) or the number in the file that
// KOSCHED_HOST_TEST_CLOCK_FILE names (read again by ReloadClockOffset).
SYSTEMTIME Now();
int64_t NowMs();
void ReloadClockOffset();
// The wall-clock time (CLOCK_REALTIME) at which the agent's clock shows the
// local time localMs.
struct timespec RealTimeAt(int64_t localMs);
// Milliseconds the machine has been up (CLOCK_BOOTTIME).
int64_t BootMs();
// Makes the C library read the local time zone again.
void ReloadTimeZone();
std::string FormatMs(int64_t localMs); // "2026-12-24 09:00:00"

// --- the events as the agent holds them (schedule.cpp) ----------------------------
struct HostEvent {
    std::string key; // app\event, lower-cased: the event's identity
    std::string app, name;
    std::string basePath;
    EventInfo info;
    KoSchedSchedule schedule = {}; // the schedule in force ("CurrentSchedule")
    bool created = false;          // this reload created its "CurrentSchedule"
};
// What one reload found: the events that can run and one line for each record
// that is skipped.
struct ReloadResult {
    unsigned long status = 0; // 0, or the status that ended the reload
    std::string error;
    size_t apps = 0, menus = 0;
    std::vector<AppInfo> appInfo;    // what the desktop menu shows: applications ...
    std::vector<MenuInfo> menuItems; // ... and their menu items
    std::vector<HostEvent> events;
    std::vector<std::string> skipped;
    long long milliseconds = 0; // how long the reload took
};
// Reads the whole tree, creates "CurrentSchedule" from the default schedule for
// every event that lacks it, and checks each schedule in force.
ReloadResult ReloadTree();
// One last fire time to write: the event and the time its firing is due for.
struct LastFireWrite {
    const HostEvent *event = nullptr;
    SYSTEMTIME due = {};
    unsigned long status = 0; // set by WriteLastFireTimes: 0 when written
};
// Writes the last fire times into the events' "CurrentSchedule" keys, all in
// one transaction. When that transaction fails after it began, each event is
// written again in a transaction of its own, so that a write that fails (a
// deleted or damaged key) concerns its event only: each item's status says.
// Returns 0, or the status that kept the store from being written at all (it
// could not be locked: every item has that status and nothing was written).
unsigned long WriteLastFireTimes(std::vector<LastFireWrite> &writes);
// The store checkpoint that follows each reload, and a pass of firings (on the
// reload thread, never on the loop's).
void CheckpointStore();
// Whether the event's key is gone from the store (not merely unreadable).
bool EventGone(const HostEvent &event);

// When an event fires next by its schedule in force.
enum class Trigger { Schedule, Missed, Startup, Shutdown, UpTime, PostInstall, Manual };
const char *TriggerName(Trigger t);
struct Due {
    bool due = false;     // a firing is due at atMs (or has been: atMs <= now)
    int64_t atMs = 0;     // when it fires
    SYSTEMTIME grid = {}; // the time it is due for: the "LFT_" values written
    Trigger trigger = Trigger::Schedule;
};
// Per-event state the agent keeps between reloads.
struct EventState {
    bool startupDone = false; // Startup fired in this run of the agent
    bool lftFailing = false;  // its last fire time could not be written (logged once)
    // The last firing this agent recorded: its grid time, when it was
    // recorded, with which period and clock generation (firings of the grid
    // it passed over are counted from these).
    int64_t firedGridMs = INT64_MIN, firedAtMs = 0, firedPeriodMs = 0;
    long firedGeneration = 0;
    int64_t activeMs = -1;   // AsYouWork: time counted since the last firing (-1: not yet set)
    int64_t countedAtMs = 0; // AsYouWork: when activeMs was last brought up to date
    // The next firing as computed when the schedule in force, the last fire
    // time or the clock last changed. It is kept, not computed again at every
    // wake-up: the library's rule gives the first time after now, so a time
    // that has come is always due.
    bool cached = false;
    Due due;
    KoSchedSchedule cachedSchedule = {};
    SYSTEMTIME cachedLast = {};
    long cachedGeneration = 0;
};
// The next firing of an event at nowMs; bootLocalMs is when the machine booted
// (local ms). sessionActive tells whether active time counts for AsYouWork.
Due NextFiring(const HostEvent &e, EventState &state, int64_t nowMs, int64_t bootLocalMs);
// The same, kept in state until the schedule in force, the last fire time or
// the clock generation changes.
Due CachedFiring(const HostEvent &e, EventState &state, int64_t nowMs, int64_t bootLocalMs, long generation);
// The grid time that a firing at fireMs of an Interval or PresetTime stands
// for, after the last firing lastMs (INT64_MIN: none): the last fire time the
// agent records for it.
int64_t GridTime(const HostEvent &e, int64_t fireMs, int64_t lastMs);

// --- run history (history.cpp; the rows and their reading: history/history.h) -------
// Opens (creating) the history; false with a message on failure.
bool HistoryOpen(std::string *error);
void HistoryClose(); // writes what is queued first, as far as it can
void HistorySetLimit(int perEvent);
// The runs that an agent before this one left going on (result "running").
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

// --- runs (runner.cpp) -----------------------------------------------------------------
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
// and KOSCHED_TRIGGER. Returns false with a message.
bool StartCommand(const std::string &command, const std::string &dir, const std::string &app, const std::string &event,
                  const std::string &trigger, Run *run, std::string *error);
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
// (what cannot wait meanwhile: a writer's refresh).
void StartCommands(std::vector<SpawnJob> &jobs, const std::function<void()> &serve);
// The start of a process in ms of the boot clock (/proc/PID/stat, to the
// kernel's clock tick), -1 when there is no such process.
long long ProcessStartBootMs(pid_t pid);
// Whether the process pid is the one that started at startBootMs (as recorded
// by the agent that started it).
bool SameProcess(pid_t pid, long long startBootMs);
// Reads what the pipe holds into the tail and the kept output (and, when
// fresh is given, appends what was read to it); false at the end of the output.
bool ReadOutput(Run *run, std::string *fresh = nullptr);
// The run's output as the history keeps it: its last kOutputKept bytes.
void KeptOutput(const Run &run, RunRecord *record);
// "exit 0", "exit 127", "signal 15 (Terminated)".
std::string ResultText(int status, bool *hasExit, int *code, int *signal);
// The directory a command runs in: BasePath when it is an existing directory,
// else the home directory.
std::string RunDirectory(const std::string &basePath);

// --- the machine store's tree (machine.cpp; the two scopes: client/client.h) ----------------
// `kosched __machine-tree`: writes the machine store's tree, as a user's tray
// shows it, to standard output as one line of JSON; the exit code.
int WriteMachineTree();

// --- waiting for a run (wait.cpp) -------------------------------------------------------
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

// --- the session's idleness (idle.cpp) ---------------------------------------------------
// Follows logind's idle hint of the user's session; false with the reason when
// the agent cannot tell.
bool IdleOpen(std::string *why);
int IdleFd();       // the bus descriptor to poll, -1 without one
void IdleProcess(); // handles what the bus has
bool SessionIdle();
bool IdleTakeChanged(); // the hint changed since the last call
void IdleClose();

// --- the agent's command line (commands.cpp) ---------------------------------------------
// `kosched host [status]`, the event actions (run, abort, start, close, update,
// properties, progress) and `kosched event history`.
void AddHostCommands(CLI::App &app, CLI::App *events, std::function<int()> &action);

// --- the agent (loop.cpp) ----------------------------------------------------------------
constexpr int kDefaultMaxRuns = 64;
struct HostOptions {
    long count = 0; // stop after this many refreshes (0: run until stopped)
    int stopTimeoutSeconds = 10;
    int killAfterSeconds = 5;
    int historyLimit = 100;
    int catchUpAtOnce = 3;
    int maxRuns = kDefaultMaxRuns; // runs of every kind going on at once; the rest wait their turn
    bool noTray = false;           // no menu on the desktop, even with a session bus
    // The finished runs shown as desktop notifications.
    NotifyMode notify = NotifyMode::Failures;
};
int RunHost(const HostOptions &options);

} // namespace ks::host
