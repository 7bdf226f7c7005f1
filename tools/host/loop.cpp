// loop.cpp - the agent's event loop: the host window, the timer of the earliest
// due time, signals, the control socket, the runs' output and the reload thread,
// all in one epoll set. The loop sleeps until one of them has work; with
// nothing due and nothing running it does not wake at all.
#include "host.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <malloc.h>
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

#include <nlohmann/json.hpp>

#include "kosched_window.h"

#ifdef KOSCHED_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace ks::host {

namespace {

using json = nlohmann::json;

// Log lines go to standard output, one line each, flushed at once. When that
// is the journal (systemd sets JOURNAL_STREAM to its device and inode), each
// line starts with its priority, "<3>" error, "<4>" warning, "<6>" info, which
// journald takes as the line's priority.
bool ToJournal()
{
    static int known = -1;
    if (known < 0) {
        known = 0;
        const char *stream = getenv("JOURNAL_STREAM");
        struct stat st;
        unsigned long long dev = 0, ino = 0;
        if (stream && sscanf(stream, "%llu:%llu", &dev, &ino) == 2 && fstat(1, &st) == 0 &&
            (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino)
            known = 1;
    }
    return known == 1;
}

void VLog(int priority, const char *format, va_list args)
{
    if (ToJournal())
        printf("<%d>", priority);
    vprintf(format, args);
    putchar('\n');
    fflush(stdout);
}

void Log(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    VLog(6, format, args);
    va_end(args);
}

void Warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Warn(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    VLog(4, format, args);
    va_end(args);
}

void Error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    VLog(3, format, args);
    va_end(args);
}

void Notify(const char *state)
{
#ifdef KOSCHED_HAVE_SYSTEMD
    sd_notify(0, state);
#else
    (void)state;
#endif
}

int64_t MonoMs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

const char *Plural(size_t n, const char *one, const char *many) { return n == 1 ? one : many; }

// What each descriptor in the epoll set is.
enum Tag : uint32_t { kWindow = 1, kTimer, kSignal, kControl, kClient, kReloaded, kWatch, kOutput, kIdle };
uint64_t Key(Tag tag, int fd) { return ((uint64_t)tag << 32) | (uint32_t)fd; }

class Agent {
public:
    explicit Agent(const HostOptions &o) : options_(o) {}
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
    static LRESULT WindowProc(void *context, UINT message, WPARAM, LPARAM);
    // --- firing ---
    void Evaluate();
    void Fire(HostEvent &e, EventState &st, const Due &d);
    bool StartRun(const HostEvent &e, const std::string &action, const std::string &trigger,
                  const std::string &command, const std::string &due, bool execute, bool catchUp,
                  std::string *error);
    void ArmTimer(int64_t localMs);
    void Reap();
    void EndRun(std::map<pid_t, Run>::iterator it, int status);
    void DrainOutput(int fd);
    // --- control ---
    void AcceptControl();
    void ReadClient(int fd);
    json Handle(const json &request);
    json Status();
    bool Abort(HostEvent &e, std::string *message);
    HostEvent *Find(const std::string &app, const std::string &event);
    // --- stopping ---
    void BeginStop(const char *why);
    void Cleanup();
    int EpollTimeout();
    void Deadlines();

    HostOptions options_;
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
        int64_t dropAtMs = 0; // a client that sends no whole request by then is dropped
    };
    std::map<int, Client> clients_;
    int catchUpRunning_ = 0;
    int64_t nextDueMs_ = INT64_MAX;
    std::string nextDueName_;

    long generation_ = 0; // counts clock and time-zone changes
    long refreshes_ = 0; // refresh messages answered
    long reloads_ = 0;
    long long lastReloadMs_ = 0; // how long the last reload took to read the tree
    long reloadFor_ = 0; // the refresh count when the running reload started
    bool pendingRefresh_ = false;
    bool reloading_ = false;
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
};

