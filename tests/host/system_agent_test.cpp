// system_agent_test.cpp - the system agent: `kosched host` run by root on the
// machine store (a file of the test's own, KOSCHED_TEST_MACHINE_STORE, with
// its runtime directory KOSCHED_TEST_MACHINE_RUNTIME_DIR), beside a second
// user's own agent. It runs the machine store's events as root, the refresh of
// a write reaches the agent of the store written and no other, and every user
// reads its status and history while only root acts on it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child.h"
#include "support/other_user.h"
#include "support/run_as.h"

using json = nlohmann::json;

namespace {

using Result = kstest::RunResult;

using kstest::ReadFile;
using kstest::WaitFor;

class SystemAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (user_.name().empty())
            GTEST_SKIP() << user_.why();
        dir_ = kstest::MakeTempDir("kosched-system");
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
        store_ = dir_ + "/lib/registry.db";
        systemRun_ = dir_ + "/run-system";
        // Root's environment, as systemd and a maintainer script have it.
        root_ = {"PATH=/usr/bin:/bin", "HOME=" + dir_, "LC_ALL=C.UTF-8", "KOSCHED_TEST_MACHINE_STORE=" + store_,
                 "KOSCHED_TEST_MACHINE_RUNTIME_DIR=" + systemRun_};
        // The second user's session: a home, a runtime directory and a state
        // directory of their own.
        for (const char *sub : {"/home", "/home/xdg", "/home/state"}) {
            ASSERT_EQ(0, mkdir((dir_ + sub).c_str(), 0700));
            ASSERT_EQ(0, chown((dir_ + sub).c_str(), user_.uid(), user_.gid()));
        }
        user_env_ = {"PATH=/usr/bin:/bin",
                     "HOME=" + dir_ + "/home",
                     "LC_ALL=C.UTF-8",
                     "XDG_RUNTIME_DIR=" + dir_ + "/home/xdg",
                     "XDG_STATE_HOME=" + dir_ + "/home/state",
                     "KOSCHED_TEST_MACHINE_STORE=" + store_,
                     "KOSCHED_TEST_MACHINE_RUNTIME_DIR=" + systemRun_};
        // A machine event that records who ran it, due at once.
        Root({"app", "create", "MachineApp", "--app-name", "Machine App", "--display", "1"});
        Root({"event", "create", "MachineApp", "Whoami", "--every", "1d", "--execute", "id -u >> " + dir_ + "/ran-by"});
        Root({"event", "create", "MachineApp", "Later", "--every", "1d", "--execute", "true"});
        ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    }
    void TearDown() override
    {
        for (pid_t pid : agents_) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!dir_.empty())
            system(("rm -rf '" + dir_ + "'").c_str());
    }
    Result Root(std::vector<std::string> words, std::vector<std::string> env = {})
    {
        words.insert(words.begin(), KOSCHED_BIN);
        env.insert(env.begin(), root_.begin(), root_.end());
        Result r = kstest::RunAs(words, env);
        EXPECT_EQ(0, r.code) << r.out << r.err;
        return r;
    }
    Result AsUser(std::vector<std::string> words)
    {
        words.insert(words.begin(), KOSCHED_BIN);
        return kstest::RunAs(words, user_env_, &user_);
    }
    // Starts an agent and waits until it is ready; its log is returned.
    std::string StartAgent(const std::vector<std::string> &env, const kstest::OtherUser *user, const char *name)
    {
        std::string log = dir_ + "/" + name + ".log";
        Result r = kstest::RunAs({KOSCHED_BIN, "host", "--no-tray"}, env, user, log);
        agents_.push_back(r.code);
        EXPECT_TRUE(WaitFor([&] { return ReadFile(log).find("waiting for refreshes") != std::string::npos; }))
            << ReadFile(log);
        return log;
    }
    static long Refreshes(const Result &status)
    {
        json j = json::parse(status.out, nullptr, false);
        return j.is_object() ? j.value("refreshes", -1L) : -1L;
    }

    kstest::OtherUser user_;
    std::string dir_, store_, systemRun_;
    std::vector<std::string> root_, user_env_;
    std::vector<pid_t> agents_;
};

// The system agent runs the machine event as root; the second user's agent,
// which serves that user's own store, does not run it.
TEST_F(SystemAgent, RunsTheMachineStoresEventsAsRootAndAUsersAgentDoesNot)
{
    std::string userLog = StartAgent(user_env_, &user_, "user");
    std::string systemLog = StartAgent(root_, nullptr, "system");
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir_ + "/ran-by") == "0\n"; })) << ReadFile(systemLog);
    struct stat st;
    ASSERT_EQ(0, stat((systemRun_).c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777) << "every user reaches the control socket";
    ASSERT_EQ(0, stat((systemRun_ + "/host-control").c_str(), &st));
    EXPECT_EQ(0666u, st.st_mode & 0777);
    // The user's agent had its chance too: a refresh of its own store reloads it.
    Result r = AsUser({"refresh"});
    EXPECT_EQ(0, r.code) << r.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ("0\n", ReadFile(dir_ + "/ran-by"));
    EXPECT_EQ(std::string::npos, ReadFile(userLog).find("Whoami")) << ReadFile(userLog);
    // An agent of another user on the machine store is refused.
    r = kstest::RunAs({KOSCHED_BIN, "--system", "host", "--no-tray"}, user_env_, &user_);
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("runs as root")) << r.err;
}

