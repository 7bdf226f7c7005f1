// runner.cpp - running an event's command as cron runs a line: `/bin/sh -c`, in
// the application's base path or the home directory, stdin from /dev/null,
// stdout and stderr into a pipe whose last bytes the history keeps, in a
// process group of its own so that an abort reaches everything it started;
// started with vfork, which does not copy the agent. A line of plain words is
// executed as the shell would execute it, without starting the shell.
#include "runner.h"

#include "host.h" // BootMs, the agent's clock

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ks::host {

std::string RunDirectory(const std::string &basePath)
{
    // The library stores a base path with a trailing backslash.
    std::string dir = basePath;
    while (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/'))
        dir.pop_back();
    struct stat st;
    if (!dir.empty() && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return dir;
    if (const char *home = getenv("HOME"); home && *home)
        return home;
    if (struct passwd *pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

namespace {

// The agent's environment without KOSCHED_APP, KOSCHED_EVENT and
// KOSCHED_TRIGGER, which each command gets of its own.
std::vector<std::string> BaseEnvironment()
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "KOSCHED_APP=", 12) != 0 && strncmp(*e, "KOSCHED_EVENT=", 14) != 0 &&
            strncmp(*e, "KOSCHED_TRIGGER=", 16) != 0)
            env.emplace_back(*e);
    return env;
}

// The words of /bin/sh (dash) that are not a program on PATH: its builtins and
// its reserved words.
constexpr const char *kShellWords[] = {
    ".",    ":",     "[",     "alias",  "bg",     "break",  "cd",       "chdir",   "command", "continue",
    "echo", "eval",  "exec",  "exit",   "export", "false",  "fc",       "fg",      "getopts", "hash",
    "jobs", "kill",  "local", "printf", "pwd",    "read",   "readonly", "return",  "set",     "shift",
    "test", "times", "trap",  "true",   "type",   "ulimit", "umask",    "unalias", "unset",   "wait",
    "!",    "case",  "do",    "done",   "elif",   "else",   "esac",     "fi",      "for",     "if",
    "in",   "then",  "until", "while",  "{",      "}",
};

// Whether c may stand in a word that the shell takes as it is: no quoting,
// expansion, pattern, operator, comment, tilde or assignment.
bool PlainChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           strchr("_./,:+@%^-", c) != nullptr;
}

// A name that the shell takes from the environment (letters, digits and '_',
// not starting with a digit).
bool ShellName(const char *begin, const char *end)
{
    if (begin == end || (*begin >= '0' && *begin <= '9'))
        return false;
    for (const char *p = begin; p != end; ++p)
        if (!((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_'))
            return false;
    return true;
}

} // namespace

bool PlainCommand(const std::string &line, std::vector<std::string> *words)
{
    words->clear();
    for (size_t i = 0; i < line.size();) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < line.size() && PlainChar(line[end]))
            ++end;
        if (end == i || (end < line.size() && line[end] != ' ' && line[end] != '\t')) {
            words->clear();
            return false;
        }
        words->emplace_back(line, i, end - i);
        i = end;
    }
    if (words->empty())
        return false;
    for (const char *w : kShellWords)
        if ((*words)[0] == w) {
            words->clear();
            return false;
        }
    return true;
}

namespace {

// What a plain command is started with instead of the shell: the environment
// as /bin/sh passes it on to the commands it runs, and the directories of its
// PATH. The shell keeps only variables with a valid name, the last of each
// name, and exports PWD as the directory it runs in (the inherited value when
// that names the same directory, else the physical path). It also rewrites an
// inherited IFS, OPTIND or PPID; with one of those, or without PATH, or with a
// PATH entry that carries one of its % options, every line goes to the shell.
struct ShellEnvironment {
    bool direct = false;           // whether a plain command may be started without the shell
    std::vector<std::string> vars; // the environment without PWD, in the order first seen
    std::string pwd;               // the inherited "PWD=..." entry, "" without one
    std::vector<std::string> path; // PATH's entries ("" for the current directory)
};

ShellEnvironment ShellEnvironmentOf(const std::vector<std::string> &base)
{
    ShellEnvironment shell;
    std::vector<std::string> names;
    bool hasPath = false, odd = false;
    for (const std::string &e : base) {
        size_t eq = e.find('=');
        if (eq == std::string::npos || !ShellName(e.data(), e.data() + eq))
            continue; // not imported by the shell
        std::string name = e.substr(0, eq);
        if (name == "IFS" || name == "OPTIND" || name == "PPID")
            odd = true;
        if (name == "PWD") {
            shell.pwd = e;
            continue;
        }
        if (name == "PATH") {
            hasPath = true;
            shell.path.clear();
            std::string value = e.substr(eq + 1);
            for (size_t from = 0;;) {
                size_t colon = value.find(':', from);
                shell.path.push_back(value.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
                if (shell.path.back().find('%') != std::string::npos)
                    odd = true;
                if (colon == std::string::npos)
                    break;
                from = colon + 1;
            }
        }
        auto seen = std::find(names.begin(), names.end(), name);
        if (seen != names.end()) {
            shell.vars[(size_t)(seen - names.begin())] = e; // the last one wins
            continue;
        }
        names.push_back(std::move(name));
        shell.vars.push_back(e);
    }
    shell.direct = hasPath && !odd;
    return shell;
}

// A plain command prepared for its start without the shell: its arguments,
// the files to try in the order of PATH, and its environment, whose PWD slot
// the child fills in once it is in its directory.
struct DirectStart {
    std::vector<std::string> words, files;
    std::vector<char *> argv, envp;
    size_t pwdSlot = 0;
    char *inherited = nullptr; // the inherited "PWD=..." entry, or null
    std::vector<char> pwd;     // "PWD=" and room for the physical path
};

// Prepares the start of a plain command line without the shell; false when
// it goes to the shell. vars are the command's own variables (KOSCHED_APP...).
bool PrepareDirect(const std::string &command, const ShellEnvironment &shell, std::vector<std::string> &vars,
                   DirectStart *d)
{
    if (!shell.direct || !PlainCommand(command, &d->words))
        return false;
    const std::string &name = d->words[0];
    if (name.find('/') != std::string::npos)
        d->files.push_back(name);
    else
        for (const std::string &dir : shell.path)
            d->files.push_back(dir.empty() ? name : dir + "/" + name);
    for (std::string &w : d->words)
        d->argv.push_back(w.data());
    d->argv.push_back(nullptr);
    d->envp.reserve(shell.vars.size() + vars.size() + 2);
    for (const std::string &e : shell.vars)
        d->envp.push_back(const_cast<char *>(e.c_str()));
    for (std::string &v : vars)
        d->envp.push_back(v.data());
    d->pwdSlot = d->envp.size();
    d->envp.push_back(nullptr);
    d->envp.push_back(nullptr);
    d->inherited = shell.pwd.empty() ? nullptr : const_cast<char *>(shell.pwd.c_str());
    d->pwd.assign(4 + PATH_MAX + 1, 0);
    memcpy(d->pwd.data(), "PWD=", 4);
    return true;
}

// Starts `/bin/sh -c command` in dir (or "/" when dir went away) with stdin
// from /dev/null, stdout and stderr on outFd, in a process group of its own,
// with the signals the agent blocks or ignores back to their defaults.
// Given direct (a plain command), the child first executes the command itself
// as the shell would (the same file from PATH, the same arguments and
// environment); when that fails in any way (not found, not executable, no
// "#!" line...) it runs the shell after all, which then gives its own message
// and exit status.
// vfork: the agent is not copied, and no stack is mapped and unmapped for the
// child (each unmapping stops every processor that runs the agent's threads).
// The child only makes system calls before its exec, and writes only into
// direct's PWD slot. Returns 0 or the error number.
int Spawn(const std::string &command, const std::string &dir, int outFd, char *const *envp, DirectStart *direct,
          pid_t *pid)
{
    const char *argv[] = {"sh", "-c", command.c_str(), nullptr};
    const char *where = dir.c_str();
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // No handler of the agent's may run in the child while it shares the
    // agent's memory: every signal is blocked until the exec.
    sigset_t old;
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t child = vfork();
    if (child == 0) {
        setpgid(0, 0);
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
            sigaction(sig, &dfl, nullptr);
        int in = open("/dev/null", O_RDONLY); // not close-on-exec: it may be 0 itself
        if (in < 0 || dup2(in, 0) < 0 || dup2(outFd, 1) < 0 || dup2(outFd, 2) < 0)
            _exit(126);
        // Nothing of the agent's reaches the command (a descriptor opened
        // without close-on-exec by a library included).
        close_range(3, ~0U, 0);
        if (chdir(where) != 0 && chdir("/") != 0)
            _exit(126);
        if (direct) {
            // PWD as the shell exports it: the inherited one while it names
            // this directory, else the physical path.
            struct stat named, here;
            const char *inherited = direct->inherited ? direct->inherited + 4 : nullptr;
            char **slot = &direct->envp[direct->pwdSlot];
            if (inherited && inherited[0] == '/' && stat(inherited, &named) == 0 && stat(".", &here) == 0 &&
                named.st_dev == here.st_dev && named.st_ino == here.st_ino)
                *slot = direct->inherited;
            else if (getcwd(direct->pwd.data() + 4, direct->pwd.size() - 4) != nullptr)
                *slot = direct->pwd.data();
            // The shell goes on along PATH past a file that is not there.
            for (size_t i = 0; *slot && i < direct->files.size(); ++i) {
                sigprocmask(SIG_SETMASK, &none, nullptr);
                execve(direct->files[i].c_str(), direct->argv.data(), direct->envp.data());
                int failed = errno;
                sigprocmask(SIG_SETMASK, &all, nullptr);
                if (failed != ENOENT && failed != ENOTDIR)
                    break;
            }
        }
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve("/bin/sh", const_cast<char *const *>(argv), envp);
        _exit(127);
    }
    int error = child < 0 ? errno : 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    *pid = child;
    return error;
}

} // namespace

bool StartCommand(const std::string &command, const std::string &dir, const std::string &app, const std::string &event,
                  const std::string &trigger, Run *run, std::string *error)
{
    std::vector<SpawnJob> jobs(1);
    jobs[0].command = command;
    jobs[0].dir = dir;
    jobs[0].app = app;
    jobs[0].event = event;
    jobs[0].trigger = trigger;
    StartCommands(jobs, [] {});
    if (!jobs[0].ok) {
        *error = jobs[0].error;
        return false;
    }
    run->pid = jobs[0].run.pid;
    run->outFd = jobs[0].run.outFd;
    run->startBootMs = jobs[0].run.startBootMs;
    return true;
}

namespace {

// What every job of a batch is started with: the agent's environment without
// the three variables, and the same as the shell passes it on.
struct StartEnvironment {
    std::vector<std::string> base;
    ShellEnvironment shell;
};

// Starts one job.
void StartJob(SpawnJob &job, const StartEnvironment &env)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        job.error = std::string("cannot make a pipe: ") + strerror(errno);
        return;
    }
    std::vector<std::string> vars = {"KOSCHED_APP=" + job.app, "KOSCHED_EVENT=" + job.event,
                                     "KOSCHED_TRIGGER=" + job.trigger};
    std::vector<char *> envp;
    envp.reserve(env.base.size() + 4);
    for (const std::string &e : env.base)
        envp.push_back(const_cast<char *>(e.c_str()));
    for (std::string &v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    DirectStart direct;
    bool plain = PrepareDirect(job.command, env.shell, vars, &direct);
    // vfork starts the command without copying the agent: its cost does not
    // grow with the agent's memory.
    pid_t pid = -1;
    long long started = BootMs();
    int rc = Spawn(job.command, job.dir, out[1], envp.data(), plain ? &direct : nullptr, &pid);
    close(out[1]);
    if (rc != 0) {
        job.error = std::string("cannot start a process: ") + strerror(rc);
        close(out[0]);
        return;
    }
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    job.run.pid = pid;
    job.run.outFd = out[0];
    job.run.startBootMs = started;
    job.ok = true;
}

// The threads that start jobs beside the caller's: they wait for a batch,
// take jobs by index until none is left, and count what they finished. A
// caller with a descriptor of its own work (serveFd) starts none itself: it
// waits for the batch on that descriptor and serves what comes meanwhile, so
// that a start slowed down (by a busy machine) never holds up that work.
class Starters {
public:
    void Run(std::vector<SpawnJob> &jobs, const StartEnvironment &base, const std::function<void()> &serve, int serveFd)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (threads_.empty()) {
            // One more than the processors beside the caller's, which serves.
            unsigned cpus = std::thread::hardware_concurrency();
            unsigned n = cpus > 1 ? std::min(cpus, 5u) : 0;
            for (unsigned i = 0; i < n; ++i)
                threads_.emplace_back([this] { Work(); });
            finished_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        }
        jobs_ = &jobs;
        base_ = &base;
        next_ = 0;
        done_ = 0;
        ++batch_;
        wake_.notify_all();
        if (serveFd >= 0 && finished_ >= 0 && !threads_.empty()) {
            // Also until every thread that took part has left the batch.
            while (done_ != jobs.size() || active_ != 0) {
                lock.unlock();
                struct pollfd ready[2] = {{serveFd, POLLIN, 0}, {finished_, POLLIN, 0}};
                // Bounded: the count is looked at again at least once a second.
                if (poll(ready, 2, 1000) > 0) {
                    uint64_t count;
                    if ((ready[1].revents & POLLIN) && read(finished_, &count, sizeof count) < 0) {
                        // taken by an earlier look: the count below says
                    }
                    if (ready[0].revents & POLLIN)
                        serve();
                }
                lock.lock();
            }
            jobs_ = nullptr;
            return;
        }
        // Also until every thread that took part has left the batch.
        lock.unlock();
        size_t n = Take(jobs, base, serve);
        lock.lock();
        done_ += n;
        finishedAll_.wait(lock, [&] { return done_ == jobs.size() && active_ == 0; });
        jobs_ = nullptr;
    }
    ~Starters()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
            wake_.notify_all();
        }
        for (std::thread &t : threads_)
            t.join();
        if (finished_ >= 0)
            close(finished_);
    }

private:
    // Starts jobs until none is left; the number started here.
    size_t Take(std::vector<SpawnJob> &jobs, const StartEnvironment &base, const std::function<void()> &serve = nullptr)
    {
        size_t n = 0;
        for (;;) {
            size_t i = next_.fetch_add(1);
            if (i >= jobs.size())
                return n;
            StartJob(jobs[i], base);
            ++n;
            if (serve)
                serve();
        }
    }
    void Work()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        long seen = 0; // made before the first batch: batch 1 is theirs
        for (;;) {
            wake_.wait(lock, [&] { return quit_ || (batch_ != seen && jobs_ != nullptr); });
            if (quit_)
                return;
            seen = batch_;
            std::vector<SpawnJob> &jobs = *jobs_;
            const StartEnvironment &base = *base_;
            ++active_;
            lock.unlock();
            size_t finished = Take(jobs, base);
            lock.lock();
            --active_;
            done_ += finished;
            if (done_ == jobs.size() && active_ == 0) {
                finishedAll_.notify_one();
                uint64_t one = 1;
                if (finished_ >= 0 && write(finished_, &one, sizeof one) < 0) {
                    // the counter is full: the caller is woken all the same
                }
            }
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_, finishedAll_;
    std::vector<std::thread> threads_;
    std::vector<SpawnJob> *jobs_ = nullptr;
    const StartEnvironment *base_ = nullptr;
    std::atomic<size_t> next_{0};
    size_t done_ = 0;
    int active_ = 0; // threads in the batch now
    long batch_ = 0;
    bool quit_ = false;
    int finished_ = -1; // eventfd: a batch was finished (for a caller that serves while it waits)
};

} // namespace