// --- setup ------------------------------------------------------------------------

bool Agent::TakeLock()
{
    std::string dir = RuntimeDir();
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "kosched: host: cannot make the runtime directory %s: %s\n", dir.c_str(), strerror(errno));
        return false;
    }
    std::string path = LockPath();
    lock_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_ < 0) {
        fprintf(stderr, "kosched: host: cannot open %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    if (flock(lock_, LOCK_EX | LOCK_NB) != 0) {
        char buf[256] = {};
        ssize_t n = pread(lock_, buf, sizeof buf - 1, 0);
        std::string who = n > 0 ? std::string(buf, (size_t)n) : std::string("unknown pid");
        while (!who.empty() && who.back() == '\n')
            who.pop_back();
        fprintf(stderr,
                "kosched: host: cannot own the window \"" KOSCHED_HOST_CLASS
                "\": another host agent runs for %s: %s\n",
                dir.c_str(), who.c_str());
        return false;
    }
    std::string text = "pid " + std::to_string(getpid()) + ", started " + started_ + "\n";
    if (ftruncate(lock_, 0) != 0 || pwrite(lock_, text.data(), text.size(), 0) < 0)
        fprintf(stderr, "kosched: host: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return true;
}

bool Agent::OpenControl()
{
    std::string path = ControlSocketPath();
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "kosched: host: the control socket path is too long: %s\n", path.c_str());
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str()); // ours: the lock is held
    control_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    mode_t old = umask(0177);
    int bound = control_ < 0 ? -1 : bind(control_, (struct sockaddr *)&addr, sizeof addr);
    umask(old);
    if (bound != 0 || listen(control_, 16) != 0) {
        fprintf(stderr, "kosched: host: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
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

void Agent::Unwatch(int fd) const { epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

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
    watchZoneFile_ =
        inotify_add_watch(watch_, zone, IN_MASK_ADD | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF);
}

// --- reloads ----------------------------------------------------------------------

void Agent::Worker()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return requested_ || quit_; });
        if (quit_)
            return;
        requested_ = false;
        lock.unlock();
        // A test seam: a reload that takes at least this long.
        if (const char *delay = getenv("KOSCHED_HOST_TEST_RELOAD_DELAY_MS"); delay && *delay)
            usleep((useconds_t)strtoul(delay, nullptr, 10) * 1000);
        ReloadResult r = ReloadTree();
        lock.lock();
        result_ = std::move(r);
        uint64_t one = 1;
        if (write(reloaded_, &one, sizeof one) < 0)
            Error("error: telling the loop that a reload ended: %s", strerror(errno));
    }
}

void Agent::StartReload()
{
    pendingRefresh_ = false;
    reloading_ = true;
    reloadFor_ = refreshes_;
    std::lock_guard<std::mutex> lock(mutex_);
    requested_ = true;
    wake_.notify_one();
}

