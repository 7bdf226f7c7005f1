// loop.cpp - the agent's event loop: the host window, the timer of the earliest
// due time, signals, the control socket, the runs' output and the reload thread,
// all in one epoll set. The loop sleeps until one of them has work; with
// nothing due and nothing running it does not wake at all.
#include "agent.h"
#include "history.h"
#include "idle.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <string_view>

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace ks::host {

namespace {

// Tells systemd (STATUS=, which `systemctl --user status` shows) the events
// loaded, the runs going on and what is due next, whenever that changed since
// *told, the status told last.
void TellStatus(size_t events, size_t runs, int64_t nextDueMs, const std::string &nextDueName, std::string *told)
{
    std::string status = std::to_string(events) + Plural(events, " event", " events") + " loaded, " +
                         std::to_string(runs) + Plural(runs, " run", " runs") + " going on; " +
                         (nextDueMs == INT64_MAX ? std::string("no event due")
                                                 : "next due: " + nextDueName + " at " + FormatMs(nextDueMs));
    if (status == *told)
        return;
    *told = status;
    Notify(("STATUS=" + status).c_str());
}

} // namespace

// --- setup ------------------------------------------------------------------------

bool Agent::TakeLock()
{
    // A runtime directory that is a link, another user's or open to others is
    // never used: the lock, the window and the control socket all live there.
    char why[512];
    if (KsRuntimeDirExplain(why, sizeof why) != 0) {
        StartError("kosched: host: cannot own the window \"" KOSCHED_HOST_CLASS "\": %s", why);
        return false;
    }
    std::string dir = RuntimeDir();
    // The system agent's may be entered by every user: they reach its control
    // socket for its status.
    mode_t mode = machine_ ? 0755 : 0700;
    if (mkdir(dir.c_str(), mode) == 0)
        chmod(dir.c_str(), mode);
    else if (errno != EEXIST) {
        StartError("kosched: host: cannot make the runtime directory %s: %s", dir.c_str(), strerror(errno));
        return false;
    }
    std::string path = LockPath();
    lock_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_ < 0) {
        StartError("kosched: host: cannot open %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    if (flock(lock_, LOCK_EX | LOCK_NB) != 0) {
        char buf[256] = {};
        ssize_t n = pread(lock_, buf, sizeof buf - 1, 0);
        std::string who = n > 0 ? std::string(buf, (size_t)n) : std::string("unknown pid");
        while (!who.empty() && who.back() == '\n')
            who.pop_back();
        StartError("kosched: host: cannot own the window \"" KOSCHED_HOST_CLASS
                   "\": another host agent runs for %s: %s",
                   dir.c_str(), who.c_str());
        return false;
    }
    std::string text = "pid " + std::to_string(getpid()) + ", started " + started_ + "\n";
    if (ftruncate(lock_, 0) != 0 || pwrite(lock_, text.data(), text.size(), 0) < 0)
        Warn("kosched host: cannot write %s: %s", path.c_str(), strerror(errno)); // the agent runs on
    return true;
}

bool Agent::OpenControl()
{
    std::string path = ControlSocketPath();
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        StartError("kosched: host: the control socket path is too long: %s", path.c_str());
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str()); // ours: the lock is held
    control_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Every user may connect to the system agent's (it answers them its
    // status only: AcceptControl); only the user to a user's agent's.
    mode_t old = umask(machine_ ? 0111 : 0177);
    int bound = control_ < 0 ? -1 : bind(control_, (struct sockaddr *)&addr, sizeof addr);
    umask(old);
    if (bound != 0 || listen(control_, 16) != 0) {
        StartError("kosched: host: cannot listen on %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

void Agent::Watch(int fd, Tag tag) const
{
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.u64 = Key(tag, fd);
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
}

void Agent::Unwatch(int fd) const
{
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

// Watches /etc/localtime itself (the link, replaced when the zone is set) and
// the zone file it names (rewritten in place on some systems), not the whole
// of /etc, so that other files changing there never wake the agent. Called
// again after each change, since the watched files are then new ones.
void Agent::WatchZone()
{
    for (int *wd : {&watchZoneLink_, &watchZoneFile_}) {
        if (*wd >= 0)
            inotify_rm_watch(watch_, *wd);
        *wd = -1;
    }
    // A test seam names another zone file (which TZ=":FILE" then names too).
    const char *seam = getenv("KOSCHED_HOST_TEST_ZONE_FILE");
    const char *zone = seam && *seam ? seam : "/etc/localtime";
    watchZoneLink_ =
        inotify_add_watch(watch_, zone, IN_DONT_FOLLOW | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_MODIFY);
    watchZoneFile_ = inotify_add_watch(watch_, zone, IN_MASK_ADD | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF);
}

// --- reloads ----------------------------------------------------------------------

namespace {

// Reads the tree (ReloadTree) on a thread of its own, which ends with the
// read: the store's connection of that thread, whose page cache then holds
// as much of the tree as it can, is closed with it, so that no thread of the
// agent keeps those pages between reloads (the loop's own connection reads
// only what firings and actions need). A read that ran out of memory (or
// found no thread to run on) is a failed reload: the loop keeps what it has
// and tries again.
ReloadResult ReadTreeAlone(bool records)
{
    ReloadResult r;
    auto failed = [&r](const std::exception &e) {
        r = ReloadResult();
        r.status = ERROR_NOT_ENOUGH_MEMORY;
        r.error = e.what();
    };
    try {
        std::thread([&] {
            try {
                r = ReloadTree(records);
            } catch (const std::exception &e) {
                failed(e);
            }
        }).join();
    } catch (const std::exception &e) {
        failed(e); // no thread to read on
    }
    return r;
}

} // namespace

void Agent::Worker()
{
    // This thread's connection to the store stays open while the agent runs:
    // a connection that closes while another of the process is open leaves
    // the store's log alone, so the thread of each reload, which ends with its
    // read, never folds and cuts the log under the writers as it goes.
    CheckpointStore();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return requested_ || checkpoint_ || quit_ || !discarded_.empty(); });
        if (quit_)
            return;
        if (!discarded_.empty()) {
            // What a reload replaced is freed here, and its pages given back,
            // so that the loop never spends its time on it.
            std::vector<PreparedReload> spent;
            spent.swap(discarded_);
            lock.unlock();
            spent.clear();
            malloc_trim(0);
            lock.lock();
            continue;
        }
        if (!requested_) {
            // A pass of firings wrote last fire times: the checkpoint runs
            // here, so that the loop never waits for its sync.
            checkpoint_ = false;
            lock.unlock();
            CheckpointStore();
            lock.lock();
            continue;
        }
        requested_ = false;
        checkpoint_ = false; // the reload checkpoints
        lock.unlock();
        // A test seam: a reload that takes at least this long.
        if (const char *delay = getenv("KOSCHED_HOST_TEST_RELOAD_DELAY_MS"); delay && *delay)
            usleep((useconds_t)strtoul(delay, nullptr, 10) * 1000);
        ReloadResult r = ReadTreeAlone(menuShown_);
        // A user's agent shows the machine store's applications too.
        std::optional<tray::Tree> machine;
        if (machineDir_ >= 0 && machineChanged_.exchange(false)) {
            std::string error;
            try {
                machine.emplace();
                if (!ReadMachineTree(&*machine, &error))
                    machine.reset();
                else
                    machine->machineControl = SystemAgentLetsAct();
            } catch (const std::exception &e) {
                machine.reset();
                error = e.what();
            }
            if (!machine) {
                Warn("the machine store's applications are not shown: %s", error.c_str());
                machineChanged_ = true; // tried again at the next reload
            }
        }
        PreparedReload prepared = PrepareReload(std::move(r));
        lock.lock();
        result_ = std::move(prepared);
        machineResult_ = std::move(machine);
        uint64_t one = 1;
        if (write(reloaded_, &one, sizeof one) < 0)
            Error("error: telling the loop that a reload ended: %s", strerror(errno));
    }
}

void Agent::StartReload()
{
    // A refresh answered from here on wakes the loop for the reload after
    // this one; one answered before is read by this one.
    refreshTold_.store(false);
    pendingRefresh_ = false;
    reloading_ = true;
    reloadFor_ = refreshes_;
    std::lock_guard<std::mutex> lock(mutex_);
    requested_ = true;
    wake_.notify_one();
}

std::string Agent::ReloadLine(const ReloadResult &r)
{
    std::string line = std::to_string(r.apps) + Plural(r.apps, " application, ", " applications, ") +
                       std::to_string(events_.size()) + Plural(events_.size(), " event, ", " events, ") +
                       std::to_string(r.menus) + Plural(r.menus, " menu item", " menu items");
    if (nextDueMs_ != INT64_MAX) {
        int64_t left = (nextDueMs_ - NowMs()) / 1000;
        line += "; next due: " + nextDueName_ + " at " + FormatMs(nextDueMs_) + " (" +
                (left <= 0 ? std::string("now") : "in " + FormatDuration(left)) + ")";
    } else {
        line += "; no event due";
    }
    return line;
}

// Makes what the loop swaps in from what a reload read (on the reload thread,
// or on Main's before that thread starts): the index of the events, the menu's
// tree, and the events that the reload before held and are gone from the store
// (not merely unreadable: their runs' lives end). A reload that failed holds
// nothing, and the events held stay those of the reload before.
PreparedReload Agent::PrepareReload(ReloadResult r)
{
    PreparedReload p;
    if (r.status != 0) {
        p.read = std::move(r);
        return p;
    }
    p.events = std::move(r.events);
    r.events.clear();
    p.read = std::move(r);
    p.index = IndexEvents(p.events);
    for (size_t i = 0; i < p.events.size(); ++i)
        if (p.events[i].created)
            p.created.push_back(i);
    // The events held before and not read now, in key order beside the keys
    // read: each one that is gone from the store (not merely unreadable).
    std::string names;
    std::vector<uint32_t> at;
    names.reserve(heldNames_.size());
    at.reserve(p.index.size());
    for (uint32_t i : p.index) {
        at.push_back((uint32_t)names.size());
        names.append(p.events[i].app).append(1, '\\').append(p.events[i].name);
    }
    // The order of a key and held names: the key is the names lower-cased.
    auto order = [](const std::string &key, std::string_view names) {
        for (size_t i = 0; i < key.size() && i < names.size(); ++i) {
            unsigned char a = (unsigned char)key[i], b = (unsigned char)names[i];
            b = b >= 'A' && b <= 'Z' ? (unsigned char)(b - 'A' + 'a') : b;
            if (a != b)
                return a < b ? -1 : 1;
        }
        return key.size() == names.size() ? 0 : key.size() < names.size() ? -1 : 1;
    };
    auto read = p.index.begin();
    for (size_t h = 0; h < heldAt_.size(); ++h) {
        size_t end = h + 1 < heldAt_.size() ? heldAt_[h + 1] : heldNames_.size();
        std::string_view held(heldNames_.data() + heldAt_[h], end - heldAt_[h]);
        int o = -1;
        while (read != p.index.end() && (o = order(p.events[*read].key, held)) < 0)
            ++read;
        if (read != p.index.end() && o == 0)
            continue;
        size_t split = held.find('\\');
        HostEvent e;
        e.app = std::string(held.substr(0, split));
        e.name = std::string(held.substr(split + 1));
        if (EventGone(e))
            p.gone.emplace_back(e.app, e.name);
    }
    heldNames_ = std::move(names);
    heldAt_ = std::move(at);
    // Headless, no menu to keep: no copy of every event for it.
    for (const AppInfo &a : p.read.appInfo)
        if (a.basePath)
            p.basePaths[Lower(a.key)] = *a.basePath;
    if (menuShown_ && p.read.records.size() == p.events.size())
        p.tree = MenuTree(p.read, p.events, &p.treeAt);
    std::vector<EventInfo>().swap(p.read.records);
    // The tree holds them now; the loop reads the counts alone.
    std::vector<AppInfo>().swap(p.read.appInfo);
    std::vector<MenuInfo>().swap(p.read.menuItems);
    return p;
}

// Swaps a prepared reload in. What the loop does here is one walk of the
// events in key order beside those it held (a last fire time this agent wrote
// after the reload read the event stays, the later being the true one) and
// the work of what changed; what it replaced is freed on the reload thread.
void Agent::ApplyReload(PreparedReload p, long refreshes)
{
    ++reloads_;
    const ReloadResult &r = p.read;
    lastReloadMs_ = r.milliseconds;
    if (r.status != 0) {
        // The store could not be read (locked by a writer beyond the busy
        // timeout, or failing): the events loaded before stay in force and the
        // reload is tried again.
        Warn("reload failed: %s; keeping the %zu events loaded before and trying again", r.error.c_str(),
             events_.size());
        pendingRefresh_ = true;
        retryAt_ = MonoMs() + 1000;
        return;
    }
    for (const std::string &line : r.skipped)
        Warn("%s", line.c_str());
    auto old = index_.begin();
    for (uint32_t i : p.index) {
        HostEvent &e = p.events[i];
        while (old != index_.end() && events_[*old].key < e.key)
            ++old;
        if (old == index_.end() || events_[*old].key != e.key)
            continue;
        HostEvent &before = events_[*old];
        e.state = before.state; // what the agent keeps of its firings goes on
        const SYSTEMTIME &mine = before.lastFireTime;
        if (LocalMs(mine) != INT64_MIN && LocalMs(mine) > LocalMs(e.lastFireTime)) {
            e.lastFireTime = mine;
            if (i < p.treeAt.size() && p.treeAt[i].first != SIZE_MAX)
                p.tree.apps[p.treeAt[i].first].events[p.treeAt[i].second].info.lastFireTime = mine;
        }
    }
    std::vector<std::pair<std::string, std::string>> ended; // events deleted, or made anew
    constexpr size_t kCreatedLines = 20;
    size_t created = 0;
    for (size_t i : p.created) {
        const HostEvent &e = p.events[i];
        // One line each for the first few; a first load of a large tree
        // ends with one line for the rest.
        if (++created <= kCreatedLines)
            Log("created \"CurrentSchedule\" of %s\\%s from its default schedule: %s", e.app.c_str(), e.name.c_str(),
                ScheduleInWords(e.schedule).c_str());
        ended.emplace_back(e.app, e.name); // runs recorded before were of an event deleted since
    }
    std::vector<std::pair<std::string, std::string>> madeAnew = ended;
    if (created > kCreatedLines)
        Log("created \"CurrentSchedule\" of %zu more %s from %s default schedule", created - kCreatedLines,
            Plural(created - kCreatedLines, "event", "events"), created - kCreatedLines == 1 ? "its" : "their");
    ended.insert(ended.end(), p.gone.begin(), p.gone.end());
    HistoryEndLives(ended, FormatMs(NowMs()));
    PreparedReload spent;
    spent.events.swap(events_);
    spent.index.swap(index_);
    spent.tree = std::move(trayTree_);
    spent.byDue.swap(byDue_); // made again below for the events now in force
    events_ = std::move(p.events);
    index_ = std::move(p.index);
    spent.basePaths.swap(basePaths_);
    basePaths_ = std::move(p.basePaths);
    LoadSettings(madeAnew, p.gone);
    dueIndexed_ = false; // made again for the events now in force
    ShowMenu(std::move(p.tree));
    if (!earlierWaiting_.empty())
        StartEarlierWaiting(); // before this agent's own firings: they came first
    Evaluate();
    Discard(std::move(spent));
    if (refreshes > 0)
        Log("refresh %ld: %s", refreshes, ReloadLine(r).c_str());
    else
        Log("loaded: %s", ReloadLine(r).c_str());
}

// Hands what a reload replaced to the reload thread, which frees it.
void Agent::Discard(PreparedReload old)
{
    std::lock_guard<std::mutex> lock(mutex_);
    discarded_.push_back(std::move(old));
    wake_.notify_one();
}

// --- stopping -----------------------------------------------------------------------

void Agent::BeginStop(const char *why)
{
    if (stopping_)
        return;
    Log("stopping (%s): running the ShutDown events", why);
    Notify("STOPPING=1");
    // ShutDown events fire once, as the agent stops.
    for (HostEvent &e : events_) {
        if (e.schedule.ScheduleType != KOSCHED_SCHEDULE_SHUTDOWN || Disabled(e.key))
            continue;
        Due d;
        d.due = true;
        d.atMs = NowMs();
        d.grid = FromLocalMs(d.atMs - d.atMs % 1000);
        d.trigger = Trigger::Shutdown;
        Fire(e, e.state, d);
    }
    stopping_ = true;
    stopDeadline_ = MonoMs() + (int64_t)options_.stopTimeoutSeconds * 1000;
}

int Agent::EpollTimeout()
{
    int64_t now = MonoMs(), at = INT64_MAX;
    if (stopping_)
        at = killSent_ ? now + 1000 : termSent_ ? killDeadline_ : stopDeadline_;
    for (const auto &[pid, run] : runs_)
        if (run.killAtMs)
            at = std::min(at, run.killAtMs);
    at = std::min(at, NextLimitMs());
    if (retryAt_)
        at = std::min(at, retryAt_);
    if (int64_t history = HistoryRetryAtMs())
        at = std::min(at, history);
    if (earlierCheckAt_)
        at = std::min(at, earlierCheckAt_);
    if (moreDue_)
        at = now; // the next slice of the due firings, after what waits is served
    for (const auto &[fd, client] : clients_)
        at = std::min(at, client.dropAtMs);
    if (at == INT64_MAX)
        return -1;
    return (int)std::clamp<int64_t>(at - now, 0, 60000);
}

void Agent::Deadlines()
{
    WaitersHeartbeat();
    int64_t now = MonoMs();
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (now < it->second.dropAtMs) {
            ++it;
            continue;
        }
        Unwatch(it->first);
        close(it->first);
        it = clients_.erase(it);
    }
    EndRunsPastLimit();
    for (auto &[pid, run] : runs_)
        if (run.killAtMs && now >= run.killAtMs) {
            Log("aborting %s\\%s: KILL to process group %d", run.app.c_str(), run.event.c_str(), (int)pid);
            kill(-pid, SIGKILL);
            run.killAtMs = 0;
        }
    if (earlierCheckAt_ && now >= earlierCheckAt_)
        CheckEarlierRuns();
    if (retryAt_ && now >= retryAt_) {
        retryAt_ = 0;
        if (pendingRefresh_ && !reloading_)
            StartReload();
        Evaluate();
    }
    if (stopping_ && !termSent_ && now >= stopDeadline_ && !runs_.empty()) {
        Log("stopping: %zu %s still going on after %ds: TERM", runs_.size(), Plural(runs_.size(), "run", "runs"),
            options_.stopTimeoutSeconds);
        for (const auto &[pid, run] : runs_)
            kill(-pid, SIGTERM);
        termSent_ = true;
        // What still waits for a slot does not start now.
        for (const Waiting &w : waiting_) {
            RunRecord r;
            r.id = w.historyId;
            r.app = w.app;
            r.event = w.event;
            r.action = w.action;
            r.trigger = w.trigger;
            r.due = w.due;
            r.start = r.end = FormatMs(NowMs());
            r.result = "not started: the agent stopped while it waited for a run to end";
            HistoryPut(r);
            if (w.execute)
                WaitersNotStarted(w.key, r.result, r.id);
        }
        waiting_.clear();
        killDeadline_ = now + (int64_t)options_.killAfterSeconds * 1000;
    } else if (stopping_ && termSent_ && !killSent_ && now >= killDeadline_ && !runs_.empty()) {
        for (const auto &[pid, run] : runs_)
            kill(-pid, SIGKILL);
        killSent_ = true;
    }
}

