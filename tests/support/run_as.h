// run_as.h - runs a real program as root or as a second user of the machine
// (other_user.h), with exactly the environment given: to its end, its output
// collected, or in the background with its output in a log.
#ifndef KOSCHED_TESTS_RUN_AS_H
#define KOSCHED_TESTS_RUN_AS_H

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child.h"
#include "support/other_user.h"

namespace kstest {

struct RunResult {
    int code = -1; // the exit code (128 + a signal); in the background the pid
    std::string out, err;
};

// Runs argv with exactly the environment env and standard input /dev/null, as
// user (nullptr: as the test's own user). Without log it waits for the end
// (60 seconds of silence at most) and collects the output; with log it leaves
// the program running, its output appended to log, and returns its pid.
inline RunResult RunAs(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       const OtherUser *user = nullptr, const std::string &log = "")
{
    RunResult result;
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (log.empty() && (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0))
        return result;
    pid_t pid = fork();
    if (pid == 0) {
        int o = out[1], e = err[1];
        if (!log.empty())
            o = e = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(o, 1);
        dup2(e, 2);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        if (user != nullptr && !user->Become())
            _exit(126);
        std::vector<char *> args, vars;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string &v : env)
            vars.push_back(const_cast<char *>(v.c_str()));
        vars.push_back(nullptr);
        execve(args[0], args.data(), vars.data());
        _exit(127);
    }
    if (!log.empty()) {
        result.code = pid;
        return result;
    }
    close(out[1]);
    close(err[1]);
    ReadToEnd(out[0], err[0], &result.out, &result.err, 60000);
    int status = 0;
    waitpid(pid, &status, 0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

} // namespace kstest

#endif