LRESULT Agent::WindowProc(void *context, UINT message, WPARAM, LPARAM)
{
    Agent *agent = static_cast<Agent *>(context);
    if (message != KOSCHED_REFRESH_MESSAGE)
        return 0;
    // Answered at once; the reload runs after the reply.
    ++agent->refreshes_;
    agent->pendingRefresh_ = true;
    return 1;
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

void Agent::ApplyReload(ReloadResult r, long refreshes)
{
    ++reloads_;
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
    std::vector<HostEvent> fresh = std::move(r.events);
    std::map<std::string, size_t> index;
    for (size_t i = 0; i < fresh.size(); ++i) {
        HostEvent &e = fresh[i];
        index[e.key] = i;
        // A last fire time this agent wrote after the reload read the event
        // stays: the later of the two is the true one.
        auto old = index_.find(e.key);
        if (old != index_.end()) {
            const SYSTEMTIME &mine = events_[old->second].info.lastFireTime;
            if (LocalMs(mine) != INT64_MIN && LocalMs(mine) > LocalMs(e.info.lastFireTime))
                e.info.lastFireTime = mine;
        }
        if (e.created)
            Log("created \"CurrentSchedule\" of %s\\%s from its default schedule: %s", e.app.c_str(),
                e.name.c_str(), ScheduleInWords(e.schedule).c_str());
    }
    for (auto it = states_.begin(); it != states_.end();)
        it = index.count(it->first) ? std::next(it) : states_.erase(it);
    events_ = std::move(fresh);
    index_ = std::move(index);
    ShowMenu(r);
    Evaluate();
    // The tree read on the reload thread was freed here: give the pages back.
    malloc_trim(0);
    if (refreshes > 0)
        Log("refresh %ld: %s", refreshes, ReloadLine(r).c_str());
    else
        Log("loaded: %s", ReloadLine(r).c_str());
}

// --- firing -----------------------------------------------------------------------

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
    bool catchUp = d.trigger == Trigger::Missed || d.trigger == Trigger::Startup ||
                   d.trigger == Trigger::PostInstall || d.trigger == Trigger::UpTime;
    std::string error;
    StartRun(e, "execute", trigger, command, due, true, catchUp, &error);
}

bool Agent::StartRun(const HostEvent &e, const std::string &action, const std::string &trigger,
                     const std::string &command, const std::string &due, bool execute, bool catchUp,
                     std::string *error)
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
    if (execute)
        executing_[e.key] = run.pid;
    if (catchUp)
        ++catchUpRunning_;
    Log("started %s of %s (trigger %s%s%s): pid %d", action.c_str(), label.c_str(), trigger.c_str(),
        due.empty() ? "" : ", due ", due.c_str(), (int)run.pid);
    runs_[run.pid] = std::move(run);
    return true;
}

void Agent::ArmTimer(int64_t localMs)
{
    struct itimerspec spec = {};
    if (localMs == INT64_MAX) {
        // Nothing due: a time a year ahead keeps the timer armed, so that a
        // setting of the wall clock still cancels it and wakes the loop.
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        spec.it_value.tv_sec = now.tv_sec + 366 * 86400;
    } else {
        spec.it_value = RealTimeAt(localMs);
    }
    if (timerfd_settime(timer_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) != 0)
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
    Log("finished %s of %s\\%s: %s", run.action.c_str(), run.app.c_str(), run.event.c_str(), result.c_str());
    if (run.execute) {
        auto e = executing_.find(run.key);
        if (e != executing_.end() && e->second == run.pid)
            executing_.erase(e);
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

// --- control ----------------------------------------------------------------------

void Agent::AcceptControl()
{
    for (;;) {
        int fd = accept4(control_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        struct ucred cred = {};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            (cred.uid != getuid() && cred.uid != 0)) {
            Warn("refused a control connection from uid %u (pid %d): the agent serves its own user only",
                (unsigned)cred.uid, (int)cred.pid);
            std::string reply = json{{"ok", false}, {"error", "refused: this host agent serves its own user only"}}
                                    .dump() +
                                "\n";
            if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                // the peer is gone; nothing to tell it
            }
            close(fd);
            continue;
        }
        clients_[fd] = Client{"", MonoMs() + 5000};
        Watch(fd, kClient);
    }
}

void Agent::ReadClient(int fd)
{
    std::string &buffer = clients_[fd].request;
    char buf[4096];
    bool done = false;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            buffer.append(buf, (size_t)n);
            if (buffer.find('\n') != std::string::npos || buffer.size() > 65536) {
                done = true;
                break;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return; // more to come
        done = true; // end of the request
        break;
    }
    if (!done)
        return;
    json reply;
    size_t end = buffer.find('\n');
    json request = json::parse(buffer.substr(0, end), nullptr, false);
    if (request.is_discarded() || !request.is_object())
        reply = json{{"ok", false}, {"error", "the request is not a JSON object on one line"}};
    else
        reply = Handle(request);
    std::string text = reply.dump() + "\n";
    if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0)
        Error("error: answering a control request: %s", strerror(errno));
    Unwatch(fd);
    close(fd);
    clients_.erase(fd);
}