int Agent::Main()
{
    if (Open() != kExitOk)
        return kExitFailed;
    int result = Loop();
    StopWorker();
    Cleanup();
    long refreshes = refreshes_.load();
    Log("kosched host: stopped after %ld %s", refreshes, refreshes == 1 ? "refresh" : "refreshes");
    return result;
}

// --- the loop: one handler per source ---------------------------------------------

// Waits for work and hands each ready source to its handler, then does what a
// turn leaves (EndOfTurn), until the agent has stopped: kExitOk, or
// kExitFailed when the wait itself fails.
int Agent::Loop()
{
    std::string status;
    for (;;) {
        if (stopping_ && runs_.empty() && waiting_.empty())
            return kExitOk;
        if (!stopping_)
            TellStatus(events_.size(), runs_.size(), nextDueMs_, nextDueName_, &status);
        if (stopping_ && killSent_ && MonoMs() > killDeadline_ + 5000)
            return kExitOk; // what KILL did not end within seconds is left behind
        struct epoll_event events[32];
        int n = epoll_wait(epoll_, events, 32, TrayTimeout(EpollTimeout()));
        if (n < 0 && errno != EINTR) {
            Error("error: waiting: %s", strerror(errno));
            return kExitFailed;
        }
        for (int i = 0; i < n; ++i)
            HandleSource(events[i].data.u64);
        EndOfTurn();
    }
}

