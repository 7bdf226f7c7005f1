// host_timeout_test.cpp - the time limit per run (event create|set --timeout):
// the real agent ends a run past it as an abort ends it (TERM to the process
// group, KILL after --kill-after when TERM does not end it), records it as
// "timed out" with the signal beside it, sees a limit set while the run goes
// on, and leaves a run within its limit alone.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/host_agent.h"

namespace {

using namespace kstest::agent;
using Host = kstest::agent::HostTest;

// The last execute run of the event in the history, once it has ended.
json LastEnded(const std::string &event)
{
    Result r = Kosched({"event", "history", "T", event, "--json", "--limit", "0"});
    json runs = json::parse(r.out, nullptr, false);
    if (!runs.is_array())
        return json();
    for (auto it = runs.rbegin(); it != runs.rend(); ++it)
        if ((*it)["Action"] == "execute" && (*it)["Result"] != "running")
            return *it;
    return json();
}

class Timeout : public Host {
protected:
    json WaitEnded(const std::string &event)
    {
        json run;
        EXPECT_TRUE(WaitFor([&] { return !(run = LastEnded(event)).is_null(); }, 20)) << Log();
        return run;
    }
};

// A run past its limit is ended: by TERM, or by KILL when its process group
// ignores TERM; its process group goes with it (the child that the shell
// started writes no file after the end).
TEST_F(Timeout, ARunPastItsLimitIsEndedByTermOrKillAndRecordedAsTimedOut)
{
    struct Case {
        const char *event, *command;
        int signal;
    } cases[] = {
        {"Term", "sleep 30 & wait; touch late-Term", 15},
        {"Kill", "trap '' TERM; (sleep 4; touch late-Kill) & sleep 30", 9},
    };
    for (const Case &c : cases)
        Ok({"event", "create", "T", c.event, "--type", "Never", "--execute", c.command, "--timeout", "1s"});
    Start();
    for (const Case &c : cases)
        Ok({"event", "run", "T", c.event});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.event);
        json run = WaitEnded(c.event);
        ASSERT_TRUE(run.is_object());
        EXPECT_EQ("timed out", run["Result"]) << run.dump();
        EXPECT_EQ(c.signal, run["Signal"]) << run.dump();
        EXPECT_TRUE(run["ExitStatus"].is_null()) << run.dump();
        EXPECT_NE(std::string::npos, Log().find("T\\" + std::string(c.event) + " went past its time limit of 1s"))
            << Log();
    }
    // The KILL came from --kill-after 1 (the fixture's) after the TERM.
    EXPECT_NE(std::string::npos, Log().find("finished execute of T\\Kill: timed out: signal 9")) << Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    for (const Case &c : cases)
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/late-" + c.event)) << "the whole process group ended";
    Result list = Ok({"event", "list", "T"});
    EXPECT_EQ(2u, Count(list.out, "timed out")) << list.out;
}

// A limit set while a run goes on reaches the running agent (the set's
// refresh) and ends that run; a run within its limit ends as it would.
TEST_F(Timeout, ALimitSetDuringARunEndsItAndARunWithinItsLimitIsLeftAlone)
{
    Ok({"event", "create", "T", "Long", "--type", "Never", "--execute", "echo begun; sleep 30"});
    Ok({"event", "create", "T", "Short", "--type", "Never", "--execute", "sleep 0.2; echo done", "--timeout", "1h"});
    Start();
    Ok({"event", "run", "T", "Long"});
    Ok({"event", "run", "T", "Short"});
    json shortRun = WaitEnded("Short");
    EXPECT_EQ("exit 0", shortRun["Result"]) << shortRun.dump();
    ASSERT_TRUE(WaitLog("started execute of T\\Long"));
    Result set = Ok({"event", "set", "T", "Long", "--timeout", "2s"});
    EXPECT_NE(std::string::npos, set.out.find("time limit per run: 2s")) << set.out;
    json run = WaitEnded("Long");
    EXPECT_EQ("timed out", run["Result"]) << run.dump();
    EXPECT_EQ(15, run["Signal"]);
    EXPECT_EQ("begun\n", run["Output"]) << "the output before the end is kept";

    // none clears the limit; show and the JSON say so.
    json shown = json::parse(Ok({"event", "show", "T", "Long", "--json"}).out);
    EXPECT_EQ(2, shown["Timeout"]);
    Ok({"event", "set", "T", "Long", "--timeout", "none"});
    shown = json::parse(Ok({"event", "show", "T", "Long", "--json"}).out);
    EXPECT_TRUE(shown["Timeout"].is_null()) << shown.dump();
    EXPECT_NE(std::string::npos, Ok({"event", "show", "T", "Short"}).out.find("Timeout:         1h per run"));
}

