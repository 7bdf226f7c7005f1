// system_settings_test.cpp - the agent's settings of the machine store's
// events (a store of the test's own, KOSCHED_TEST_MACHINE_STORE): root writes
// them, every user reads them and no other user writes them (status 5,
// nothing changed), and the system agent honours them; a user's own store's
// settings are the user's, readable by that user only.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// Returns an empty string when the file is missing. The tests lean on that: they poll a log or
// ran-by before it exists, and read "" as no run yet.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls every 20 ms on the steady clock, so a change of the system time neither shortens nor
// extends the wait.
bool WaitFor(const std::function<bool()> &done, double seconds = 20)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds((long)(seconds * 1000));
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One more look after the deadline, so a condition met during the last sleep still counts.
    return done();
}

class MachineSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip leaves SetUp here and the test body does not run, but TearDown still does,
        // finding agent_ at -1 and dir_ empty.
        if (user_.name().empty())
            GTEST_SKIP() << user_.why();
        dir_ = kstest::MakeTempDir("kosched-machine-settings");
        ASSERT_FALSE(dir_.empty());
        // The second user needs search permission here to reach its home and the machine store's
        // files below.
        ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
        store_ = dir_ + "/lib/registry.db";
        root_ = {"PATH=/usr/bin:/bin", "HOME=" + dir_, "LC_ALL=C.UTF-8", "KOSCHED_TEST_MACHINE_STORE=" + store_,
                 "KOSCHED_TEST_MACHINE_RUNTIME_DIR=" + dir_ + "/run-system"};
        // Parent first, since mkdir makes one level at a time. Each directory is handed to the
        // second user, whose own store goes under /home/state.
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
                     "KOSCHED_TEST_MACHINE_RUNTIME_DIR=" + dir_ + "/run-system"};
        // Due at once ("every day, first firing now"), recording who ran it.
        Root({"app", "create", "MachineApp"});
        // Each run appends one line, so ran-by counts the runs as well as naming the uid: "0\n" is
        // one run by root, "0\n0\n" two.
        Root({"event", "create", "MachineApp", "E", "--every", "1d", "--execute", "id -u >> " + dir_ + "/ran-by"});
    }
    void TearDown() override
    {
        // The guard matters: kill with -1 would signal every process root may signal. Waiting for
        // the agent to end keeps it from using its files while the directory is removed.
        if (agent_ > 0) {
            kill(agent_, SIGTERM);
            waitpid(agent_, nullptr, 0);
        }
        if (!dir_.empty())
            system(("rm -rf '" + dir_ + "'").c_str());
    }
    // For commands that must succeed. A failure is recorded but does not end the test, since
    // gtest's fatal ASSERT macros cannot be used in a function that returns a value.
    Result Root(std::vector<std::string> words)
    {
        words.insert(words.begin(), KOSCHED_BIN);
        Result r = kstest::RunAs(words, root_);
        EXPECT_EQ(0, r.code) << r.out << r.err;
        return r;
    }
    // Leaves the exit code to the caller, because some of these commands are meant to be refused.
    Result AsUser(std::vector<std::string> words)
    {
        words.insert(words.begin(), KOSCHED_BIN);
        return kstest::RunAs(words, user_env_, &user_);
    }
    json UserShows()
    {
        Result r = AsUser({"--system", "event", "show", "MachineApp", "E", "--json"});
        EXPECT_EQ(0, r.code) << r.err;
        return json::parse(r.out, nullptr, false);
    }

    kstest::OtherUser user_;
    std::string dir_, store_;
    std::vector<std::string> root_, user_env_;
    pid_t agent_ = -1;
};

TEST_F(MachineSettings, RootWritesThemEveryUserReadsThemAndTheSystemAgentHonoursThem)
{
    const std::string settings = dir_ + "/lib/registry.settings.db";
    // Another user may neither make the settings nor change them once made.
    const std::vector<std::vector<std::string>> writes = {
        {"--system", "event", "disable", "MachineApp", "E"},
        {"--system", "event", "set", "MachineApp", "E", "--timeout", "1h"},
    };
    for (const auto &words : writes) {
        Result r = AsUser(words);
        EXPECT_NE(0, r.code) << words[2];
        EXPECT_NE(std::string::npos, r.err.find("status 5 (ERROR_ACCESS_DENIED")) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(settings));
    Root({"--system", "event", "disable", "MachineApp", "E"});
    Root({"--system", "event", "set", "MachineApp", "E", "--timeout", "10min"});
    struct stat st;
    ASSERT_EQ(0, stat(settings.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0644u, st.st_mode & 0777);
    // Each asks for the opposite of what root has just set, so a write that slipped through would
    // show below as Disabled false or a Timeout other than 600, which is 10 minutes in seconds.
    for (const std::vector<std::string> &words :
         {std::vector<std::string>{"--system", "event", "enable", "MachineApp", "E"},
          std::vector<std::string>{"--system", "event", "set", "MachineApp", "E", "--timeout", "none"}}) {
        Result r = AsUser(words);
        EXPECT_NE(0, r.code) << words[2];
        EXPECT_NE(std::string::npos, r.err.find("status 5 (ERROR_ACCESS_DENIED")) << r.err;
    }
    json shown = UserShows();
    EXPECT_EQ(true, shown["Disabled"]) << shown.dump();
    EXPECT_EQ(600, shown["Timeout"]) << "unchanged by the refused writes: " << shown.dump();

    // The system agent does not fire the disabled event; root runs it by hand.
    agent_ = kstest::RunAs({KOSCHED_BIN, "host", "--no-tray"}, root_, nullptr, dir_ + "/system.log").code;
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir_ + "/system.log").find("loaded:") != std::string::npos; }))
        << ReadFile(dir_ + "/system.log");
    // That nothing fires cannot be polled for, so the agent gets 1.5 seconds after loading an
    // event that would otherwise be due at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ("", ReadFile(dir_ + "/ran-by")) << ReadFile(dir_ + "/system.log");
    Root({"--system", "event", "run", "MachineApp", "E"});
    EXPECT_TRUE(WaitFor([&] { return ReadFile(dir_ + "/ran-by") == "0\n"; })) << ReadFile(dir_ + "/system.log");
    // Enabled by root, the system agent fires it (its first firing is now).
    Root({"--system", "event", "enable", "MachineApp", "E"});
    // The second line shows that the run by hand did not use up the scheduled firing.
    EXPECT_TRUE(WaitFor([&] { return ReadFile(dir_ + "/ran-by") == "0\n0\n"; })) << ReadFile(dir_ + "/system.log");
    EXPECT_EQ(false, UserShows()["Disabled"]);
}

TEST_F(MachineSettings, AUsersOwnStoresSettingsAreTheUsersAlone)
{
    ASSERT_EQ(0, AsUser({"app", "create", "Mine"}).code);
    ASSERT_EQ(0, AsUser({"event", "create", "Mine", "E", "--type", "Never"}).code);
    Result r = AsUser({"event", "disable", "Mine", "E"});
    ASSERT_EQ(0, r.code) << r.err;
    std::string settings = dir_ + "/home/state/kosched/registry.settings.db";
    struct stat st;
    ASSERT_EQ(0, stat(settings.c_str(), &st)) << settings;
    EXPECT_EQ(user_.uid(), st.st_uid);
    // No access for group or others, where the machine store's settings have 0644 so that other
    // users can read them.
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

} // namespace
