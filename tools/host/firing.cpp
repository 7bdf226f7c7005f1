// firing.cpp - the agent fires what is due: the earliest due time on the
// timer, the last fire times of a pass written in one transaction before the
// commands start, one run per event at a time, a bound on the runs going on at
// once (the rest wait their turn), catch-ups a few at a time, and each run's
// end recorded as soon as it is reaped.
#include "agent.h"
#include "history.h"

#include "kosched_schedule.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <unistd.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>

namespace ks::host {

namespace {

// Firings handled in one turn of the loop: between two such slices the loop
// serves the control socket and everything else; the window is served between
// any two starts.
constexpr size_t kFiringsPerSlice = 32;
// Bytes of one run's output read in one turn of the loop (the pipe is watched
// level-triggered, so the rest is read in the next turns).
constexpr size_t kOutputPerTurn = size_t{256} * 1024;

bool IsCatchUp(Trigger t)
{
    return t == Trigger::Missed || t == Trigger::Startup || t == Trigger::PostInstall || t == Trigger::UpTime;
}

// Records a firing of e's ExecuteCmd that ended where it was looked at
// (skipped, not started, nothing to run): one history row, started and ended
// at now.
void RecordEndedAtOnce(const HostEvent &e, const std::string &trigger, const std::string &due, const std::string &now,
                       std::string result)
{
    RunRecord r;
    r.app = e.app;
    r.event = e.name;
    r.action = "execute";
    r.trigger = trigger;
    r.due = due;
    r.start = r.end = now;
    r.result = std::move(result);
    HistoryPut(r);
}

} // namespace

size_t Agent::FreeSlots() const
{
    size_t bound = (size_t)std::max(options_.maxRuns, 1);
    size_t taken = runs_.size() + waiting_.size();
    return taken >= bound ? 0 : bound - taken;
}

// Places every event in the index of due times (byDue_), AsYouWork events in
// their list.
void Agent::IndexAllDue(int64_t now, int64_t bootLocal)
{
    byDue_.clear();
    asYouWork_.clear();
    dueAt_.assign(events_.size(), INT64_MAX);
    dueIndexed_ = true;
    dueGeneration_ = generation_;
    // The times first, then the index made in one sorted sweep: each node
    // goes in at the end, with no search and no rebalancing of the tree.
    std::vector<std::pair<int64_t, size_t>> times;
    times.reserve(events_.size());
    for (size_t i = 0; i < events_.size(); ++i) {
        HostEvent &e = events_[i];
        if (e.schedule.ScheduleType == KOSCHED_SCHEDULE_ASYOUWORK) {
            asYouWork_.push_back(i);
            continue;
        }
        Due d = FiringInForce(e, e.state, now, bootLocal);
        if (d.due) {
            dueAt_[i] = d.atMs;
            times.emplace_back(d.atMs, i);
        }
    }
    if (!std::is_sorted(times.begin(), times.end()))
        std::sort(times.begin(), times.end());
    byDue_.insert(times.begin(), times.end());
}

// Places event index in byDue_ at its next firing, or takes it out when it has
// none. AsYouWork events stay out (see byDue_).
void Agent::IndexDue(size_t index, int64_t now, int64_t bootLocal)
{
    if (!dueIndexed_ || index >= dueAt_.size())
        return; // made whole at the next pass
    HostEvent &e = events_[index];
    if (e.schedule.ScheduleType == KOSCHED_SCHEDULE_ASYOUWORK)
        return;
    if (dueAt_[index] != INT64_MAX)
        byDue_.erase({dueAt_[index], index});
    Due d = FiringInForce(e, e.state, now, bootLocal);
    dueAt_[index] = d.due ? d.atMs : INT64_MAX;
    if (d.due)
        byDue_.insert({d.atMs, index});
}

// One slice of the due firings, earliest first: at most kFiringsPerSlice, and
// those that start a command only while a run slot is free (the others stay
// due, unrecorded, and fire when a run ends). A firing of an event whose last
// run goes on takes no slot: it is recorded as skipped. The pass looks at the
// events that are due (byDue_) and the AsYouWork ones, not at every event.
void Agent::Evaluate()
{
    moreDue_ = false;
    evaluateWanted_ = false;
    if (stopping_)
        return;
    ReapChildren(); // a run that ended is not 'running' for this pass
    StartWaiting();
    int64_t now = NowMs();
    int64_t bootLocal = now - BootMs();
    if (!dueIndexed_ || dueGeneration_ != generation_)
        IndexAllDue(now, bootLocal);
    // Without an idle hint the session counts as idle, and its time as worked.
    bool sessionIdle = !idleKnown_ || sessionIdle_;
    bool sessionActive = !idleKnown_ || !sessionIdle_;
    bool storeWaits = retryAt_ > MonoMs();
    std::vector<Firing> due;
    // Whether event i, due at d, fires in this pass.
    auto consider = [&](size_t i, const Due &d) {
        const HostEvent &e = events_[i];
        if (!d.due || d.atMs > now)
            return;
        if (e.schedule.ScheduleType == KOSCHED_SCHEDULE_ASYOUWORK && !sessionActive)
            return; // worked time does not grow while the session is idle
        if ((e.schedule.Options & Opt_IdleTimeOnly) && !sessionIdle)
            return; // held until the session is idle
        if (storeWaits)
            return;
        due.push_back(Firing{i, d});
    };
    for (size_t i : asYouWork_) {
        HostEvent &e = events_[i];
        EventState &st = e.state;
        if (st.activeMs >= 0) {
            if (sessionActive)
                st.activeMs += now - st.countedAtMs;
            st.countedAtMs = now;
        }
        consider(i, FiringInForce(e, st, now, bootLocal));
    }
    for (auto it = byDue_.begin(); it != byDue_.end() && it->first <= now; ++it) {
        HostEvent &e = events_[it->second];
        consider(it->second, FiringInForce(e, e.state, now, bootLocal));
    }
    // Earliest first; of those due at the same time, in the order of the tree.
    std::sort(due.begin(), due.end(), [](const Firing &a, const Firing &b) {
        return a.due.atMs != b.due.atMs ? a.due.atMs < b.due.atMs : a.index < b.index;
    });
    std::vector<Firing> slice;
    size_t slots = FreeSlots();
    int catchUps = catchUpRunning_;
    for (const Firing &f : due) {
        if (slice.size() == kFiringsPerSlice) {
            moreDue_ = true;
            break;
        }
        const HostEvent &e = events_[f.index];
        bool skip = executing_.count(e.key) > 0;
        bool runs = !skip && e.hasExecute;
        if (runs && IsCatchUp(f.due.trigger) && catchUps >= options_.catchUpAtOnce)
            continue; // started when one of the catch-ups running ends
        if (runs && slots == 0)
            continue; // started when a run ends
        if (runs) {
            --slots;
            catchUps += IsCatchUp(f.due.trigger);
        }
        slice.push_back(f);
    }
    FireAll(slice);
    // The fired events have their next time now.
    for (const Firing &f : slice)
        IndexDue(f.index, now, bootLocal);
    // What is due next, for the timer, the status and the reload line: the
    // earliest of the index and of the AsYouWork events (of two due at once,
    // the first in the tree).
    nextDueMs_ = INT64_MAX;
    int64_t arm = INT64_MAX;
    size_t nextIndex = SIZE_MAX;
    if (!byDue_.empty()) {
        nextDueMs_ = byDue_.begin()->first;
        nextIndex = byDue_.begin()->second;
        auto later = byDue_.upper_bound({now, SIZE_MAX});
        if (later != byDue_.end())
            arm = later->first;
    }
    if (sessionActive)
        for (size_t i : asYouWork_) {
            HostEvent &e = events_[i];
            Due d = FiringInForce(e, e.state, now, bootLocal);
            if (!d.due)
                continue;
            if (d.atMs < nextDueMs_ || (d.atMs == nextDueMs_ && i < nextIndex)) {
                nextDueMs_ = d.atMs;
                nextIndex = i;
            }
            if (d.atMs > now && d.atMs < arm)
                arm = d.atMs;
        }
    if (nextIndex != SIZE_MAX)
        nextDueName_ = events_[nextIndex].app + "\\" + events_[nextIndex].name;
    ArmTimer(arm);
}

// Writes the last fire times of the firings in one transaction, then starts
// (or records as skipped) each firing whose time was written. When the store
// cannot be written at all (locked by a writer beyond the busy timeout) every
// firing waits and is tried again in a second; a write that fails for one
// event only (its key deleted or damaged) makes that firing a skipped one.
void Agent::FireAll(std::vector<Firing> &firings)
{
    if (firings.empty())
        return;
    ServeWindowNow(); // a refresh waits for no transaction
    std::vector<LastFireWrite> writes(firings.size());
    for (size_t i = 0; i < firings.size(); ++i) {
        writes[i].event = &events_[firings[i].index];
        writes[i].due = firings[i].due.grid;
    }
    unsigned long status = WriteLastFireTimes(writes);
    if (status != 0) {
        // Nothing runs before its firing is recorded.
        const HostEvent &first = events_[firings[0].index];
        if (firings.size() == 1)
            Warn("cannot record the firing of %s\\%s due %s: %s; trying again", first.app.c_str(), first.name.c_str(),
                 FormatTime(firings[0].due.grid).c_str(), StatusText(status).c_str());
        else
            Warn("cannot record the firing of %s\\%s due %s and %zu others: %s; trying again", first.app.c_str(),
                 first.name.c_str(), FormatTime(firings[0].due.grid).c_str(), firings.size() - 1,
                 StatusText(status).c_str());
        retryAt_ = MonoMs() + 1000;
        return;
    }
    checkpointWanted_ = true;
    std::vector<Waiting> starts;
    size_t waited = waiting_.size();
    for (size_t i = 0; i < firings.size(); ++i) {
        HostEvent &e = events_[firings[i].index];
        EventState &st = e.state;
        if (writes[i].status != 0)
            SkipUnrecorded(e, st, firings[i].due, writes[i].status);
        else
            Recorded(e, st, firings[i].due, writes[i], &starts);
    }
    // The rows of the firings that wait for a slot are written at once: their
    // last fire times are, and a restarted agent must find them.
    if (waiting_.size() > waited)
        HistoryFlush();
    ServeWindowNow();
    LaunchAll(starts);
}

void Agent::Fire(HostEvent &e, EventState &st, const Due &d)
{
    (void)st;
    std::vector<Firing> one(1);
    one[0].index = (size_t)(&e - events_.data());
    one[0].due = d;
    FireAll(one);
    int64_t now = NowMs();
    IndexDue(one[0].index, now, now - BootMs());
}

// A firing whose last fire time cannot be written for this event alone: it
// does not run (a restarted agent would run it again), it is recorded as
// skipped with the reason, and the event's next firing is the one after it.
void Agent::SkipUnrecorded(HostEvent &e, EventState &st, const Due &d, unsigned long status)
{
    std::string due = FormatTime(d.grid), why = StatusText(status);
    const char *trigger = TriggerName(d.trigger);
    RecordEndedAtOnce(e, trigger, due, FormatMs(NowMs()), "skipped: its last fire time cannot be written: " + why);
    if (!st.lftFailing)
        Warn("skipped %s\\%s (trigger %s, due %s): its last fire time cannot be written: %s; its next firings "
             "are tried as they come",
             e.app.c_str(), e.name.c_str(), trigger, due.c_str(), why.c_str());
    st.lftFailing = true;
    // Kept in memory only: the next firing is computed after this one.
    e.lastFireTime = d.grid;
    if (d.trigger == Trigger::Startup || e.schedule.ScheduleType == KOSCHED_SCHEDULE_STARTUP)
        st.startupDone = true;
}

// The firings of the grid that this agent passed over: it recorded the last
// firing late, more than a period after its grid time, and the schedule's
// rule then gave the first time after that moment, so the grid times in
// between never came due. Each is recorded as skipped, up to a hundred per
// firing and one row for the rest, so that none goes unrecorded; the log
// counts them once per turn of the loop. Nothing is counted across a change
// of the schedule's period or of the clock, nor for periods missed while no
// agent ran (the schedule's own business: TriggerIfMissed).
void Agent::RecordPassedOver(const HostEvent &e, const EventState &st, const Due &d)
{
    const KoSchedSchedule &s = e.schedule;
    if (s.ScheduleType != KOSCHED_SCHEDULE_INTERVAL && s.ScheduleType != KOSCHED_SCHEDULE_PRESETTIME)
        return;
    int64_t period = (int64_t)KsSchedulePeriodSeconds(&s) * 1000;
    int64_t last = LocalMs(e.lastFireTime), grid = LocalMs(d.grid);
    if (period <= 0 || last == INT64_MIN || grid == INT64_MIN || last != st.firedGridMs || period != st.firedPeriodMs ||
        generation_ != st.firedGeneration)
        return;
    // Grid times after the last firing up to the moment it was recorded.
    int64_t end = std::min(st.firedAtMs + 1, grid);
    int64_t passed = end > last + period ? (end - last - 1) / period : 0;
    if (passed <= 0)
        return;
    const char *why = "skipped: the agent was behind: it had not started it when the event's next firing came due";
    RunRecord r;
    r.app = e.app;
    r.event = e.name;
    r.action = "execute";
    r.trigger = TriggerName(Trigger::Schedule);
    r.start = r.end = FormatMs(NowMs());
    int64_t at = last + period;
    for (int64_t i = 0; i < passed && i < 100; ++i, at += period) {
        r.due = FormatMs(at);
        r.result = why;
        HistoryPut(r);
        r.id = 0;
    }
    if (passed > 100) {
        r.due = FormatMs(at);
        r.result = std::string(why) + " (and " + std::to_string(passed - 101) + " more after this one)";
        HistoryPut(r);
    }
    passedOver_ += passed;
    ++passedOverEvents_;
}

// The firing is recorded: it starts its command, or is recorded as skipped
// while the last run of the event goes on.
void Agent::Recorded(HostEvent &e, EventState &st, const Due &d, const LastFireWrite &written,
                     std::vector<Waiting> *starts)
{
    const char *trigger = TriggerName(d.trigger);
    std::string due = FormatTime(d.grid);
    std::string label = e.app + "\\" + e.name;
    if (st.lftFailing)
        Log("the last fire time of %s is written again", label.c_str());
    st.lftFailing = false;
    RecordPassedOver(e, st, d);
    e.lastFireTime = d.grid;
    st.firedGridMs = LocalMs(d.grid);
    st.firedAtMs = NowMs();
    st.firedPeriodMs = (int64_t)KsSchedulePeriodSeconds(&e.schedule) * 1000;
    st.firedGeneration = generation_;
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
        RecordEndedAtOnce(e, trigger, due, now,
                          running->second == 0
                              ? std::string("skipped: the last run still waits for a run to end")
                              : "skipped: the last run (pid " + std::to_string(running->second) + ") still goes on");
        Warn("skipped %s (trigger %s, due %s): the last run still goes on", label.c_str(), trigger, due.c_str());
        return;
    }
    // What the record said as its firing was recorded is what runs.
    const std::string &command = written.command;
    std::string basePath = BasePathOf(e.app);
    if (unsigned long status = written.commandStatus; status != 0) {
        RecordEndedAtOnce(e, trigger, due, now, "not started: " + CommandUnread(status));
        Warn("fired %s (trigger %s, due %s): not started: %s", label.c_str(), trigger, due.c_str(),
             CommandUnread(status).c_str());
        return;
    }
    e.hasExecute = !command.empty();
    if (command.empty()) {
        RecordEndedAtOnce(e, trigger, due, now, "nothing to run: no ExecuteCmd");
        Log("fired %s (trigger %s, due %s): no ExecuteCmd to run", label.c_str(), trigger, due.c_str());
        return;
    }
    if (FreeSlots() < starts->size() + 1) {
        std::string error;
        StartRun(e, "execute", trigger, command, basePath, due, true, IsCatchUp(d.trigger), &error); // waits
        return;
    }
    starts->push_back(MakeWaiting(e, "execute", trigger, command, basePath, due, true, IsCatchUp(d.trigger)));
}

