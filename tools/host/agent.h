// agent.h - the host agent's event loop as one object, Agent, whose parts live
// in loop.cpp (setup, reloads, the loop, stopping), window.cpp (the host window
// on a thread of its own), firing.cpp (due events and their runs), earlier.cpp
// (runs an agent before this one left going on), control.cpp (the control
// socket's requests) and waiters.cpp (the clients that wait for a run); and
// the log.
#pragma once

#include "history/history.h"
#include "host.h"
#include "runner.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kosched_window.h"
#include "settings/settings.h"
#include "tray.h"

namespace ks::host {

// One line to the log: standard output, flushed at once; in the journal with
// its priority (Log info, Warn warning, Error error).
void Log(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// An error that keeps the agent from starting: one line to standard error
// (the terminal of who started it); in the journal with priority 3.
void StartError(const char *format, ...) __attribute__((format(printf, 1, 2)));
// A state for systemd's service manager ("READY=1"), where there is one.
void Notify(const char *state);
int64_t MonoMs(); // the monotonic clock in milliseconds
const char *Plural(size_t n, const char *one, const char *many);

// What each descriptor in the epoll set is.
enum Tag : uint32_t {
    kWindow = 1,
    kTimer,
    kSignal,
    kControl,
    kClient,
    kReloaded,
    kWatch,
    kOutput,
    kIdle,
    kTray,
    kEarlierRun // the pidfd of a run that an agent before this one started
};
inline uint64_t Key(Tag tag, int fd)
{
    return ((uint64_t)tag << 32) | (uint32_t)fd;
}

using json = nlohmann::json;

// The machine store's tree as a user's tray shows it, read by a child process
// of the agent (kosched __machine-tree): false with a message when it cannot be
// read. Every application in it is marked as the machine store's.
bool ReadMachineTree(tray::Tree *tree, std::string *error);
// Whether the system agent lets this process run and abort the machine store's
// events: its status answer says so for the caller (root only); false when no
// system agent answers.
bool SystemAgentLetsAct();

// A reload as the reload thread prepares it, so that the loop only swaps it
// in (Agent::ApplyReload): the events read and their index, the menu's tree
// of them, and the events the reload before held that are gone from the store.
struct PreparedReload {
    ReloadResult read;             // its events are moved to events below, its records dropped once the tree is made
    std::vector<HostEvent> events; // in the order read
    EventIndex index;
    tray::Tree tree; // the store's applications, menu items and events, as MenuTree makes it (headless: none)
    // Where events[i] is in the tree (tree.apps[first].events[second]);
    // first is SIZE_MAX for an event of no application read; empty headless.
    std::vector<std::pair<size_t, size_t>> treeAt;
    std::vector<size_t> created;                           // events whose "CurrentSchedule" the reload created
    std::vector<std::pair<std::string, std::string>> gone; // (application, event) held before, deleted since
    std::map<std::string, std::string> basePaths;          // application key, lower-cased -> its "BasePath"
    // What a reload replaced and the reload thread frees: the index of due
    // times made for the events before (Agent::byDue_).
    std::set<std::pair<int64_t, size_t>> byDue;
};
// The tree the menu shows: a reload's applications and menu items, with the
// records of the events read (reload.records, one for each of events); *at
// gets each event's place in it.
tray::Tree MenuTree(const ReloadResult &reload, const std::vector<HostEvent> &events,
                    std::vector<std::pair<size_t, size_t>> *at);

class Agent {
public:
    explicit Agent(const HostOptions &o) : options_(o) {}
    // Ends the reload thread and gives back what Main took, also when Main
    // ended by an exception.
    ~Agent();
    Agent(const Agent &) = delete;
    Agent &operator=(const Agent &) = delete;
    int Main();

private:
    // --- setup ---
    bool TakeLock();
    bool OpenControl();
    void Watch(int fd, Tag tag) const;
    void Unwatch(int fd) const;
    void WatchZone();
    // --- reloads ---
    void Worker();
    void StartReload();
    PreparedReload PrepareReload(ReloadResult r);
    void ApplyReload(PreparedReload p, long refreshes);
    void Discard(PreparedReload old);
    std::string ReloadLine(const ReloadResult &r);
    // --- the window (window.cpp) ---
    bool OpenWindowSignals();
    void StartWindowThread();
    void StopWindowThread();
    void WindowThread();
    void ServeWindow();
    static LRESULT WindowProc(void *context, UINT message, WPARAM, LPARAM);
    // --- firing ---
    // A run to start: what StartRun was given, kept while every run slot is taken.
    struct Waiting {
        std::string key, app, event, basePath, action, trigger, command, due;
        bool execute = false, catchUp = false;
        int64_t historyId = 0; // its history row, "waiting" while it waits; 0: none yet
    };
    struct Firing {
        size_t index = 0; // in events_
        Due due;
    };
    void Evaluate();
    void IndexAllDue(int64_t now, int64_t bootLocal);
    void IndexDue(size_t index, int64_t now, int64_t bootLocal);
    void FireAll(std::vector<Firing> &firings);
    void Fire(HostEvent &e, EventState &st, const Due &d);
    void Recorded(HostEvent &e, EventState &st, const Due &d, const LastFireWrite &written,
                  std::vector<Waiting> *starts);
    Waiting MakeWaiting(const HostEvent &e, const std::string &action, const std::string &trigger,
                        const std::string &command, const std::string &basePath, const std::string &due, bool execute,
                        bool catchUp);
    std::vector<std::string> LaunchAll(const std::vector<Waiting> &starts);
    void SkipUnrecorded(HostEvent &e, EventState &st, const Due &d, unsigned long status);
    void RecordPassedOver(const HostEvent &e, const EventState &st, const Due &d);
    bool StartRun(const HostEvent &e, const std::string &action, const std::string &trigger, const std::string &command,
                  const std::string &basePath, const std::string &due, bool execute, bool catchUp, std::string *error,
                  int64_t historyId = 0);
    bool Launch(const Waiting &w, std::string *error);
    void StartWaiting();
    size_t FreeSlots() const;
    void ArmTimer(int64_t localMs);
    void Reap();
    bool ReapChildren();
    void EndRun(std::map<pid_t, Run>::iterator it, int status);
    void DrainOutput(int fd);
    // Takes the refreshes the window thread answered: a reload is wanted.
    void ServeWindowNow();
    void FlushHistory();
    // --- runs of an agent before this one (earlier.cpp) ---
    void TakeOverEarlierRuns();
    void EarlierRunEnded(int pidFd);
    void CheckEarlierRuns();
    void StartEarlierWaiting();
    // --- control ---
    void AcceptControl();
    void ReadClient(int fd);
    void WriteClient(int fd);
    json Handle(const json &request);
    json Status();
    json Plan();
    bool Abort(HostEvent &e, std::string *message);
    HostEvent *Find(const std::string &app, const std::string &event);
    // The "BasePath" of the application as the last reload read it ("" when
    // it has none): where its events' commands run.
    std::string BasePathOf(const std::string &app) const;
    // --- clients that wait for a run of ExecuteCmd to end (waiters.cpp) ---
    void AttachWaiter(int fd, const json &request, json *reply);
    bool WaiterGone(int fd);
    void WaiterSend(int fd, const json &line);
    void WaitersOutput(const Run &run, const std::string &bytes);
    void WaitersRunStarted(const Run &run);
    void WaitersRunEnded(const Run &run, const RunRecord &record);
    void WaitersNotStarted(const std::string &key, const std::string &result, int64_t id);
    void WaitersHeartbeat();
    void WaitersLost();
    // --- the machine store's applications in a user's agent (menu.cpp) ---
    void WatchMachineStore();
    bool MachineStoreChanged(const std::string &name) const;
    // --- the menu on the desktop (menu.cpp) ---
    void OpenTray();
    void ShowMenu(tray::Tree tree); // after a reload: its tree
    void UpdateTray();              // after a run of an event started or ended: at the end of the turn
    void UpdateTrayNow();
    void TrayRequest(const char *command, const tray::Action &a);
    // An event's run ended (or was lost, or could not start), as the history
    // has it: a desktop notification (--notify), and the tray's failed mark
    // set for a failure, gone for a success.
    void RunEnded(const RunRecord &r, bool failed);
    void Looked(const tray::Action &a);
    void RunMenuItem(const tray::Action &a);
    int TrayTimeout(int timeout);
    void ProcessTray();
    // --- the loop: one handler per source ---
    int Open();
    int Loop();
    void HandleSource(uint64_t key);
    void OnTimer();
    void OnSignals();
    void OnReloaded();
    void OnWatch();
    void OnIdle();
    void EndOfTurn();
    // --- the agent's settings of each event: time limits, disabled (limits.cpp) ---
    void LoadSettings(const std::vector<std::pair<std::string, std::string>> &madeAnew,
                      const std::vector<std::pair<std::string, std::string>> &deleted);
    const EventSettings *SettingsOf(const std::string &key) const; // NULL: the defaults
    bool Disabled(const std::string &key) const;
    Due FiringInForce(HostEvent &e, EventState &st, int64_t now, int64_t bootLocal);
    void EndRunsPastLimit();
    int64_t NextLimitMs() const; // monotonic ms of the next run to reach its limit, INT64_MAX: none
    // --- stopping ---
    void BeginStop(const char *why);
    void StopWorker();
    void Cleanup();
    int EpollTimeout();
    void Deadlines();

    HostOptions options_;
    bool machine_ = false; // the agent serves the machine store: the system agent
    KsHostWindow *window_ = nullptr;
    int epoll_ = -1, timer_ = -1, signals_ = -1, control_ = -1, reloaded_ = -1, watch_ = -1, lock_ = -1;
    int watchZoneLink_ = -1, watchZoneFile_ = -1, watchClock_ = -1;
    std::string clockFileName_;
    std::string started_;
    int64_t startedMs_ = 0;                         // local ms
    int64_t passedOver_ = 0, passedOverEvents_ = 0; // firings skipped as the agent was behind, this turn

    std::vector<HostEvent> events_;
    EventIndex index_;                             // events_ by key
    std::map<std::string, std::string> basePaths_; // as PreparedReload::basePaths
    std::map<pid_t, Run> runs_;
    std::map<std::string, EventSettings> settings_; // by event key, as the last reload read them
    bool settingsFailing_ = false;                  // the settings could not be read (logged once)
    std::map<int, pid_t> outputs_;
    std::map<std::string, pid_t> executing_;
    std::deque<Waiting> waiting_; // runs that wait for a slot (--max-runs), in the order they came
    bool moreDue_ = false;        // a pass left firings for the next turn of the loop
    bool evaluateWanted_ = false; // runs ended: what is due is looked at once more in this turn
    bool trayWanted_ = false;     // the menu shows which events run: brought up to date at the end of the turn
    bool checkpointWanted_ = false;
    int64_t earlierCheckAt_ = 0;            // runs of an earlier agent without a pidfd are looked at then
    std::vector<RunRecord> earlierWaiting_; // runs an earlier agent left waiting for a slot: started at the first load
    struct Client {
        std::string request;
        int64_t dropAtMs = 0; // a client not answered and done with by then is dropped
        bool answered = false;
        std::string reply; // the answer, sent as the socket takes it
        size_t sent = 0;
        bool mayAct = true; // false: another user of the system agent, answered its status only
        // A client of `event run --wait`: kept open after its answer for the
        // run's output (wantsOutput) and its end; dropAtMs is then the time
        // of its next sign of life.
        bool waits = false, wantsOutput = false, ended = false;
        std::string runKey; // the event's key
        pid_t runPid = 0;   // 0 while the run waits for a slot
        size_t skipped = 0; // bytes of output not sent: the client did not take them
    };
    std::map<int, Client> clients_;
    int catchUpRunning_ = 0;
    // The events by their next firing (CachedFiring), so that a pass touches
    // only what is due: (when, index in events_) of each event that fires by
    // its schedule, and each one's time in it (INT64_MAX: not in it).
    // AsYouWork events are kept apart: their time moves with the time worked,
    // and each pass looks at them all. Made again after a reload or a change
    // of the clock; an event is placed again after each firing of it.
    std::set<std::pair<int64_t, size_t>> byDue_;
    std::vector<int64_t> dueAt_;
    std::vector<size_t> asYouWork_;
    bool dueIndexed_ = false;
    long dueGeneration_ = 0; // the clock generation byDue_ was made for
    int64_t nextDueMs_ = INT64_MAX;
    std::string nextDueName_;

    long generation_ = 0;            // counts clock and time-zone changes
    std::atomic<long> refreshes_{0}; // refresh messages answered (by the window thread)
    long reloads_ = 0;
    long long lastReloadMs_ = 0; // how long the last reload took to read the tree
    long reloadFor_ = 0;         // the refresh count when the running reload started
    bool pendingRefresh_ = false;
    bool reloading_ = false;
    bool spinPays_ = false; // more than one processor: see WindowThread
    bool idleKnown_ = false;
    bool sessionIdle_ = false; // logind's idle hint, when idleKnown_

    bool stopping_ = false;
    int64_t stopDeadline_ = 0, killDeadline_ = 0;
    bool termSent_ = false, killSent_ = false;
    int64_t retryAt_ = 0; // a firing whose last-fire write failed is tried again then

    // The window thread: it answers refreshes and counts them into refreshed_,
    // which the loop watches (kWindow); windowQuit_ ends it.
    std::thread windowThread_;
    int refreshed_ = -1, windowQuit_ = -1;
    std::atomic<bool> windowQuitting_{false};
    // The loop has been told of a refresh since it last started a reload.
    std::atomic<bool> refreshTold_{false};

    // The reload thread.
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool requested_ = false, quit_ = false;
    bool checkpoint_ = false; // a checkpoint of the store asked of the reload thread
    std::optional<PreparedReload> result_;
    std::vector<PreparedReload> discarded_; // what a reload replaced, freed on the reload thread
    // The events the last prepared reload read, in the order of their keys:
    // their names "application\event" one after another in heldNames_, the
    // i-th from heldAt_[i] to the next one's start. The events it held that
    // the next one does not find are looked up in the store. Touched by
    // whichever thread prepares (Main's before the reload thread starts, then
    // that thread alone).
    std::string heldNames_;
    std::vector<uint32_t> heldAt_;

    // The menu on the desktop.
    tray::Tray *tray_ = nullptr;         // NULL: headless
    std::atomic<bool> menuShown_{false}; // a tray is open: the reload thread makes the menu's tree
    tray::Tree trayTree_;                // what the last reload read, for the menu
    // The events (lower-cased "app\event") whose last run failed, with its
    // result, until the user looks at them in the menu.
    std::map<std::string, std::string> failed_;
    Notifier *notifier_ = nullptr; // NULL: --notify none
    // A user's agent: the watch of the machine store's directory (-1: none)
    // and the machine store's applications the last reload read.
    int machineDir_ = -1;
    std::atomic<bool> machineChanged_{true}; // read the machine store at the next reload (reloads of the
                                             // user's own store alone leave it)
    tray::Tree machineTree_;
    std::optional<tray::Tree> machineResult_; // from the reload thread, under mutex_
};

} // namespace ks::host
