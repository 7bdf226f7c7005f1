// host_command_read_test.cpp - the agent reads an event's command from the
// store when a run starts, not from what it loaded: a command changed in the
// store behind the agent's back (an import without a refresh) is what runs, by
// hand and by schedule; an event deleted that way is recorded as not started
// (by hand: refused with the reason) and the agent goes on; a command longer
// than any fixed buffer runs whole.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/host_agent.h"

namespace {

using namespace kstest::agent;

class CommandRead : public HostTest {
protected:
    // Writes the .reg text into the store without telling the agent.
    void ImportQuietly(const std::string &body)
    {
        WriteFile(dir_ + "/quiet.reg", "REGEDIT4\r\n\r\n" + body + "\r\n");
        Ok({"import", "--no-refresh", dir_ + "/quiet.reg"});
    }
    void SetCommand(const std::string &event, const std::string &command)
    {
        ImportQuietly("[" + Key(event) + "]\r\n\"ExecuteCmd\"=\"" + command + "\"\r\n");
    }
    // The agent has reloaded nothing since its first load.
    bool NeverReloaded() { return Log().find("refresh 1:") == std::string::npos; }
};

// The command as the store holds it at the moment of the run is what runs,
// whether the run is asked for or comes by schedule.
TEST_F(CommandRead, ACommandChangedSinceTheLastReloadRunsAsStoredNow)
{
    struct Case {
        const char *event, *schedule;
        bool byHand;
    } cases[] = {{"Manual", "Never", true}, {"Timed", "Interval", false}};
    for (const Case &c : cases) {
        std::string old = std::string("echo old-") + c.event + " >> runs.txt";
        if (c.byHand)
            Ok({"event", "create", "T", c.event, "--type", c.schedule, "--execute", old});
        else
            Ok({"event", "create", "T", c.event, "--at", LocalText(time(nullptr) + 3), "--every", "1h", "--execute",
                old});
    }
    Start();
    for (const Case &c : cases)
        SetCommand(c.event, std::string("echo new-") + c.event + " >> runs.txt");
    Result run = Ok({"event", "run", "T", "Manual"});
    EXPECT_NE(std::string::npos, run.out.find("started ExecuteCmd of T\\Manual")) << run.out;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.event);
        EXPECT_TRUE(WaitFor([&] { return Ran(std::string("new-") + c.event) == 1; }, 15)) << Log();
        EXPECT_EQ(0u, Ran(std::string("old-") + c.event));
    }
    EXPECT_TRUE(NeverReloaded()) << Log();
}

// An event deleted behind the agent's back: a run asked for is refused with
// the reason, a firing that comes is recorded as not run, and the agent goes
// on (its status answers, the next refresh drops the event).
TEST_F(CommandRead, AnEventDeletedSinceTheLastReloadIsRecordedNotRun)
{
    Ok({"event", "create", "T", "Manual", "--type", "Never", "--execute", "echo Manual >> runs.txt"});
    Ok({"event", "create", "T", "Timed", "--at", LocalText(time(nullptr) + 2), "--every", "1h", "--execute",
        "echo Timed >> runs.txt"});
    Start();
    ImportQuietly("[-" + Key("Manual") + "]\r\n\r\n[-" + Key("Timed") + "]\r\n");
    Result run = Kosched({"event", "run", "T", "Manual"});
    EXPECT_NE(0, run.code);
    EXPECT_NE(std::string::npos, run.err.find("its event is gone from the store")) << run.err;
    // The firing's time comes: recorded, nothing run.
    EXPECT_TRUE(WaitLog("skipped T\\Timed", 1, 15)) << Log();
    json rows = History("Timed");
    ASSERT_FALSE(rows.empty()) << Log();
    EXPECT_EQ(0u, rows.back()["Result"].get<std::string>().rfind("skipped: its last fire time cannot be written", 0))
        << rows.dump();
    EXPECT_EQ(0u, Ran("Manual"));
    EXPECT_EQ(0u, Ran("Timed"));
    EXPECT_TRUE(NeverReloaded()) << Log();
    json status = json::parse(Ok({"host", "status", "--json"}).out);
    EXPECT_EQ(2, status["events"]) << status.dump();
    Ok({"refresh"});
    EXPECT_TRUE(WaitLog("refresh 1:")) << Log();
    status = json::parse(Ok({"host", "status", "--json"}).out);
    EXPECT_EQ(0, status["events"]) << status.dump();
}

// Commands far longer than a path or a page: an ExecuteCmd and an AbortCmd of
// about 100 KB each, read from the store when they start, run whole (the last
// word of each is what they write).
TEST_F(CommandRead, ACommandLongerThanAnyFixedBufferRunsWhole)
{
    std::string pad(100000, 'x');
    std::string execute = ": " + pad + "; echo long-execute >> runs.txt; sleep 30";
    std::string abort = ": " + pad + "; echo long-abort >> runs.txt";
    Ok({"event", "create", "T", "E", "--type", "Never", "--execute", execute, "--abort", abort});
    Start();
    Ok({"event", "run", "T", "E"});
    EXPECT_TRUE(WaitFor([&] { return Ran("long-execute") == 1; }, 15)) << Log();
    Result aborted = Ok({"event", "abort", "T", "E"});
    EXPECT_NE(std::string::npos, aborted.out.find("AbortCmd started")) << aborted.out;
    EXPECT_TRUE(WaitFor([&] { return Ran("long-abort") == 1; }, 15)) << Log();
}

} // namespace
