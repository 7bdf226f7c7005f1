// kosched_run.h - the real `kosched` binary (KOSCHED_BIN) run as a user runs
// it, for the POSIX tests of the command line: a child process with its
// standard output on a pipe, a file or a pseudo-terminal, standard input from
// a text or /dev/null, and the standard output, standard error and exit code
// collected, and the settings root as its .reg files name it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child.h"

namespace kstest {

// What a run of kosched gave: its exit code (-1 when it did not exit
// normally) and what it wrote.
struct Result {
    int code = -1;
    std::string out, err;
};

// How the child runs. env: extra environment (an empty value unsets);
// columns: standard output on a terminal of that many columns (0: a pipe);
// stdoutTo: a file that takes standard output instead (opened for writing, not
// truncated); input: what standard input holds (empty: /dev/null);
// fileSizeLimit and stackLimit: those limits in bytes (0: as inherited);
// timeoutMs: how long the output may stay silent before it is no longer read
// (-1: no bound).
struct How {
    std::map<std::string, std::string> env;
    unsigned short columns = 0;
    std::string stdoutTo;
    std::string input;
    rlim_t fileSizeLimit = 0;
    rlim_t stackLimit = 0;
    int timeoutMs = -1;
};

// A running kosched: its pid, the reading ends of its standard output (-1
// when it goes to a file) and standard error, and whether the output is a
// terminal's side.
struct Proc {
    pid_t pid = -1;
    int out = -1, err = -1;
    bool terminal = false;
    int timeoutMs = -1;
};

namespace run_detail {

// In the child: the environment, limits and standard input of `how`, then
// kosched itself; never returns.
[[noreturn]] inline void Exec(const std::vector<std::string> &args, const How &how, int inputFd)
{
    for (const auto &[name, value] : how.env) {
        if (value.empty())
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
    if (how.fileSizeLimit != 0) {
        struct rlimit limit = {how.fileSizeLimit, how.fileSizeLimit};
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG
    }
    if (how.stackLimit != 0) {
        struct rlimit limit = {how.stackLimit, how.stackLimit};
        setrlimit(RLIMIT_STACK, &limit);
    }
    if (inputFd >= 0) {
        dup2(inputFd, 0);
        close(inputFd);
    } else {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
    }
    if (!how.stdoutTo.empty()) {
        int fd = open(how.stdoutTo.c_str(), O_WRONLY);
        if (fd < 0)
            _exit(126);
        dup2(fd, 1);
    }
    std::vector<char *> argv;
    std::string bin = KOSCHED_BIN;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
}

} // namespace run_detail

// Starts kosched with args as `how` says; the caller ends it with Finish (or
// reads its output first, e.g. with ReadUntil). Aborts when no pipe or child
// can be made. Standard input gets all of how.input before this returns.
inline Proc Spawn(const std::vector<std::string> &args, const How &how = {})
{
    int err[2], in[2] = {-1, -1};
    if (pipe(err) != 0)
        abort();
    if (!how.input.empty() && pipe(in) != 0)
        abort();
    Proc p;
    p.terminal = how.columns != 0;
    p.timeoutMs = how.timeoutMs;
    if (p.terminal) {
        // Standard output on a terminal that says it has how.columns columns.
        struct winsize ws = {};
        ws.ws_row = 50;
        ws.ws_col = how.columns;
        p.pid = forkpty(&p.out, nullptr, nullptr, &ws);
        if (p.pid == 0) {
            dup2(err[1], 2);
            close(err[0]);
            close(err[1]);
            if (in[1] >= 0)
                close(in[1]);
            run_detail::Exec(args, how, in[0]);
        }
    } else {
        int out[2];
        if (pipe(out) != 0)
            abort();
        p.pid = fork();
        if (p.pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd : {out[0], out[1], err[0], err[1], in[1]})
                if (fd >= 0)
                    close(fd);
            run_detail::Exec(args, how, in[0]);
        }
        close(out[1]);
        p.out = out[0];
    }
    if (p.pid < 0)
        abort();
    close(err[1]);
    p.err = err[0];
    if (in[0] >= 0) {
        close(in[0]);
        if (write(in[1], how.input.data(), how.input.size()) != (ssize_t)how.input.size())
            abort();
        close(in[1]);
    }
    return p;
}

// Reads both of the child's outputs to their end (after `out`, what was read
// of its standard output already) and waits for it. A terminal's CR LF line
// ends are read as LF.
inline Result Finish(Proc p, std::string out = "")
{
    Result r;
    r.out = std::move(out);
    ReadToEnd(p.out, p.err, &r.out, &r.err, p.timeoutMs);
    int status = 0;
    waitpid(p.pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (p.terminal) {
        std::string plain;
        for (char c : r.out)
            if (c != '\r')
                plain.push_back(c);
        r.out = plain;
    }
    return r;
}

// Runs kosched with args to its end.
inline Result Kosched(const std::vector<std::string> &args, const How &how = {})
{
    return Finish(Spawn(args, how));
}

// r, with a test failure that shows the command line and both outputs when
// the run did not exit with 0.
inline Result ExpectSuccess(const std::vector<std::string> &args, Result r)
{
    EXPECT_EQ(0, r.code) << "kosched " << ::testing::PrintToString(args) << "\nstdout: " << r.out
                         << "\nstderr: " << r.err;
    return r;
}

// Reads the child's standard output up to and including a line that holds
// `what` (or to its end).
inline std::string ReadUntil(Proc &p, const std::string &what)
{
    std::string got;
    char c;
    std::string line;
    while (read(p.out, &c, 1) == 1) {
        got.push_back(c);
        line.push_back(c);
        if (c == '\n') {
            if (line.find(what) != std::string::npos)
                break;
            line.clear();
        }
    }
    return got;
}

// The settings root as a .reg file names it.
inline std::string Root()
{
    return "HKEY_LOCAL_MACHINE\\Software\\Kovane\\Kovane Shared Components\\Tessary\\Settings";
}

} // namespace kstest