// The handler of one ready source of the epoll set (Key: its tag and descriptor).
void Agent::HandleSource(uint64_t key)
{
    Tag tag = (Tag)(key >> 32);
    int fd = (int)(uint32_t)key;
    switch (tag) {
    case kWindow:
        ServeWindow();
        break;
    case kTimer:
        OnTimer();
        break;
    case kSignal:
        OnSignals();
        break;
    case kControl:
        AcceptControl();
        break;
    case kClient:
        ReadClient(fd);
        break;
    case kReloaded:
        OnReloaded();
        break;
    case kWatch:
        OnWatch();
        break;
    case kOutput:
        DrainOutput(fd);
        break;
    case kEarlierRun:
        EarlierRunEnded(fd);
        break;
    case kTray:
        break; // handled at the end of the turn, also when only its time-out passed
    case kIdle:
        OnIdle();
        break;
    }
}

// The timer of the earliest due time went off, or the wall clock was set.
void Agent::OnTimer()
{
    uint64_t expirations;
    if (read(timer_, &expirations, sizeof expirations) < 0 && errno == ECANCELED) {
        Log("the wall clock was set: every due time is computed again");
        ++generation_;
    }
    Evaluate();
}

// SIGCHLD reaps, SIGHUP reloads, SIGTERM and SIGINT stop.
void Agent::OnSignals()
{
    struct signalfd_siginfo info;
    while (read(signals_, &info, sizeof info) == (ssize_t)sizeof info) {
        if (info.ssi_signo == SIGCHLD)
            Reap();
        else if (info.ssi_signo == SIGHUP) {
            // systemctl reload (the unit's ExecReload=): a reload
            // as a refresh makes it.
            Log("SIGHUP: reloading");
            pendingRefresh_ = true;
        } else
            BeginStop(info.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT");
    }
}

// The reload thread has prepared a reload: it is swapped in.
void Agent::OnReloaded()
{
    uint64_t count;
    if (read(reloaded_, &count, sizeof count) < 0) {
        // nothing to read: the result is taken below all the same
    }
    std::optional<PreparedReload> r;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        r.swap(result_);
        if (machineResult_)
            machineTree_ = std::move(*machineResult_);
        machineResult_.reset();
    }
    reloading_ = false;
    // A test seam: the loop holds still this long before it applies a reload.
    if (const char *hold = getenv("KOSCHED_HOST_TEST_APPLY_DELAY_MS"); hold && *hold && r) {
        Log("test seam: the loop holds still for %s ms", hold);
        usleep((useconds_t)strtoul(hold, nullptr, 10) * 1000);
    }
    if (r && !stopping_)
        ApplyReload(std::move(*r), reloadFor_);
    if (options_.count > 0 && reloadFor_ >= options_.count && !pendingRefresh_)
        BeginStop("--count reached");
}