HostEvent *Agent::Find(const std::string &app, const std::string &event)
{
    auto it = index_.find(Lower(app) + "\\" + Lower(event));
    return it == index_.end() ? nullptr : &events_[it->second];
}

bool Agent::Abort(HostEvent &e, std::string *message)
{
    auto running = executing_.find(e.key);
    if (running == executing_.end()) {
        *message = e.app + "\\" + e.name + " is not running";
        return false;
    }
    Run &run = runs_[running->second];
    std::string abortCmd = e.info.abortCmd.value_or("");
    if (!abortCmd.empty()) {
        std::string error;
        if (!StartRun(e, "abort", "manual", abortCmd, "", false, false, &error)) {
            *message = "cannot run AbortCmd: " + error;
            return false;
        }
        *message = "AbortCmd started for the run of pid " + std::to_string(run.pid);
        return true;
    }
    kill(-run.pid, SIGTERM);
    run.killAtMs = MonoMs() + (int64_t)options_.killAfterSeconds * 1000;
    Log("aborting %s\\%s: TERM to process group %d", e.app.c_str(), e.name.c_str(), (int)run.pid);
    *message = "sent TERM to process group " + std::to_string(run.pid) + " (KILL follows in " +
               std::to_string(options_.killAfterSeconds) + "s)";
    return true;
}

json Agent::Status()
{
    json running = json::array();
    for (const auto &[pid, run] : runs_)
        running.push_back({{"app", run.app}, {"event", run.event}, {"action", run.action},
                           {"trigger", run.trigger}, {"pid", (int)pid},
                           {"seconds", (MonoMs() - run.startMs) / 1000}});
    json next = nullptr;
    if (nextDueMs_ != INT64_MAX)
        next = {{"event", nextDueName_}, {"at", FormatMs(nextDueMs_)}};
    const char *path = KsRegistryPath(); // valid until the next registry call
    std::string store = path ? path : "";
    return json{{"ok", true},
                {"pid", (int)getpid()},
                {"started", started_},
                {"store", store},
                {"history", HistoryPath()},
                {"events", events_.size()},
                {"refreshes", refreshes_},
                {"reloads", reloads_},
                {"reloading", reloading_},
                {"lastReloadMs", lastReloadMs_},
                {"running", running},
                {"nextDue", next},
                {"idleHint", idleKnown_}};
}