// What StartRun and LaunchAll are given, in one record.
Agent::Waiting Agent::MakeWaiting(const HostEvent &e, const std::string &action, const std::string &trigger,
                                  const std::string &command, const std::string &basePath, const std::string &due,
                                  bool execute, bool catchUp)
{
    Waiting w;
    w.key = e.key;
    w.app = e.app;
    w.event = e.name;
    w.basePath = basePath;
    w.action = action;
    w.trigger = trigger;
    w.command = command;
    w.due = due;
    w.execute = execute;
    w.catchUp = catchUp;
    return w;
}

// Starts the run now when a slot is free (--max-runs), else keeps it waiting
// for one: it starts, in the order the runs came, as runs end. Returns false
// with a message when it cannot start.
bool Agent::StartRun(const HostEvent &e, const std::string &action, const std::string &trigger,
                     const std::string &command, const std::string &basePath, const std::string &due, bool execute,
                     bool catchUp, std::string *error, int64_t historyId)
{
    Waiting w = MakeWaiting(e, action, trigger, command, basePath, due, execute, catchUp);
    w.historyId = historyId;
    if (FreeSlots() == 0) {
        // Its row says it waits, so that an agent killed meanwhile leaves it
        // for the next one, which starts it (StartEarlierWaiting).
        RunRecord r;
        r.id = historyId;
        r.app = e.app;
        r.event = e.name;
        r.action = action;
        r.trigger = trigger;
        r.due = due;
        r.result = "waiting";
        w.historyId = HistoryPut(r);
        Log("%s of %s\\%s waits for a run to end: %zu %s going on (--max-runs %d)", action.c_str(), e.app.c_str(),
            e.name.c_str(), runs_.size(), Plural(runs_.size(), "run", "runs"), options_.maxRuns);
        if (execute)
            executing_[e.key] = 0; // one run per event: a firing meanwhile is skipped
        waiting_.push_back(std::move(w));
        return true;
    }
    return Launch(w, error);
}

