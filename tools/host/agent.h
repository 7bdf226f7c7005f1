// agent.h - the host agent's event loop as one object, Agent, whose parts live
// in loop.cpp (setup, reloads, the loop, stopping), firing.cpp (due events and
// their runs) and control.cpp (the control socket's requests); and the log.
#pragma once

#include "host.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kosched_window.h"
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
enum Tag : uint32_t { kWindow = 1, kTimer, kSignal, kControl, kClient, kReloaded, kWatch, kOutput, kIdle, kTray };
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
    void ApplyReload(ReloadResult r, long refreshes);
    std::string ReloadLine(const ReloadResult &r);
    void ServeWindow();
    static LRESULT WindowProc(void *context, UINT message, WPARAM, LPARAM);
    // --- firing ---
    void Evaluate();
    void Fire(HostEvent &e, EventState &st, const Due &d);
    bool StartRun(const HostEvent &e, const std::string &action, const std::string &trigger, const std::string &command,
                  const std::string &due, bool execute, bool catchUp, std::string *error);
    void ArmTimer(int64_t localMs);
    void Reap();
    void EndRun(std::map<pid_t, Run>::iterator it, int status);
    void DrainOutput(int fd);
    // --- control ---
    void AcceptControl();
    void ReadClient(int fd);
    void WriteClient(int fd);
    json Handle(const json &request);
    json Status();
    bool Abort(HostEvent &e, std::string *message);
    HostEvent *Find(const std::string &app, const std::string &event);
    // --- the machine store's applications in a user's agent (menu.cpp) ---
    void WatchMachineStore();
    bool MachineStoreChanged(const std::string &name) const;
    // --- the menu on the desktop (menu.cpp) ---
    void OpenTray();
    void ShowMenu(const ReloadResult &r); // after a reload
    void UpdateTray();                    // after a run of an event started or ended
    void TrayRequest(const char *command, const tray::Action &a);
    void RunMenuItem(const tray::Action &a);
    int TrayTimeout(int timeout);
    void ProcessTray();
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

    std::vector<HostEvent> events_;
    std::map<std::string, size_t> index_;
    std::map<std::string, EventState> states_;
    std::map<pid_t, Run> runs_;
    std::map<int, pid_t> outputs_;
    std::map<std::string, pid_t> executing_;
    struct Client {
        std::string request;
        int64_t dropAtMs = 0; // a client not answered and done with by then is dropped
        bool answered = false;
        std::string reply; // the answer, sent as the socket takes it
        size_t sent = 0;
        bool mayAct = true; // false: another user of the system agent, answered its status only
    };
    std::map<int, Client> clients_;
    int catchUpRunning_ = 0;
    int64_t nextDueMs_ = INT64_MAX;
    std::string nextDueName_;

    long generation_ = 0; // counts clock and time-zone changes
    long refreshes_ = 0;  // refresh messages answered
    long reloads_ = 0;
    long long lastReloadMs_ = 0; // how long the last reload took to read the tree
    long reloadFor_ = 0;         // the refresh count when the running reload started
    bool pendingRefresh_ = false;
    bool reloading_ = false;
    bool spinPays_ = false; // more than one processor: see ServeWindow
    bool idleKnown_ = false;
    bool sessionIdle_ = false; // logind's idle hint, when idleKnown_

    bool stopping_ = false;
    int64_t stopDeadline_ = 0, killDeadline_ = 0;
    bool termSent_ = false, killSent_ = false;
    int64_t retryAt_ = 0; // a firing whose last-fire write failed is tried again then

    // The reload thread.
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool requested_ = false, quit_ = false;
    std::optional<ReloadResult> result_;

    // The menu on the desktop.
    tray::Tray *tray_ = nullptr; // NULL: headless
    tray::Tree trayTree_;        // what the last reload read, for the menu
    // A user's agent: the watch of the machine store's directory (-1: none)
    // and the machine store's applications the last reload read.
    int machineDir_ = -1;
    std::atomic<bool> machineChanged_{true}; // read the machine store at the next reload (reloads of the
                                             // user's own store alone leave it)
    tray::Tree machineTree_;
    std::optional<tray::Tree> machineResult_; // from the reload thread, under mutex_
};

} // namespace ks::host
