// firing.cpp - the agent fires what is due: the earliest due time on the
// timer, the last fire time written before a command starts, one run per event
// at a time, catch-ups a few at a time, and each run's end recorded.
#include "agent.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <unistd.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>

namespace ks::host {

void Agent::Evaluate()
{
    if (stopping_)
        return;
    int64_t now = NowMs();
    int64_t bootLocal = now - BootMs();
    // Without an idle hint the session counts as idle, and its time as worked.
    bool sessionIdle = !idleKnown_ || sessionIdle_;
    bool sessionActive = !idleKnown_ || !sessionIdle_;
    for (HostEvent &e : events_) {
        EventState &st = states_[e.key];
        if (e.schedule.ScheduleType == KOSCHED_SCHEDULE_ASYOUWORK && st.activeMs >= 0) {
            if (sessionActive)
                st.activeMs += now - st.countedAtMs;
            st.countedAtMs = now;
        }
        Due d = CachedFiring(e, st, now, bootLocal, generation_);
        if (!d.due || d.atMs > now)
            continue;
        if (e.schedule.ScheduleType == KOSCHED_SCHEDULE_ASYOUWORK && !sessionActive)
            continue; // worked time does not grow while the session is idle
        if ((e.schedule.Options & Opt_IdleTimeOnly) && !sessionIdle)
            continue; // held until the session is idle
        if (retryAt_ > MonoMs())
            continue;
        bool catchUp = d.trigger == Trigger::Missed || d.trigger == Trigger::Startup ||
                       d.trigger == Trigger::PostInstall || d.trigger == Trigger::UpTime;
        if (catchUp && !executing_.count(e.key) && catchUpRunning_ >= options_.catchUpAtOnce)
            continue; // started when one of the catch-ups running ends
        Fire(e, st, d);
    }
    // What is due next (fired events have their next time now), for the
    // timer, the status and the reload line.
    nextDueMs_ = INT64_MAX;
    int64_t arm = INT64_MAX;
    for (HostEvent &e : events_) {
        Due d = CachedFiring(e, states_[e.key], now, bootLocal, generation_);
        if (!d.due || (e.schedule.ScheduleType == KOSCHED_SCHEDULE_ASYOUWORK && !sessionActive))
            continue;
        if (d.atMs < nextDueMs_) {
            nextDueMs_ = d.atMs;
            nextDueName_ = e.app + "\\" + e.name;
        }
        if (d.atMs > now && d.atMs < arm)
            arm = d.atMs;
    }
    ArmTimer(arm);
}

void Agent::Fire(HostEvent &e, EventState &st, const Due &d)
{
    const char *trigger = TriggerName(d.trigger);
    std::string due = FormatTime(d.grid);
    std::string label = e.app + "\\" + e.name;
    unsigned long status = WriteLastFireTime(e, d.grid);
    if (status != 0) {
        // Nothing runs before its firing is recorded; the store is tried again
        // in a second (a writer holding it longer than the busy timeout).
        Warn("cannot record the firing of %s due %s: %s; trying again", label.c_str(), due.c_str(),
             StatusText(status).c_str());
        retryAt_ = MonoMs() + 1000;
        return;
    }
    e.info.lastFireTime = d.grid;
    if (d.trigger == Trigger::Startup)
        st.startupDone = true;
    if (e.schedule.ScheduleType == KOSCHED_SCHEDULE_STARTUP)
        st.startupDone = true;
    if (e.schedule.ScheduleType == KOSCHED_SCHEDULE_ASYOUWORK) {
        st.activeMs = 0;
        st.countedAtMs = NowMs();
    }
    std::string now = FormatMs(NowMs());
    auto running = executing_.find(e.key);
    if (running != executing_.end()) {
        RunRecord r;
        r.app = e.app;
        r.event = e.name;
        r.action = "execute";
        r.trigger = trigger;
        r.due = due;
        r.start = r.end = now;
        r.result = "skipped: the last run (pid " + std::to_string(running->second) + ") still goes on";
        HistoryAdd(r);
        Warn("skipped %s (trigger %s, due %s): the last run still goes on", label.c_str(), trigger, due.c_str());
        return;
    }
    const std::string command = e.info.executeCmd.value_or("");
    if (command.empty()) {
        RunRecord r;
        r.app = e.app;
        r.event = e.name;
        r.action = "execute";
        r.trigger = trigger;
        r.due = due;
        r.start = r.end = now;
        r.result = "nothing to run: no ExecuteCmd";
        HistoryAdd(r);
        Log("fired %s (trigger %s, due %s): no ExecuteCmd to run", label.c_str(), trigger, due.c_str());
        return;
    }
    bool catchUp = d.trigger == Trigger::Missed || d.trigger == Trigger::Startup || d.trigger == Trigger::PostInstall ||
                   d.trigger == Trigger::UpTime;
    std::string error;
    StartRun(e, "execute", trigger, command, due, true, catchUp, &error);
}

bool Agent::StartRun(const HostEvent &e, const std::string &action, const std::string &trigger,
                     const std::string &command, const std::string &due, bool execute, bool catchUp, std::string *error)
{
    std::string label = e.app + "\\" + e.name;
    RunRecord r;
    r.app = e.app;
    r.event = e.name;
    r.action = action;
    r.trigger = trigger;
    r.due = due;
    r.start = FormatMs(NowMs());
    Run run;
    if (!StartCommand(command, RunDirectory(e.basePath), e.app, e.name, trigger, &run, error)) {
        r.end = r.start;
        r.result = "not started: " + *error;
        HistoryAdd(r);
        Warn("cannot run %s of %s: %s", action.c_str(), label.c_str(), error->c_str());
        return false;
    }
    run.key = e.key;
    run.app = e.app;
    run.event = e.name;
    run.action = action;
    run.trigger = trigger;
    run.execute = execute;
    run.catchUp = catchUp;
    run.startMs = MonoMs();
    run.historyId = HistoryStart(r);
    outputs_[run.outFd] = run.pid;
    Watch(run.outFd, kOutput);
    if (execute) {
        executing_[e.key] = run.pid;
        UpdateTray();
    }
    if (catchUp)
        ++catchUpRunning_;
    Log("started %s of %s (trigger %s%s%s): pid %d", action.c_str(), label.c_str(), trigger.c_str(),
        due.empty() ? "" : ", due ", due.c_str(), (int)run.pid);
    runs_[run.pid] = std::move(run);
    return true;
}

void Agent::ArmTimer(int64_t localMs)
{
    struct itimerspec when = {};
    if (localMs == INT64_MAX) {
        // Nothing due: a time a year ahead keeps the timer armed, so that a
        // setting of the wall clock still cancels it and wakes the loop.
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        when.it_value.tv_sec = now.tv_sec + 366L * 86400;
    } else {
        when.it_value = RealTimeAt(localMs);
    }
    if (timerfd_settime(timer_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) != 0)
        Error("error: setting the timer: %s", strerror(errno));
}

void Agent::DrainOutput(int fd)
{
    auto o = outputs_.find(fd);
    if (o == outputs_.end())
        return;
    Run &run = runs_[o->second];
    if (!ReadOutput(&run)) {
        Unwatch(fd);
        close(fd);
        run.outFd = -1;
        outputs_.erase(o);
    }
}

void Agent::EndRun(std::map<pid_t, Run>::iterator it, int status)
{
    Run &run = it->second;
    if (run.outFd >= 0) {
        ReadOutput(&run);
        Unwatch(run.outFd);
        close(run.outFd);
        outputs_.erase(run.outFd);
    }
    bool hasExit;
    int code, sig;
    std::string result = ResultText(status, &hasExit, &code, &sig);
    HistoryFinish(run.historyId, FormatMs(NowMs()), hasExit, code, sig, result, run.tail);
    // A run that failed (non-zero exit, a signal) is a warning in the journal.
    (hasExit && code == 0 ? Log : Warn)("finished %s of %s\\%s: %s", run.action.c_str(), run.app.c_str(),
                                        run.event.c_str(), result.c_str());
    if (run.execute) {
        auto e = executing_.find(run.key);
        if (e != executing_.end() && e->second == run.pid) {
            executing_.erase(e);
            UpdateTray();
        }
    }
    if (run.catchUp)
        --catchUpRunning_;
    runs_.erase(it);
}

void Agent::Reap()
{
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            break;
        auto it = runs_.find(pid);
        if (it != runs_.end())
            EndRun(it, status);
    }
    Evaluate();
}

} // namespace ks::host