// A run that an agent killed meanwhile started is ended by the next agent,
// its limit counted from the run's own start.
TEST_F(Timeout, ARunTakenOverFromAKilledAgentIsEndedAtItsLimitFromItsOwnStart)
{
    Ok({"event", "create", "T", "E", "--type", "Never", "--execute", "sleep 30; touch late", "--timeout", "3s"});
    Start();
    Ok({"event", "run", "T", "E"});
    ASSERT_TRUE(WaitLog("started execute of T\\E")) << Log();
    auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(-1, Stop(SIGKILL));
    Start();
    ASSERT_NE(std::string::npos, Log().find("still goes on: execute of T\\E")) << Log();
    json run = WaitEnded("E");
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ("timed out", run["Result"]) << run.dump();
    // Not 3 s after the new agent took it over (5.5 s and more).
    EXPECT_LT(took, 5.0) << Log();
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/late"));
}

// The agent's status gives each run's limit, and how many events are disabled.
TEST_F(Timeout, TheStatusGivesARunsLimitAndTheDisabledEvents)
{
    Ok({"event", "create", "T", "Capped", "--type", "Never", "--execute", "sleep 30", "--timeout", "1h"});
    Ok({"event", "create", "T", "Off", "--type", "Never"});
    Ok({"event", "disable", "T", "Off"});
    Start();
    Ok({"event", "run", "T", "Capped"});
    json status = json::parse(Ok({"host", "status", "--json"}).out);
    EXPECT_EQ(1, status["disabled"]) << status.dump();
    ASSERT_EQ(1u, status["running"].size()) << status.dump();
    EXPECT_EQ(3600, status["running"][0]["timeout"]) << status.dump();
    std::string text = Ok({"host", "status"}).out;
    EXPECT_NE(std::string::npos, text.find("2 loaded, 1 of them disabled")) << text;
    EXPECT_NE(std::string::npos, text.find("of its limit of 1h)")) << text;
    Ok({"event", "abort", "T", "Capped"});
    json run = WaitEnded("Capped");
    EXPECT_NE("timed out", run["Result"]) << "an abort is no time-out: " << run.dump();
}

TEST_F(Timeout, ALimitThatIsNoDurationIsRefusedAndNothingIsWritten)
{
    Ok({"event", "create", "T", "E", "--type", "Never", "--execute", "true"});
    for (const char *bad : {"0s", "soon", "-5min", "1M"}) {
        Result r = Kosched({"event", "set", "T", "E", "--timeout", bad});
        EXPECT_NE(0, r.code) << bad;
        EXPECT_NE(std::string::npos, r.err.find("--timeout")) << r.err;
    }
    Result r = Kosched({"event", "create", "T", "F", "--type", "Never", "--timeout", "soon"});
    EXPECT_NE(0, r.code);
    EXPECT_NE(0, Kosched({"event", "show", "T", "F"}).code) << "a refused create creates nothing";
    json shown = json::parse(Ok({"event", "show", "T", "E", "--json"}).out);
    EXPECT_TRUE(shown["Timeout"].is_null());
}

} // namespace