json Agent::Handle(const json &request)
{
    std::string command = request.value("command", "");
    if (command == "status")
        return Status();
    std::string app = request.value("app", ""), event = request.value("event", "");
    static const std::map<std::string, std::string> actions = {
        {"run", ""}, {"abort", ""}, {"start", "StartCmd"}, {"close", "CloseCmd"}, {"update", "UpdateCmd"},
        {"properties", "PropertiesCmd"}, {"progress", "ProgressCmd"}};
    if (!actions.count(command))
        return json{{"ok", false}, {"error", "unknown command \"" + command + "\""}};
    if (stopping_)
        return json{{"ok", false}, {"error", "the host agent is stopping"}};
    HostEvent *e = Find(app, event);
    if (!e)
        return json{{"ok", false},
                    {"error", "the host agent has no event " + app + "\\" + event +
                                  " (kosched event list shows the events; kosched refresh reloads them)"}};
    std::string label = e->app + "\\" + e->name, message;
    if (command == "abort") {
        bool ok = Abort(*e, &message);
        return json{{"ok", ok}, {ok ? "message" : "error", message}};
    }
    std::string cmd;
    if (command == "run") {
        auto running = executing_.find(e->key);
        if (running != executing_.end())
            return json{{"ok", false},
                        {"error", label + " is running already (pid " + std::to_string(running->second) + ")"}};
        cmd = e->info.executeCmd.value_or("");
        if (cmd.empty())
            return json{{"ok", false}, {"error", label + " has no ExecuteCmd"}};
    } else {
        const EventInfo &i = e->info;
        const OptString &text = command == "start"        ? i.startCmd
                                : command == "close"      ? i.closeCmd
                                : command == "update"     ? i.updateCmd
                                : command == "properties" ? i.propertiesCmd
                                                          : i.progressCmd;
        cmd = text.value_or("");
        if (cmd.empty())
            return json{{"ok", false}, {"error", label + " has no " + actions.at(command)}};
    }
    std::string error;
    if (!StartRun(*e, command == "run" ? "execute" : command, "manual", cmd, "", command == "run", false, &error))
        return json{{"ok", false}, {"error", "cannot start: " + error}};
    pid_t pid = command == "run" ? executing_[e->key] : 0;
    if (pid == 0)
        for (const auto &[p, run] : runs_)
            if (run.key == e->key && run.action == command)
                pid = p;
    return json{{"ok", true}, {"message", "started " + (command == "run" ? std::string("ExecuteCmd") :
                                                                            actions.at(command)) +
                                              " of " + label + ": pid " + std::to_string(pid)},
                {"pid", (int)pid}};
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
        if (e.schedule.ScheduleType != KOSCHED_SCHEDULE_SHUTDOWN)
            continue;
        Due d;
        d.due = true;
        d.atMs = NowMs();
        d.grid = FromLocalMs(d.atMs - d.atMs % 1000);
        d.trigger = Trigger::Shutdown;
        Fire(e, states_[e.key], d);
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
    if (retryAt_)
        at = std::min(at, retryAt_);
    for (const auto &[fd, client] : clients_)
        at = std::min(at, client.dropAtMs);
    if (at == INT64_MAX)
        return -1;
    return (int)std::clamp<int64_t>(at - now, 0, 60000);
}

void Agent::Deadlines()
{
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
    for (auto &[pid, run] : runs_)
        if (run.killAtMs && now >= run.killAtMs) {
            Log("aborting %s\\%s: KILL to process group %d", run.app.c_str(), run.event.c_str(), (int)pid);
            kill(-pid, SIGKILL);
            run.killAtMs = 0;
        }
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
        killDeadline_ = now + (int64_t)options_.killAfterSeconds * 1000;
    } else if (stopping_ && termSent_ && !killSent_ && now >= killDeadline_ && !runs_.empty()) {
        for (const auto &[pid, run] : runs_)
            kill(-pid, SIGKILL);
        killSent_ = true;
    }
}