void Agent::StartWaiting()
{
    while (!waiting_.empty() && runs_.size() < (size_t)std::max(options_.maxRuns, 1)) {
        Waiting w = std::move(waiting_.front());
        waiting_.pop_front();
        if (w.execute)
            executing_.erase(w.key);
        std::string error;
        Launch(w, &error);
    }
}

bool Agent::Launch(const Waiting &w, std::string *error)
{
    std::vector<Waiting> one(1, w);
    std::vector<std::string> errors = LaunchAll(one);
    *error = errors[0];
    return error->empty();
}

// Starts the runs (several at once: StartCommands) and records each: its
// history row, with the process that runs it, and its output watched. The
// error of each run that did not start, "" for the others.
std::vector<std::string> Agent::LaunchAll(const std::vector<Waiting> &starts)
{
    std::vector<std::string> errors(starts.size());
    if (starts.empty())
        return errors;
    std::vector<SpawnJob> jobs(starts.size());
    for (size_t i = 0; i < starts.size(); ++i) {
        jobs[i].command = starts[i].command;
        jobs[i].dir = RunDirectory(starts[i].basePath);
        jobs[i].app = starts[i].app;
        jobs[i].event = starts[i].event;
        jobs[i].trigger = starts[i].trigger;
    }
    std::string start = FormatMs(NowMs());
    auto serve = [this] { ServeWindowNow(); };
    StartCommands(jobs, serve, refreshed_);
    for (size_t i = 0; i < starts.size(); ++i) {
        const Waiting &w = starts[i];
        std::string label = w.app + "\\" + w.event;
        RunRecord r;
        r.id = w.historyId;
        r.app = w.app;
        r.event = w.event;
        r.action = w.action;
        r.trigger = w.trigger;
        r.due = w.due;
        r.start = start;
        if (!jobs[i].ok) {
            errors[i] = jobs[i].error;
            r.end = r.start;
            r.result = "not started: " + errors[i];
            HistoryPut(r);
            if (w.execute) {
                WaitersNotStarted(w.key, r.result, r.id);
                RunEnded(r, true);
            }
            Warn("cannot run %s of %s: %s", w.action.c_str(), label.c_str(), errors[i].c_str());
            continue;
        }
        Run run = std::move(jobs[i].run);
        run.key = w.key;
        run.app = w.app;
        run.event = w.event;
        run.action = w.action;
        run.trigger = w.trigger;
        run.execute = w.execute;
        run.catchUp = w.catchUp;
        run.startMs = MonoMs();
        // The row names the run's process (its group's leader) with its start,
        // so that an agent started after this one is killed knows the run.
        r.result = "running";
        r.pid = (int)run.pid;
        r.startBootMs = run.startBootMs;
        r.boot = BootId();
        run.historyId = HistoryPut(r);
        run.record = std::move(r);
        outputs_[run.outFd] = run.pid;
        Watch(run.outFd, kOutput);
        if (w.execute) {
            executing_[w.key] = run.pid;
            UpdateTray();
        }
        if (w.catchUp)
            ++catchUpRunning_;
        Log("started %s of %s (trigger %s%s%s): pid %d", w.action.c_str(), label.c_str(), w.trigger.c_str(),
            w.due.empty() ? "" : ", due ", w.due.c_str(), (int)run.pid);
        pid_t pid = run.pid;
        runs_[pid] = std::move(run);
        WaitersRunStarted(runs_[pid]);
    }
    // The rows that name the new runs' processes are written at once, so that
    // an agent killed now leaves them for the next one to find.
    HistoryFlush();
    return errors;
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
    std::string fresh;
    bool more = ReadOutput(&run, &fresh, kOutputPerTurn);
    WaitersOutput(run, fresh);
    if (!more) {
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
        std::string fresh;
        ReadOutput(&run, &fresh);
        WaitersOutput(run, fresh);
        Unwatch(run.outFd);
        close(run.outFd);
        outputs_.erase(run.outFd);
    }
    if (run.pidFd >= 0) {
        Unwatch(run.pidFd);
        close(run.pidFd);
    }
    bool hasExit = false;
    int code = 0, sig = 0;
    std::string result = run.adopted ? "ended: exit status unknown (started by an agent before this one, pid " +
                                           std::to_string((int)run.pid) + ")"
                                     : ResultText(status, &hasExit, &code, &sig);
    std::string ended; // how a run that timed out ended, for the log
    if (run.timedOut) {
        ended = ": " + result;
        result = "timed out"; // the signal (or exit) it ended with stays beside it
    }
    RunRecord &r = run.record;
    r.end = FormatMs(NowMs());
    r.hasExit = hasExit;
    r.exitCode = code;
    r.signal = sig;
    r.result = result;
    if (!run.adopted) {
        r.output = run.tail;
        KeptOutput(run, &r);
    }
    HistoryPut(r);
    WaitersRunEnded(run, r);
    // A run that failed (non-zero exit, a signal) is a warning in the journal.
    (run.adopted || (hasExit && code == 0 && !run.timedOut) ? Log : Warn)(
        "finished %s of %s\\%s: %s%s", run.action.c_str(), run.app.c_str(), run.event.c_str(), result.c_str(),
        ended.c_str());
    if (run.execute) {
        // Failed: any result but "exit 0" (a time limit's included, whatever
        // the run exited with), save the unknown end of an earlier agent's run.
        bool unknown = run.adopted && r.result.rfind("ended: exit status unknown", 0) == 0;
        RunEnded(r, r.result != "exit 0" && !unknown);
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

// Reaps every child that ended; true when one did.
bool Agent::ReapChildren()
{
    bool any = false;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            break;
        auto it = runs_.find(pid);
        if (it != runs_.end() && !it->second.adopted) {
            EndRun(it, status);
            any = true;
        }
    }
    return any;
}

void Agent::Reap()
{
    if (ReapChildren())
        StartWaiting();
    evaluateWanted_ = true; // once per turn of the loop, however many runs ended
}

// Writes the history rows of this turn in one transaction, and asks the reload
// thread for a checkpoint of the store after a pass wrote last fire times.
void Agent::FlushHistory()
{
    if (passedOver_ > 0)
        Warn("skipped %lld %s of %lld %s: the agent was behind (see the history)", (long long)passedOver_,
             passedOver_ == 1 ? "firing" : "firings", (long long)passedOverEvents_,
             passedOverEvents_ == 1 ? "event" : "events");
    passedOver_ = passedOverEvents_ = 0;
    if (trayWanted_)
        UpdateTrayNow();
    if (HistoryPending()) {
        ServeWindowNow(); // a refresh waits for no commit
        HistoryFlush();
    }
    if (checkpointWanted_) {
        checkpointWanted_ = false;
        std::lock_guard<std::mutex> lock(mutex_);
        checkpoint_ = true;
        wake_.notify_one();
    }
}

} // namespace ks::host
