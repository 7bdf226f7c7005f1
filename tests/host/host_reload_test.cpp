// host_reload_test.cpp - what the host agent's load of the tree makes of each
// event's "CurrentSchedule": an empty key stays the schedule in force (never
// fired, never made again), a missing one is made from the default schedule,
// and a first load that makes many logs the first few and one line for the
// rest. Each runs the real `kosched host` and `kosched` over a store of the
// test's own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "support/host_agent.h"

namespace {

using namespace kstest::agent;
class Reload : public kstest::agent::HostTest {
protected:
    // The type of the event's current schedule as `kosched event show` reads
    // it ("" when the key holds none).
    std::string CurrentType(const std::string &event)
    {
        json j = json::parse(Ok({"event", "show", "T", event, "--json"}).out);
        const json &type = j["CurrentSchedule"]["ScheduleType"];
        return type.is_string() ? type.get<std::string>() : "";
    }
};

TEST_F(Reload, AnEmptyCurrentScheduleStaysInForceAndAMissingOneIsMadeFromTheDefault)
{
    // Both would fire at once by their default schedule (an Interval that
    // never fired is due).
    Ok({"event", "create", "T", "Empty", "--every", "1h", "--execute", "true"});
    Ok({"event", "create", "T", "Plain", "--every", "1h", "--execute", "true"});
    // Empty has a "CurrentSchedule" key with nothing in it: a record that reads
    // as no schedule at all.
    WriteFile(dir_ + "/empty.reg", "REGEDIT4\r\n\r\n[" + Key("Empty") + "\\CurrentSchedule]\r\n\r\n");
    Ok({"import", "--no-refresh", dir_ + "/empty.reg"});
    for (int pass = 0; pass < 2; ++pass) {
        // The first start loads it; the second, over a store whose Plain has
        // its key now, loads it again.
        Start({"--no-tray"});
        ASSERT_TRUE(WaitLog("finished execute of T\\Plain", pass == 0 ? 1 : 0)) << Log();
        Ok({"refresh"});
        ASSERT_TRUE(WaitLog("refresh 1:")) << Log();
        EXPECT_EQ(pass == 0 ? 1u : 0u, Count(Log(), "created \"CurrentSchedule\" of T\\Plain")) << Log();
        EXPECT_EQ(0u, Count(Log(), "created \"CurrentSchedule\" of T\\Empty")) << Log();
        EXPECT_EQ(0u, Count(Log(), "of T\\Empty")) << Log();
        EXPECT_EQ(0, Stop());
        EXPECT_EQ(0u, Runs("Empty")) << History("Empty").dump();
        EXPECT_EQ(1u, Runs("Plain")) << History("Plain").dump();
        EXPECT_EQ("", CurrentType("Empty"));
        EXPECT_EQ("Interval", CurrentType("Plain"));
    }
}

TEST_F(Reload, AnEventWithAnEmptyCurrentScheduleKeepsTheAgentsSettingsOfIt)
{
    Ok({"event", "create", "T", "Empty", "--every", "1h", "--execute", "true"});
    WriteFile(dir_ + "/empty.reg", "REGEDIT4\r\n\r\n[" + Key("Empty") + "\\CurrentSchedule]\r\n\r\n");
    Ok({"import", "--no-refresh", dir_ + "/empty.reg"});
    // Written while the key is there: the settings are this event's own, not
    // those of an event of its name deleted since.
    Ok({"event", "disable", "T", "Empty"});
    Start({"--no-tray"});
    Ok({"refresh"});
    ASSERT_TRUE(WaitLog("refresh 1:")) << Log();
    EXPECT_EQ(0, Stop());
    json j = json::parse(Ok({"event", "show", "T", "Empty", "--json"}).out);
    EXPECT_EQ(true, j["Disabled"]) << j.dump();
}

TEST_F(Reload, AFirstLoadThatMakesManyCurrentSchedulesLogsTheFirstTwentyAndOneLineForTheRest)
{
    const int kEvents = 26;
    for (int i = 0; i < kEvents; ++i)
        Ok({"event", "create", "T", "E" + std::to_string(100 + i), "--type", "Never"});
    Start({"--no-tray"});
    std::string log = Log();
    EXPECT_EQ(20u, Count(log, "created \"CurrentSchedule\" of T\\E")) << log;
    EXPECT_EQ(1u, Count(log, "created \"CurrentSchedule\" of 6 more events from their default schedule")) << log;
    EXPECT_EQ(1u, Count(log, "created \"CurrentSchedule\" of T\\E100 ")) << log;
    EXPECT_EQ(0u, Count(log, "created \"CurrentSchedule\" of T\\E125 ")) << log;
    // Every one was made, the last six too.
    for (int i = 0; i < kEvents; ++i)
        EXPECT_EQ("Never", CurrentType("E" + std::to_string(100 + i))) << i;
    // Made once: the next load makes none.
    Ok({"refresh"});
    ASSERT_TRUE(WaitLog("refresh 1:")) << Log();
    EXPECT_EQ(20u, Count(Log(), "created \"CurrentSchedule\" of T\\E")) << Log();
    EXPECT_EQ(0, Stop());
}

} // namespace