// The watched files: the local time zone, the test clock, the machine store.
void Agent::OnWatch()
{
    alignas(struct inotify_event) char buf[4096];
    bool zone = false, clock = false;
    ssize_t len;
    while ((len = read(watch_, buf, sizeof buf)) > 0) {
        for (char *p = buf; p < buf + len;) {
            auto *ev = reinterpret_cast<struct inotify_event *>(p);
            std::string name = ev->len ? ev->name : "";
            if (ev->wd == watchZoneLink_ || ev->wd == watchZoneFile_)
                zone = true;
            if (ev->wd == watchClock_ && name == clockFileName_)
                clock = true;
            if (ev->wd == machineDir_ && MachineStoreChanged(name)) {
                machineChanged_ = true; // the machine store's applications are read again
                pendingRefresh_ = true;
            }
            p += sizeof(struct inotify_event) + ev->len;
        }
    }
    if (zone) {
        WatchZone();
        ReloadTimeZone();
        Log("the local time zone changed: every due time is computed again");
    }
    if (clock) {
        ReloadClockOffset();
        Log("the test clock was set: every due time is computed again");
    }
    if (zone || clock) {
        ++generation_;
        Evaluate();
    }
}

// logind's idle hint of the session.
void Agent::OnIdle()
{
    IdleProcess();
    if (IdleTakeChanged()) {
        // Worked time is counted up to the change with the state before it.
        sessionIdle_ = !SessionIdle();
        Evaluate();
        sessionIdle_ = SessionIdle();
        Log("the session is %s", sessionIdle_ ? "idle" : "in use");
        Evaluate();
    }
}

