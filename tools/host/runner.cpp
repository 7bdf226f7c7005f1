// runner.cpp - running an event's command as cron runs a line: `/bin/sh -c`, in
// the application's base path or the home directory, stdin from /dev/null,
// stdout and stderr into a pipe whose last bytes the history keeps, in a
// process group of its own so that an abort reaches everything it started;
// started with posix_spawn, which does not copy the agent.
#include "host.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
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

// The environment of a command: the agent's own, with KOSCHED_APP,
// KOSCHED_EVENT and KOSCHED_TRIGGER set (replacing any of the agent's).
std::vector<std::string> CommandEnvironment(const std::string &app, const std::string &event,
                                            const std::string &trigger)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "KOSCHED_APP=", 12) != 0 && strncmp(*e, "KOSCHED_EVENT=", 14) != 0 &&
            strncmp(*e, "KOSCHED_TRIGGER=", 16) != 0)
            env.emplace_back(*e);
    env.push_back("KOSCHED_APP=" + app);
    env.push_back("KOSCHED_EVENT=" + event);
    env.push_back("KOSCHED_TRIGGER=" + trigger);
    return env;
}

// Spawns `/bin/sh -c command` in dir with the file actions and attributes of
// a run; returns 0 or the error number.
int Spawn(const std::string &command, const std::string &dir, int outFd, char *const *envp, pid_t *pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    // Nothing of the agent's reaches the command (a descriptor opened
    // without close-on-exec by a library included).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0); // a process group of its own
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const char *argv[] = {"sh", "-c", command.c_str(), nullptr};
    int rc = posix_spawn(pid, "/bin/sh", &actions, &attr, const_cast<char *const *>(argv), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

} // namespace

bool StartCommand(const std::string &command, const std::string &dir, const std::string &app, const std::string &event,
                  const std::string &trigger, Run *run, std::string *error)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + strerror(errno);
        return false;
    }
    std::vector<std::string> env = CommandEnvironment(app, event, trigger);
    std::vector<char *> envp;
    envp.reserve(env.size() + 1);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn starts the shell without copying the agent (a vfork): its
    // cost does not grow with the agent's memory.
    pid_t pid = -1;
    int rc = Spawn(command, dir, out[1], envp.data(), &pid);
    if (rc != 0 && dir != "/")
        rc = Spawn(command, "/", out[1], envp.data(), &pid); // the directory went away meanwhile
    close(out[1]);
    if (rc != 0) {
        *error = std::string("cannot start /bin/sh: ") + strerror(rc);
        close(out[0]);
        return false;
    }
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    run->pid = pid;
    run->outFd = out[0];
    run->startTicks = ProcessStartTicks(pid);
    return true;
}

long long ProcessStartTicks(pid_t pid)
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
    return p ? strtoll(p + 1, nullptr, 10) : -1;
}

bool ReadOutput(Run *run)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(run->outFd, buf, sizeof buf);
        if (n > 0) {
            run->tail.append(buf, (size_t)n);
            if (run->tail.size() > kOutputTail)
                run->tail.erase(0, run->tail.size() - kOutputTail);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false; // end of output, or an error
    }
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
