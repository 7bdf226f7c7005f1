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
// reloads the tree (schedule.cpp) when a refresh asked for it and prepares
// what the loop swaps in, so that the loop answers refreshes while a reload
// goes on; it frees what a reload replaced, and checkpoints the store
// after a pass of firings. A few more start the commands of a burst while
// the loop's own thread serves the window (runner.cpp).
//
// This header: the agent's clock, the events as it holds them, and its
// options. Each other part has its own: history.h (the rows it writes),
// runner.h (the runs' processes), idle.h, machine.h, wait.h (event run
// --wait, event log), commands.h (its command line); agent.h is the loop's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../cli.h"
#include "notify.h"
#include "schedule/clock.h"
#include "schedule/due.h"
#include "schedule/localtime.h"

namespace ks::host {

// --- the agent's clock (clock.cpp; the schedule's clock is schedule/clock.h) ----
// Milliseconds the machine has been up (CLOCK_BOOTTIME).
int64_t BootMs();
// Makes the C library read the local time zone again.
void ReloadTimeZone();
std::string FormatMs(int64_t localMs); // "2026-12-24 09:00:00"

// --- the events as the agent holds them (schedule.cpp) ----------------------------
// What the agent keeps of an event between reloads: its names, the schedule in
// force, its last fire time and its state. Its commands and display strings are
// not kept: a run or an action reads them from the store when it starts
// (ReadCommand), so what the record says then is what runs.
struct HostEvent {
    std::string key; // app\event, lower-cased: the event's identity
    std::string app, name;
    KoSchedSchedule schedule = {}; // the schedule in force ("CurrentSchedule")
    SYSTEMTIME lastFireTime = {};  // as read, or as this agent last wrote it
    EventState state;              // what the agent keeps of its firings (schedule/due.h)
    bool hasExecute = false;       // its "ExecuteCmd" was set when read: a firing takes a run slot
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
    // The records of events, one for each, in the same order: only when the
    // reload was asked for them (the desktop menu shows them); else empty.
    std::vector<EventInfo> records;
    std::vector<std::string> skipped;
    long long milliseconds = 0; // how long the reload took
};
// Reads the whole tree, creates "CurrentSchedule" from the default schedule for
// every event that lacks it, and checks each schedule in force. With records,
// the result holds each event's whole record too (ReloadResult::records).
ReloadResult ReloadTree(bool records);
// The command of an action of an event as its record holds it now ("" when
// the record has none), read from the store. action: "execute", "abort",
// "start", "close", "update", "properties" or "progress". Returns 0,
// ERROR_FILE_NOT_FOUND when the event (or its application) is gone, or the
// status of the read that failed.
unsigned long ReadCommand(const std::string &app, const std::string &event, const std::string &action,
                          std::string *command);
// A line for a run that could not read its command (ReadCommand's status).
std::string CommandUnread(unsigned long status);
// One last fire time to write: the event and the time its firing is due for.
struct LastFireWrite {
    const HostEvent *event = nullptr;
    SYSTEMTIME due = {};
    unsigned long status = 0; // set by WriteLastFireTimes: 0 when written
    // Set with it when written: the event's "ExecuteCmd" as the same
    // transaction read it (ReadCommand), and the status of that read.
    std::string command;
    unsigned long commandStatus = 0;
};
// Writes the last fire times into the events' "CurrentSchedule" keys, all in
// one transaction, and reads each event's command in it. When that transaction fails after it began, each event is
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

// The events of a list in the order of their keys: their places in the list.
using EventIndex = std::vector<uint32_t>;
// The index of events.
EventIndex IndexEvents(const std::vector<HostEvent> &events);
// The place in events of the event with key, SIZE_MAX when none has it.
size_t FindEvent(const std::vector<HostEvent> &events, const EventIndex &index, const std::string &key);

// When an event fires next by its schedule in force (schedule/due.h).
inline Due NextFiring(const HostEvent &e, EventState &state, int64_t nowMs, int64_t bootLocalMs)
{
    return ks::NextFiring(e.schedule, e.lastFireTime, state, nowMs, bootLocalMs);
}
inline Due CachedFiring(const HostEvent &e, EventState &state, int64_t nowMs, int64_t bootLocalMs, long generation)
{
    return ks::CachedFiring(e.schedule, e.lastFireTime, state, nowMs, bootLocalMs, generation);
}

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