// What every turn of the loop does after its sources: the tray's bus, the
// deadlines, the next slice of due firings, a reload asked for, the history.
void Agent::EndOfTurn()
{
    ProcessTray();
    Deadlines();
    if (moreDue_ || evaluateWanted_)
        Evaluate(); // the next slice, or what runs that ended left room for
    if (pendingRefresh_ && !reloading_ && !stopping_ && retryAt_ == 0)
        StartReload();
    FlushHistory();
}

// Takes the lock, the window and the control socket, opens the history and
// sets up the epoll set of every source, loads the tree and starts the reload
// thread: kExitOk, or kExitFailed with what was taken given back.
int Agent::Open()
{
    startedMs_ = NowMs();
    started_ = FormatMs(startedMs_);
    // The machine store's agent, the system agent, runs its events as root, as
    // cron runs /etc/cron.d: only root can write what it runs.
    machine_ = ServesMachineStore();
    if (machine_ && geteuid() != 0) {
        fprintf(stderr, "kosched: host: the machine store's agent runs as root (the system unit "
                        "kosched-host.service); your own agent serves your store: kosched --user host\n");
        return kExitFailed;
    }
    if (!TakeLock())
        return kExitFailed;
    window_ = KsHostWindowCreate(KOSCHED_HOST_CLASS);
    if (window_ == nullptr) {
        int error = errno;
        char why[512];
        if (KsRuntimeDirExplain(why, sizeof why) != 0)
            StartError("kosched: host: cannot own the window \"" KOSCHED_HOST_CLASS "\": %s", why);
        else
            StartError("kosched: host: cannot own the window \"" KOSCHED_HOST_CLASS "\": %s", strerror(error));
        return kExitFailed;
    }
    if (!OpenControl()) {
        Cleanup();
        return kExitFailed;
    }
    std::string error;
    HistorySetLimit(options_.historyLimit);
    if (!HistoryOpen(&error)) {
        StartError("kosched: host: %s", error.c_str());
        Cleanup();
        return kExitFailed;
    }

    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGTERM, SIGINT, SIGCHLD, SIGHUP})
        sigaddset(&mask, sig);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signals_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    timer_ = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    reloaded_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (signals_ < 0 || timer_ < 0 || reloaded_ < 0 || epoll_ < 0 || !OpenWindowSignals()) {
        StartError("kosched: host: cannot set up the event loop: %s", strerror(errno));
        Cleanup();
        return kExitFailed;
    }
    // The local time zone: /etc/localtime is replaced (a link or a file) or
    // rewritten when it changes. The test clock file's directory is watched
    // for the file being replaced.
    if (watch_ >= 0) {
        WatchZone();
        if (const char *file = getenv("KOSCHED_HOST_TEST_CLOCK_FILE"); file && *file) {
            std::string f = file;
            size_t slash = f.rfind('/');
            std::string dir = slash == std::string::npos ? "." : f.substr(0, slash == 0 ? 1 : slash);
            clockFileName_ = slash == std::string::npos ? f : f.substr(slash + 1);
            watchClock_ = inotify_add_watch(watch_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
        }
        WatchMachineStore();
        Watch(watch_, kWatch);
    }
    Watch(refreshed_, kWindow);
    Watch(timer_, kTimer);
    Watch(signals_, kSignal);
    Watch(control_, kControl);
    Watch(reloaded_, kReloaded);

    const char *path = KsRegistryPath(); // valid until the next registry call
    std::string store = path ? path : "(unknown)", history = HistoryPath();
    Log("kosched host: pid %d, owning \"%s\", store %s, run history %s, control %s", (int)getpid(), KOSCHED_HOST_CLASS,
        store.c_str(), history.c_str(), ControlSocketPath().c_str());
    std::string why;
    if (IdleOpen(&why)) {
        idleKnown_ = true;
        Log("following logind's idle hint: the session is %s", SessionIdle() ? "idle" : "in use");
        int fd = IdleFd();
        if (fd >= 0)
            Watch(fd, kIdle);
    } else {
        Log("cannot tell whether the session is idle (%s): IdleTimeOnly events run as if it were idle, and "
            "AsYouWork counts all time",
            why.c_str());
    }
    OpenTray();
    TakeOverEarlierRuns();
    machineChanged_ = false;
    if (std::string error; machineDir_ >= 0 && !ReadMachineTree(&machineTree_, &error)) {
        Warn("the machine store's applications are not shown: %s", error.c_str());
        machineChanged_ = true;
    } else if (machineDir_ >= 0)
        machineTree_.machineControl = SystemAgentLetsAct();
    ApplyReload(PrepareReload(ReadTreeAlone(menuShown_)), 0);
    FlushHistory();
    {
        // Looking for the next message without sleeping pays only when a
        // writer can run beside the agent.
        cpu_set_t cpus;
        spinPays_ = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
    }
    worker_ = std::thread([this] { Worker(); });
    StartWindowThread();
    Log("kosched host: waiting for refreshes");
    Notify("READY=1");
    return kExitOk;
}

