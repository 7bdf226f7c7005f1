// host_agent.h - what the tests of the host agent share: the real `kosched`
// run as a child with its output collected, and a fixture that gives each test
// a store and runtime directory of its own, starts the real `kosched host` on
// them with its log in a file, and reads its history and store back.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child.h"
#include "support/kosched_run.h"
#include "support/temp_store.h"

namespace kstest::agent {

using json = nlohmann::json;

using kstest::ReadFile;
using kstest::Result;
using kstest::WriteFile;

inline size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Starts kosched with the arguments, its standard output and error going to
// the open files out and err, its input /dev/null; the child's pid.
inline pid_t SpawnKosched(const std::vector<std::string> &args, int out, int err)
{
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(err, 2);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        std::vector<std::string> copy = args;
        std::vector<char *> argv;
        std::string bin = KOSCHED_BIN;
        argv.push_back(bin.data());
        for (auto &a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Runs kosched with the arguments, collecting its output in files (a process
// the command leaves behind with them open cannot hold up the read).
inline Result Kosched(const std::vector<std::string> &args)
{
    char outName[] = "/tmp/kosched-host-out-XXXXXX", errName[] = "/tmp/kosched-host-err-XXXXXX";
    int out = mkstemp(outName), err = mkstemp(errName);
    pid_t pid = SpawnKosched(args, out, err);
    int status = 0;
    waitpid(pid, &status, 0);
    Result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(outName);
    r.err = ReadFile(errName);
    close(out);
    close(err);
    unlink(outName);
    unlink(errName);
    return r;
}

// A local time as the command line takes it.
inline std::string LocalText(time_t t)
{
    struct tm local;
    localtime_r(&t, &local);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    return buf;
}

class HostTest : public TempStoreTest {
protected:
    HostTest() : TempStoreTest("kosched-host") {}
    void SetUp() override
    {
        TempStoreTest::SetUp();
        if (HasFatalFailure())
            return;
        setenv("LC_ALL", "C.UTF-8", 1);
        unsetenv("KOSCHED_HOST_TEST_CLOCK_FILE");
        unsetenv("KOSCHED_HOST_TEST_CLOCK_OFFSET");
        unsetenv("KOSCHED_HOST_TEST_RELOAD_DELAY_MS");
        Ok({"app", "create", "T", "--base-path", dir_});
    }
    void TearDown() override
    {
        if (agent_ > 0) {
            kill(agent_, SIGKILL);
            waitpid(agent_, nullptr, 0);
        }
        TempStoreTest::TearDown();
    }
    Result Ok(const std::vector<std::string> &args) { return kstest::ExpectSuccess(args, Kosched(args)); }
    // Starts the agent with its output in host.log and waits until it is ready.
    void Start(const std::vector<std::string> &extra = {})
    {
        std::string log = dir_ + "/host.log";
        logStart_ = ReadFile(log).size();
        agent_ = fork();
        if (agent_ == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<std::string> args = {"host", "--stop-timeout", "3", "--kill-after", "1"};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char *> argv;
            std::string bin = KOSCHED_BIN;
            argv.push_back(bin.data());
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(bin.c_str(), argv.data());
            _exit(127);
        }
        ASSERT_TRUE(WaitLog("waiting for refreshes")) << Log();
    }
    // How often `word` stands in runs.txt, where the tests' events write what
    // ran.
    size_t Ran(const std::string &word) { return Count(ReadFile(dir_ + "/runs.txt"), word); }
    // The agent's log since it was last started.
    std::string Log() { return ReadFile(dir_ + "/host.log").substr(logStart_); }
    // The most runs going on at once, counted over the lines of the log:
    // one more at each line that starts with `started`, one fewer at each
    // that starts with `finished`.
    int MostAtOnce(const std::string &started, const std::string &finished)
    {
        std::istringstream lines(Log());
        std::string line;
        int going = 0, most = 0;
        while (std::getline(lines, line)) {
            if (line.rfind(started, 0) == 0)
                most = std::max(most, ++going);
            if (line.rfind(finished, 0) == 0)
                --going;
        }
        return most;
    }
    bool WaitFor(const std::function<bool()> &done, double seconds = 20) { return kstest::WaitFor(done, seconds); }
    bool WaitLog(const std::string &what, size_t times = 1, double seconds = 20)
    {
        return WaitFor([&] { return Count(Log(), what) >= times; }, seconds);
    }
    int Stop(int sig = SIGTERM)
    {
        kill(agent_, sig);
        int status = 0;
        waitpid(agent_, &status, 0);
        agent_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    json History(const std::string &event)
    {
        Result r = Ok({"event", "history", "T", event, "--json", "--limit", "0"});
        return json::parse(r.out);
    }
    size_t Runs(const std::string &event, const std::string &trigger = "")
    {
        size_t n = 0;
        for (const json &r : History(event))
            if (r["Action"] == "execute" && (trigger.empty() || r["Trigger"] == trigger) && r["Result"] != "running" &&
                r["Result"].get<std::string>().rfind("skipped", 0) != 0)
                ++n;
        return n;
    }
    // The last fire time as local "YYYY-MM-DDTHH:MM:SS", without the UTC
    // offset that the JSON carries.
    std::string LastFire(const std::string &event)
    {
        Result r = Ok({"event", "show", "T", event, "--json"});
        json j = json::parse(r.out);
        return j["LastFireTime"].is_string() ? j["LastFireTime"].get<std::string>().substr(0, 19) : "";
    }
    std::string Key(const std::string &event)
    {
        return "HKEY_LOCAL_MACHINE\\Software\\Kovane\\Kovane Shared Components\\Tessary\\Settings\\T\\Events\\" + event;
    }
    // Gives an event a "CurrentSchedule" with a last fire time, as an agent
    // that ran before would have left it.
    void SetLastFire(const std::string &event, time_t when, const std::string &scheduleValues)
    {
        struct tm t;
        localtime_r(&when, &t);
        char lft[512];
        snprintf(lft, sizeof lft,
                 "\"LFT_Year\"=dword:%08x\r\n\"LFT_Month\"=dword:%08x\r\n\"LFT_Day\"=dword:%08x\r\n"
                 "\"LFT_Hour\"=dword:%08x\r\n\"LFT_Minute\"=dword:%08x\r\n\"LFT_Second\"=dword:%08x\r\n",
                 t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        WriteFile(dir_ + "/lft.reg",
                  "REGEDIT4\r\n\r\n[" + Key(event) + "\\CurrentSchedule]\r\n" + scheduleValues + lft + "\r\n");
        Ok({"import", "--no-refresh", dir_ + "/lft.reg"});
    }
    pid_t agent_ = -1;
    size_t logStart_ = 0;
};

// The schedule values of a stored schedule, as a .reg file writes them.
inline std::string ScheduleValues(const std::string &type, const std::string &units, int value, bool triggerIfMissed,
                                  time_t start)
{
    struct tm t = {};
    if (start)
        localtime_r(&start, &t);
    char buf[1024];
    snprintf(buf, sizeof buf,
             "\"ScheduleType\"=\"%s\"\r\n\"ScheduleUnits\"=\"%s\"\r\n\"ScheduleValue\"=dword:%08x\r\n"
             "\"Opt_TriggerIfMissed\"=dword:%08x\r\n\"Opt_IdleTimeOnly\"=dword:00000000\r\n"
             "\"Opt_PostInstall\"=dword:00000000\r\n\"SSA_Year\"=dword:%08x\r\n\"SSA_Month\"=dword:%08x\r\n"
             "\"SSA_Day\"=dword:%08x\r\n\"SSA_Hour\"=dword:%08x\r\n\"SSA_Minute\"=dword:%08x\r\n"
             "\"SSA_Second\"=dword:%08x\r\n",
             type.c_str(), units.c_str(), (unsigned)value, triggerIfMissed ? 1u : 0u, start ? t.tm_year + 1900 : 0,
             start ? t.tm_mon + 1 : 0, start ? t.tm_mday : 0, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

} // namespace kstest::agent
