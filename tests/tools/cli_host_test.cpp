// cli_host_test.cpp - the commands and the host agent together: refresh with
// and without a host, the real `kosched host` reloading the tree on every
// refresh and stopping on a signal, and a runtime directory the host cannot
// use named with its owner, warned about alike by every writing command.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/cli_fixture.h"

using json = nlohmann::json;
using namespace kstest::cli;

namespace {

TEST_F(Cli, RefreshWithoutAHostFails)
{
    Result r = Kosched({"refresh"});
    EXPECT_EQ(1, r.code);
    EXPECT_EQ("reply 0\n", r.out);
    EXPECT_NE(std::string::npos, r.err.find("no host agent answered")) << r.err;
}

TEST_F(Cli, TheHostReloadsTheTreeOnEveryRefresh)
{
    Proc host = Spawn({"host", "--count", "5"});
    std::string out = ReadUntil(host, "waiting for refreshes");
    ASSERT_NE(std::string::npos, out.find("owning \"RDTessaryClass\"")) << out;

    // A second host cannot own the same window.
    Result second = Kosched({"host", "--count", "1"});
    EXPECT_EQ(1, second.code);
    EXPECT_NE(std::string::npos, second.err.find("cannot own the window")) << second.err;

    // Each refresh is sent once the reload of the one before has been made:
    // refreshes that come during a reload make one reload, not one each.
    Ok({"app", "create", "Demo"}); // refresh 1
    out += ReadUntil(host, "refresh 1:");
    Ok({"event", "create", "Demo", "Later", "--at", "2030-06-01T12:00"}); // refresh 2
    out += ReadUntil(host, "refresh 2:");
    Ok({"menu", "create", "Demo", "Open", "--cmd", "x"}); // refresh 3
    out += ReadUntil(host, "refresh 3:");
    Result reply = Ok({"refresh"}); // refresh 4
    EXPECT_EQ("reply 1\n", reply.out);
    out += ReadUntil(host, "refresh 4:");
    Ok({"event", "create", "Demo", "Soon", "--at", "2029-01-01T00:00"}); // refresh 5, then the host ends
    Result r = Finish(host, out);
    EXPECT_EQ(0, r.code) << r.err;
    const char *lines[] = {
        "refresh 1: 1 application, 0 events, 0 menu items; no event due\n",
        "refresh 2: 1 application, 1 event, 0 menu items; next due: Demo\\Later at 2030-06-01 12:00:00 (in ",
        "refresh 3: 1 application, 1 event, 1 menu item; next due: Demo\\Later at 2030-06-01 12:00:00",
        "refresh 4: 1 application, 1 event, 1 menu item; next due: Demo\\Later",
        "refresh 5: 1 application, 2 events, 1 menu item; next due: Demo\\Soon at 2029-01-01 00:00:00",
        "stopped after 5 refreshes",
    };
    size_t at = 0;
    for (const char *line : lines) {
        size_t found = r.out.find(line, at);
        EXPECT_NE(std::string::npos, found) << line << "\n" << r.out;
        if (found != std::string::npos)
            at = found;
    }
    // The host made the schedule in force of both events from their defaults.
    std::string tree = Export();
    EXPECT_NE(std::string::npos, tree.find("\\Demo\\Events\\Later\\CurrentSchedule]")) << tree;
    EXPECT_NE(std::string::npos, tree.find("\\Demo\\Events\\Soon\\CurrentSchedule]")) << tree;
}

// A default runtime directory that others may enter: the host that cannot use
// it names it with its owner, and a command that refreshes warns once.
TEST_F(Cli, AnUnusableRuntimeDirectoryIsNamedWithItsOwner)
{
    std::string xdg = dir_ + "/xdg", def = xdg + "/kosched";
    ASSERT_EQ(0, mkdir(xdg.c_str(), 0700));
    ASSERT_EQ(0, mkdir(def.c_str(), 0700));
    ASSERT_EQ(0, chmod(def.c_str(), 0755));
    unsetenv("KOSCHED_RUNTIME_DIR");
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    struct passwd *me = getpwuid(geteuid());
    std::string owner = me ? me->pw_name : "uid " + std::to_string(geteuid());
    auto count = [](const std::string &text, const std::string &word) {
        size_t n = 0;
        for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
            ++n;
        return n;
    };

    Result host = Kosched({"host", "--count", "1"});
    EXPECT_EQ(1, host.code);
    for (const std::string &word : {def + " ", owner, std::string("mode 0755")})
        EXPECT_NE(std::string::npos, host.err.find(word)) << word << " in: " << host.err;
    Result refresh = Kosched({"refresh"});
    EXPECT_EQ(1, refresh.code);
    EXPECT_EQ(1u, count(refresh.err, "warning: ")) << refresh.err;
    EXPECT_NE(std::string::npos, refresh.err.find(def + " ")) << refresh.err;
    Ok({"app", "create", "Demo"});
    Result set = Kosched({"app", "set", "Demo", "--tool-tip", "a demo"});
    EXPECT_EQ(0, set.code) << set.err;
    EXPECT_EQ(1u, count(set.err, "warning: ")) << set.err;
    unsetenv("XDG_RUNTIME_DIR");
}

// With the runtime directory another user's (or, for a user who cannot give
// it away, open to others), every command that writes the tree or refreshes
// warns once, alike; the commands that only read do not.
TEST_F(Cli, EveryWritingCommandWarnsAlikeWhenNoRefreshCanReachAHost)
{
    std::string xdg = dir_ + "/xdg", def = xdg + "/kosched";
    ASSERT_EQ(0, mkdir(xdg.c_str(), 0700));
    ASSERT_EQ(0, mkdir(def.c_str(), 0700));
    if (geteuid() == 0)
        ASSERT_EQ(0, chown(def.c_str(), 65534, 65534));
    else
        ASSERT_EQ(0, chmod(def.c_str(), 0755));
    unsetenv("KOSCHED_RUNTIME_DIR");
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    WriteFile(dir_ + "/one.reg", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Kovane\\Kovane Shared "
                                 "Components\\Tessary\\Settings\\Other]\r\n\r\n");
    // An editor that adds an application key to what it is given.
    WriteFile(dir_ + "/editor.sh", "printf '[HKEY_LOCAL_MACHINE\\\\Software\\\\Kovane\\\\Kovane Shared "
                                   "Components\\\\Tessary\\\\Settings\\\\Edited]\\r\\n\\r\\n' >> \"$1\"\n");
    setenv("EDITOR", ("sh " + dir_ + "/editor.sh").c_str(), 1);
    struct Case {
        std::vector<std::string> args;
        int code;
        size_t warnings;
    } cases[] = {
        {{"app", "create", "Demo"}, 0, 1},
        {{"edit"}, 0, 1},
        {{"import", "--dry-run", dir_ + "/one.reg"}, 0, 0},
        {{"app", "set", "Demo", "--tool-tip", "a demo"}, 0, 1},
        {{"event", "create", "Demo", "E", "--every", "1h"}, 0, 1},
        {{"event", "set", "Demo", "E", "--every", "2h"}, 0, 1},
        {{"menu", "create", "Demo", "Open", "--cmd", "x"}, 0, 1},
        {{"menu", "set", "Demo", "Open", "--cmd", "y"}, 0, 1},
        {{"import", dir_ + "/one.reg"}, 0, 1},
        {{"refresh"}, 1, 1},
        {{"event", "create", "Demo", "E", "--every", "1h"}, 1, 1}, // refused: exists already
        {{"menu", "delete", "Demo", "Open"}, 0, 1},
        {{"event", "delete", "Demo", "E"}, 0, 1},
        {{"app", "delete", "Other"}, 0, 1},
        {{"import", "--no-refresh", dir_ + "/one.reg"}, 0, 0},
        {{"app", "list"}, 0, 0},
        {{"event", "list"}, 0, 0},
        {{"app", "show", "Demo"}, 0, 0},
        {{"export"}, 0, 0},
        {{"event", "create", "Demo"}, 2, 0}, // a wrong command line writes nothing
    };
    for (const Case &c : cases) {
        Result r = Kosched(c.args);
        std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(c.code, r.code) << what << ": " << r.err;
        size_t n = 0;
        for (size_t at = r.err.find("warning: "); at != std::string::npos; at = r.err.find("warning: ", at + 1))
            ++n;
        EXPECT_EQ(c.warnings, n) << what << ": " << r.err;
        if (c.warnings) {
            EXPECT_NE(std::string::npos, r.err.find("kosched: warning: the runtime directory " + def + " "))
                << what << ": " << r.err;
        }
    }
    EXPECT_EQ(0, Kosched({"app", "show", "Edited"}).code);
    unsetenv("EDITOR");
    unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(Cli, TheHostStopsOnATerminationSignalAndFreesTheWindow)
{
    Proc host = Spawn({"host"});
    std::string out = ReadUntil(host, "waiting for refreshes");
    kill(host.pid, SIGTERM);
    Result r = Finish(host, out);
    EXPECT_EQ(0, r.code);
    EXPECT_NE(std::string::npos, r.out.find("stopped after 0 refreshes")) << r.out;
    // The window is free again.
    Proc next = Spawn({"host", "--count", "1"});
    out = ReadUntil(next, "waiting for refreshes");
    EXPECT_EQ("reply 1\n", Ok({"refresh"}).out);
    r = Finish(next, out);
    EXPECT_EQ(0, r.code);
}

} // namespace