void StartCommands(std::vector<SpawnJob> &jobs, const std::function<void()> &serve, int serveFd)
{
    StartEnvironment base;
    base.base = BaseEnvironment();
    base.shell = ShellEnvironmentOf(base.base);
    if (jobs.size() == 1) {
        StartJob(jobs[0], base);
        return;
    }
    static Starters starters;
    starters.Run(jobs, base, serve, serveFd);
}

long long ProcessStartBootMs(pid_t pid)
{
    // Field 22 of /proc/PID/stat, after the command name in parentheses
    // (which may hold spaces and parentheses itself).
    char path[64], buf[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = 0;
    const char *p = strrchr(buf, ')');
    if (!p)
        return -1;
    ++p;
    for (int field = 3; field < 22 && p; ++field)
        p = strchr(p + 1, ' ');
    return p ? strtoll(p + 1, nullptr, 10) * 1000 / sysconf(_SC_CLK_TCK) : -1;
}

bool SameProcess(pid_t pid, long long startBootMs)
{
    // The kernel counts a start to its clock tick (10 ms); the agent took its
    // time just before the start. Another process given the same pid within
    // the same second is not possible: pids are handed out in turn.
    long long started = ProcessStartBootMs(pid);
    return started >= 0 && startBootMs >= 0 && started >= startBootMs - 1000 && started <= startBootMs + 1000;
}

bool ReadOutput(Run *run, std::string *fresh, size_t limit)
{
    char buf[4096];
    for (size_t taken = 0; taken < limit;) {
        ssize_t n = read(run->outFd, buf, sizeof buf);
        if (n > 0) {
            run->tail.append(buf, (size_t)n);
            if (run->tail.size() > kOutputTail)
                run->tail.erase(0, run->tail.size() - kOutputTail);
            // Cut once it holds twice the bound, so that each byte is moved
            // once at most.
            run->kept.append(buf, (size_t)n);
            if (run->kept.size() >= 2 * kOutputKept) {
                size_t cut = run->kept.size() - kOutputKept;
                run->kept.erase(0, cut);
                run->dropped += (long long)cut;
            }
            if (fresh)
                fresh->append(buf, (size_t)n);
            taken += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false; // end of output, or an error
    }
    return true; // the rest when the loop comes back to it
}

void KeptOutput(const Run &run, RunRecord *record)
{
    size_t cut = run.kept.size() > kOutputKept ? run.kept.size() - kOutputKept : 0;
    record->hasKept = true;
    record->kept = run.kept.substr(cut);
    record->dropped = run.dropped + (long long)cut;
}

std::string ResultText(int status, bool *hasExit, int *code, int *sig)
{
    *hasExit = false;
    *code = 0;
    *sig = 0;
    if (WIFEXITED(status)) {
        *hasExit = true;
        *code = WEXITSTATUS(status);
        return "exit " + std::to_string(*code);
    }
    if (WIFSIGNALED(status)) {
        *sig = WTERMSIG(status);
        const char *name = strsignal(*sig);
        return "signal " + std::to_string(*sig) + (name ? std::string(" (") + name + ")" : "");
    }
    return "ended";
}

} // namespace ks::host