int Agent::Main()
{
    started_ = FormatMs(NowMs());
    if (!TakeLock())
        return kExitFailed;
    window_ = KsHostWindowCreate(KOSCHED_HOST_CLASS);
    if (window_ == nullptr) {
        fprintf(stderr, "kosched: host: cannot own the window \"" KOSCHED_HOST_CLASS "\": %s\n", strerror(errno));
        return kExitFailed;
    }
    if (!OpenControl()) {
        Cleanup();
        return kExitFailed;
    }
    std::string error;
    HistorySetLimit(options_.historyLimit);
    if (!HistoryOpen(&error)) {
        fprintf(stderr, "kosched: host: %s\n", error.c_str());
        Cleanup();
        return kExitFailed;
    }
    HistoryCloseLost();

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
    if (signals_ < 0 || timer_ < 0 || reloaded_ < 0 || epoll_ < 0) {
        fprintf(stderr, "kosched: host: cannot set up the event loop: %s\n", strerror(errno));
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
        Watch(watch_, kWatch);
    }
    Watch(KsHostWindowFd(window_), kWindow);
    Watch(timer_, kTimer);
    Watch(signals_, kSignal);
    Watch(control_, kControl);
    Watch(reloaded_, kReloaded);

    const char *path = KsRegistryPath(); // valid until the next registry call
    std::string store = path ? path : "(unknown)", history = HistoryPath();
    Log("kosched host: pid %d, owning \"%s\", store %s, run history %s, control %s", (int)getpid(),
        KOSCHED_HOST_CLASS, store.c_str(), history.c_str(), ControlSocketPath().c_str());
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
    ApplyReload(ReloadTree(), 0);
    worker_ = std::thread([this] { Worker(); });
    Log("kosched host: waiting for refreshes");
    Notify("READY=1");

    int result = kExitOk;
    for (;;) {
        if (stopping_ && runs_.empty())
            break;
        if (stopping_ && killSent_ && MonoMs() > killDeadline_ + 5000)
            break; // what KILL did not end within seconds is left behind
        struct epoll_event events[32];
        int n = epoll_wait(epoll_, events, 32, EpollTimeout());
        if (n < 0 && errno != EINTR) {
            Error("error: waiting: %s", strerror(errno));
            result = kExitFailed;
            break;
        }
        for (int i = 0; i < n; ++i) {
            Tag tag = (Tag)(events[i].data.u64 >> 32);
            int fd = (int)(uint32_t)events[i].data.u64;
            switch (tag) {
            case kWindow:
                while (KsHostWindowDispatch(window_, WindowProc, this, 0) > 0) {
                }
                break;
            case kTimer: {
                uint64_t expirations;
                if (read(timer_, &expirations, sizeof expirations) < 0 && errno == ECANCELED) {
                    Log("the wall clock was set: every due time is computed again");
                    ++generation_;
                }
                Evaluate();
                break;
            }
            case kSignal: {
                struct signalfd_siginfo info;
                while (read(signals_, &info, sizeof info) == (ssize_t)sizeof info) {
                    if (info.ssi_signo == SIGCHLD)
                        Reap();
                    else if (info.ssi_signo == SIGHUP)
                        pendingRefresh_ = true;
                    else
                        BeginStop(info.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT");
                }
                break;
            }
            case kControl:
                AcceptControl();
                break;
            case kClient:
                ReadClient(fd);
                break;
            case kReloaded: {
                uint64_t count;
                if (read(reloaded_, &count, sizeof count) < 0) {
                    // nothing to read: the result is taken below all the same
                }
                std::optional<ReloadResult> r;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    r.swap(result_);
                }
                reloading_ = false;
                if (r && !stopping_)
                    ApplyReload(std::move(*r), reloadFor_);
                if (options_.count > 0 && reloadFor_ >= options_.count && !pendingRefresh_)
                    BeginStop("--count reached");
                break;
            }
            case kWatch: {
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
                break;
            }
            case kOutput:
                DrainOutput(fd);
                break;
            case kIdle:
                IdleProcess();
                if (IdleTakeChanged()) {
                    // Worked time is counted up to the change with the state before it.
                    sessionIdle_ = !SessionIdle();
                    Evaluate();
                    sessionIdle_ = SessionIdle();
                    Log("the session is %s", sessionIdle_ ? "idle" : "in use");
                    Evaluate();
                }
                break;
            }
        }
        Deadlines();
        if (pendingRefresh_ && !reloading_ && !stopping_ && retryAt_ == 0)
            StartReload();
    }

    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        wake_.notify_one();
    }
    if (worker_.joinable())
        worker_.join();
    Cleanup();
    Log("kosched host: stopped after %ld %s", refreshes_, refreshes_ == 1 ? "refresh" : "refreshes");
    return result;
}

// Gives back everything the agent took: the window and the control socket
// (their files removed), the history, the descriptors, and last the lock.
void Agent::Cleanup()
{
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
    for (int *fd : {&epoll_, &timer_, &signals_, &reloaded_, &watch_})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    if (lock_ >= 0)
        close(lock_);
    lock_ = -1;
}

} // namespace

int RunHost(const HostOptions &options)
{
    Agent agent(options);
    return agent.Main();
}

} // namespace ks::host