// A write to the machine store refreshes the system agent and not the user's;
// a write to another store refreshes neither, also when its agent shares the
// runtime directory.
TEST_F(SystemAgent, TheRefreshOfAWriteReachesTheAgentOfThatStoreOnly)
{
    StartAgent(user_env_, &user_, "user");
    StartAgent(root_, nullptr, "system");
    // Root's own agent of another store, in a runtime directory named for it.
    std::vector<std::string> other = root_;
    other.push_back("KOSCHED_REGISTRY=" + dir_ + "/other/registry.db");
    other.push_back("KOSCHED_RUNTIME_DIR=" + dir_ + "/run-shared");
    StartAgent(other, nullptr, "other");

    auto systemRefreshes = [&] { return Refreshes(Root({"host", "status", "--json"})); };
    auto userRefreshes = [&] { return Refreshes(AsUser({"host", "status", "--json"})); };
    auto otherRefreshes = [&] { return Refreshes(Root({"host", "status", "--json"}, {other.end() - 2, other.end()})); };
    long system0 = systemRefreshes(), user0 = userRefreshes(), other0 = otherRefreshes();
    ASSERT_GE(system0, 0);
    ASSERT_GE(user0, 0);
    ASSERT_GE(other0, 0);

    Root({"event", "create", "MachineApp", "New", "--every", "2d", "--execute", "true"});
    EXPECT_EQ(system0 + 1, systemRefreshes());
    EXPECT_EQ(user0, userRefreshes());
    EXPECT_EQ(other0, otherRefreshes());

    // A third store, written with the other agent's runtime directory: that
    // agent serves another store and hears nothing.
    {
        std::ofstream reg(dir_ + "/tree.reg");
        reg << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Kovane\\Kovane Shared Components\\Tessary\\Settings\\"
               "Imported]\n\"AppName\"=\"x\"\n";
    }
    Result r = Root({"--registry", dir_ + "/third.db", "import", dir_ + "/tree.reg"}, {other.back()});
    EXPECT_EQ(other0, otherRefreshes()) << r.out << r.err;
    r = kstest::RunAs({KOSCHED_BIN, "--registry", dir_ + "/third.db", "refresh"}, {root_[0], other.back()});
    EXPECT_EQ(1, r.code) << "no agent serves that store: " << r.out;
    // Its own store's write reaches it.
    Root({"app", "create", "Mine"}, {other.end() - 2, other.end()});
    EXPECT_EQ(other0 + 1, otherRefreshes());
    EXPECT_EQ(system0 + 1, systemRefreshes());
}

// Every user reads the system agent's status and the machine events' history;
// only root runs or aborts one.
TEST_F(SystemAgent, EveryUserReadsItsStatusAndHistoryAndOnlyRootActs)
{
    std::string systemLog = StartAgent(root_, nullptr, "system");
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir_ + "/ran-by") == "0\n"; })) << ReadFile(systemLog);
    Result r = AsUser({"--system", "host", "status", "--json"});
    ASSERT_EQ(0, r.code) << r.err;
    json status = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(status.is_object()) << r.out;
    EXPECT_EQ(store_, status.value("store", ""));
    EXPECT_FALSE(status.value("control", true)) << "the user may not act: " << r.out;
    r = AsUser({"--system", "host", "status"});
    EXPECT_NE(std::string::npos, r.out.find("control:  no: only root")) << r.out;
    json mine = json::parse(Root({"--system", "host", "status", "--json"}).out, nullptr, false);
    EXPECT_TRUE(mine.is_object() && mine.value("control", false)) << "root may";
    ASSERT_TRUE(WaitFor([&] {
        Result h = AsUser({"--system", "event", "history", "MachineApp", "Whoami", "--json"});
        json j = json::parse(h.out, nullptr, false);
        return h.code == 0 && j.is_array() && j.size() == 1 && j[0].value("Result", "") == "exit 0";
    })) << AsUser({"--system", "event", "history", "MachineApp", "Whoami", "--json"}).out;
    r = AsUser({"--system", "event", "list"});
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("exit 0")) << "the last run's result: " << r.out;

    r = AsUser({"--system", "event", "run", "MachineApp", "Later"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("only root")) << r.err;
    r = AsUser({"--system", "event", "abort", "MachineApp", "Later"});
    EXPECT_EQ(1, r.code);
    r = Root({"--system", "event", "run", "MachineApp", "Whoami"});
    EXPECT_TRUE(WaitFor([&] { return ReadFile(dir_ + "/ran-by") == "0\n0\n"; })) << ReadFile(systemLog);
}

} // namespace