// Tells the reload thread to end and waits for it: at most the reload that
// goes on, whose reads the store's busy timeout bounds.
void Agent::StopWorker()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        wake_.notify_one();
    }
    if (worker_.joinable())
        worker_.join();
}

Agent::~Agent()
{
    StopWorker();
    Cleanup();
}

// Gives back everything the agent took: the window and the control socket
// (their files removed), the history, the descriptors, and last the lock.
void Agent::Cleanup()
{
    StopWindowThread();
    tray::TrayClose(tray_);
    tray_ = nullptr;
    WaitersLost();
    NotifierClose(notifier_);
    notifier_ = nullptr;
    for (auto &[fd, client] : clients_)
        close(fd);
    clients_.clear();
    for (auto &[fd, pid] : outputs_)
        close(fd);
    outputs_.clear();
    HistoryClose();
    IdleClose();
    if (control_ >= 0) {
        unlink(ControlSocketPath().c_str());
        close(control_);
        control_ = -1;
    }
    if (window_)
        KsHostWindowDestroy(window_);
    window_ = nullptr;
    for (int *fd : {&epoll_, &timer_, &signals_, &reloaded_, &watch_, &refreshed_, &windowQuit_})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    if (lock_ >= 0)
        close(lock_);
    lock_ = -1;
}

int RunHost(const HostOptions &options)
{
    // The lists a reload makes (one record per event) are mapped on their own
    // and given back whole when freed, whatever size the ones before had:
    // the C library would otherwise raise its bound to the size of the last
    // such list freed and carve the next one from its heap, which keeps the
    // pages of both.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    Agent agent(options);
    return agent.Main();
}

} // namespace ks::host
