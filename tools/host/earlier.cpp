// earlier.cpp - the runs that an agent before this one left going on (it was
// killed, or crashed): found in the history by the process that runs them and
// that process's start, watched until they end, and never started a second
// time meanwhile. Their exit status is not known: they are not this agent's
// children.
#include "agent.h"
#include "history.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/pidfd.h>
#include <unistd.h>

namespace ks::host {

namespace {

// Whether the run's process group still goes on: its leader is the process
// that started it (same pid, same start, same boot), or, with the leader gone,
// processes of its group remain (a group id is not given to another process
// while its group exists).
bool StillGoesOn(const RunRecord &r, bool *leaderLives)
{
    *leaderLives = false;
    if (r.pid <= 1 || r.boot.empty() || r.boot != BootId())
        return false;
    if (ProcessStartBootMs(r.pid) >= 0) {
        *leaderLives = SameProcess(r.pid, r.startBootMs);
        return *leaderLives;
    }
    return kill(-r.pid, 0) == 0 || errno == EPERM;
}

} // namespace

void Agent::TakeOverEarlierRuns()
{
    size_t lost = 0;
    for (RunRecord &r : HistoryUnfinished()) {
        if (r.result == "waiting") {
            earlierWaiting_.push_back(std::move(r)); // once the events are loaded
            continue;
        }
        bool leaderLives = false;
        if (!StillGoesOn(r, &leaderLives)) {
            r.result = "lost: the agent ended during the run";
            HistoryPut(r);
            if (r.action == "execute")
                RunEnded(r, true);
            ++lost;
            continue;
        }
        Run run;
        run.pid = (pid_t)r.pid;
        run.adopted = true;
        run.key = Lower(r.app) + "\\" + Lower(r.event);
        run.app = r.app;
        run.event = r.event;
        run.action = r.action;
        run.trigger = r.trigger;
        run.execute = r.action == "execute";
        run.historyId = r.id;
        run.startMs = MonoMs();
        run.startBootMs = r.startBootMs;
        run.record = r;
        if (leaderLives) {
            run.pidFd = pidfd_open(run.pid, 0);
            // The process may have ended between the look and the pidfd.
            if (run.pidFd >= 0 && !SameProcess(run.pid, r.startBootMs)) {
                close(run.pidFd);
                run.pidFd = -1;
            }
        }
        if (run.pidFd >= 0)
            Watch(run.pidFd, kEarlierRun);
        else
            earlierCheckAt_ = MonoMs() + 1000; // looked at once a second
        if (run.execute)
            executing_[run.key] = run.pid;
        Log("a run started by an agent before this one still goes on: %s of %s\\%s, process group %d, started %s; "
            "its event does not start again while it does",
            r.action.c_str(), r.app.c_str(), r.event.c_str(), r.pid, r.start.c_str());
        runs_[run.pid] = std::move(run);
    }
    if (lost > 0)
        Warn("%zu %s of an agent before this one ended unseen: recorded as lost", lost, Plural(lost, "run", "runs"));
}

// The runs an agent before this one had taken on and left waiting for a slot
// (--max-runs) when it ended: each is started now with its event's command of
// that action as the store holds it now (or waits for a slot again), keeping
// its row, its due time and its trigger. One whose event is gone, that is not one of an
// event's actions (a menu item's, an abort), a ShutDown firing (its moment
// has passed), one that has no command now, or one whose event's last run
// still goes on is recorded as not started, with the reason: none is lost
// unrecorded.
void Agent::StartEarlierWaiting()
{
    std::vector<RunRecord> rows;
    rows.swap(earlierWaiting_);
    for (RunRecord &r : rows) {
        HostEvent *e = r.action == "menu" || r.action == "abort" ? nullptr : Find(r.app, r.event);
        std::string command, basePath;
        unsigned long read = 0;
        if (e != nullptr && r.trigger != TriggerName(Trigger::Shutdown)) {
            read = ReadCommand(e->app, e->name, r.action, &command);
            basePath = BasePathOf(e->app);
            if (read == ERROR_FILE_NOT_FOUND)
                e = nullptr; // deleted since the reload
        }
        bool execute = r.action == "execute";
        std::string why;
        if ((e == nullptr && (r.action == "menu" || r.action == "abort")) ||
            r.trigger == TriggerName(Trigger::Shutdown))
            why = "not started: the agent ended while it waited for a run to end";
        else if (e == nullptr)
            why = "not started: the agent ended while it waited for a run to end, and its event is gone";
        else if (read != 0 && read != ERROR_INVALID_PARAMETER)
            why = "not started: the agent ended while it waited for a run to end, and " + CommandUnread(read);
        else if (command.empty())
            why = "not started: the agent ended while it waited for a run to end, and its event has no command for "
                  "it now";
        else if (auto running = executing_.find(e->key); execute && running != executing_.end())
            why = "skipped: the last run (pid " + std::to_string(running->second) + ") still goes on";
        if (!why.empty()) {
            r.start = r.end = FormatMs(NowMs());
            r.result = why;
            HistoryPut(r);
            Warn("%s of %s\\%s, left waiting by an agent before this one: %s", r.action.c_str(), r.app.c_str(),
                 r.event.c_str(), why.c_str());
            continue;
        }
        Log("%s of %s\\%s (trigger %s%s%s) was left waiting for a run to end by an agent before this one: "
            "starting it",
            r.action.c_str(), r.app.c_str(), r.event.c_str(), r.trigger.c_str(), r.due.empty() ? "" : ", due ",
            r.due.c_str());
        bool catchUp = r.trigger == TriggerName(Trigger::Missed) || r.trigger == TriggerName(Trigger::Startup) ||
                       r.trigger == TriggerName(Trigger::PostInstall) || r.trigger == TriggerName(Trigger::UpTime);
        std::string error;
        StartRun(*e, r.action, r.trigger, command, basePath, r.due, execute, catchUp, &error, r.id);
    }
}

void Agent::EarlierRunEnded(int pidFd)
{
    for (auto it = runs_.begin(); it != runs_.end(); ++it)
        if (it->second.adopted && it->second.pidFd == pidFd) {
            EndRun(it, 0);
            Reap();
            return;
        }
    Unwatch(pidFd); // not ours any more
}

void Agent::CheckEarlierRuns()
{
    earlierCheckAt_ = 0;
    bool ended = false, more = false;
    for (auto it = runs_.begin(); it != runs_.end();) {
        Run &run = it->second;
        if (!run.adopted || run.pidFd >= 0) {
            ++it;
            continue;
        }
        if (kill(-run.pid, 0) == 0 || errno == EPERM) {
            more = true;
            ++it;
            continue;
        }
        auto next = std::next(it);
        EndRun(it, 0);
        it = next;
        ended = true;
    }
    if (more)
        earlierCheckAt_ = MonoMs() + 1000;
    if (ended)
        Reap();
}

} // namespace ks::host
