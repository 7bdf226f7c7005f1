// runner.cpp - running an event's command as cron runs a line: `/bin/sh -c`, in
// the application's base path or the home directory, stdin from /dev/null,
// stdout and stderr into a pipe whose last bytes the history keeps, in a
// process group of its own so that an abort reaches everything it started.
#include "host.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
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

bool StartCommand(const std::string &command, const std::string &dir, const std::string &app, const std::string &event,
                  const std::string &trigger, Run *run, std::string *error)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + strerror(errno);
        return false;
    }
    // Everything the child needs is prepared before the fork.
    std::string envApp = "KOSCHED_APP=" + app, envEvent = "KOSCHED_EVENT=" + event,
                envTrigger = "KOSCHED_TRIGGER=" + trigger;
    pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("cannot fork: ") + strerror(errno);
        close(out[0]);
        close(out[1]);
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
            signal(sig, SIG_DFL);
        int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0)
            _exit(126);
        // Nothing of the agent's reaches the command (a descriptor opened
        // without close-on-exec by a library included).
        close_range(3, ~0U, 0);
        if (chdir(dir.c_str()) != 0 && chdir("/") != 0)
            _exit(126);
        putenv(envApp.data());
        putenv(envEvent.data());
        putenv(envTrigger.data());
        execl("/bin/sh", "sh", "-c", command.c_str(), (char *)nullptr);
        _exit(127);
    }
    setpgid(pid, pid); // also here, so that a signal to the group reaches it at once
    close(out[1]);
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    run->pid = pid;
    run->outFd = out[0];
    return true;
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
