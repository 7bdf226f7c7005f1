// host_disable_test.cpp - event disable|enable through the real agent: a
// disabled event is listed and marked so, is never fired by its schedule and
// still runs by hand; enabled again it fires by its schedule, without
// catching up what its schedule missed meanwhile; and the agent's settings
// of an event deleted and made anew, by kosched or by another program through
// the store, are not those of the new one.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <string>
#include <vector>

#include "support/host_agent.h"

namespace {

using namespace kstest::agent;
using Host = kstest::agent::HostTest;

class Disable : public Host {
protected:
    json Shown(const std::string &event) { return json::parse(Ok({"event", "show", "T", event, "--json"}).out); }
    json Listed(const std::string &event)
    {
        for (const json &e : json::parse(Ok({"event", "list", "T", "--json"}).out))
            if (e["Event"] == event)
                return e;
        return json();
    }
    // Waits until the agent has loaded what the last write refreshed and
    // gone through a turn of its loop.
    void Settle(size_t refreshes)
    {
        ASSERT_TRUE(WaitLog("refresh ", refreshes)) << Log();
        Ok({"host", "status"});
    }
};

TEST_F(Disable, ADisabledEventIsListedButNotFiredRunsByHandAndFiresOnceEnabled)
{
    // Due at once: "every hour, first firing now".
    Ok({"event", "create", "T", "E", "--every", "1h", "--execute", "echo ran"});
    Result r = Ok({"event", "disable", "T", "E"});
    EXPECT_NE(std::string::npos, r.out.find("disabled event \"E\" of \"T\"")) << r.out;
    EXPECT_NE(std::string::npos, Ok({"event", "disable", "T", "E"}).out.find("disabled already"));
    Start();
    ASSERT_TRUE(WaitLog("loaded:"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(0u, Runs("E")) << Log();

    // Marked so: the table, the JSON of the listing and of show, and show.
    Result list = Ok({"event", "list", "T"});
    EXPECT_NE(std::string::npos, list.out.find("disabled")) << list.out;
    json listed = Listed("E");
    EXPECT_EQ(true, listed["Disabled"]) << listed.dump();
    EXPECT_TRUE(listed["NextFireTimeInForce"].is_null()) << "its schedule does not fire it";
    EXPECT_EQ(true, Shown("E")["Disabled"]);
    EXPECT_NE(std::string::npos, Ok({"event", "show", "T", "E"}).out.find("Disabled:        yes"));

    // By hand it runs.
    Ok({"event", "run", "T", "E"});
    ASSERT_TRUE(WaitFor([&] { return Runs("E", "manual") == 1; })) << Log();
    EXPECT_EQ(1u, Runs("E"));

    // Enabled, it fires by its schedule (its first firing is now).
    r = Ok({"event", "enable", "T", "E"});
    EXPECT_NE(std::string::npos, r.out.find("enabled event")) << r.out;
    ASSERT_TRUE(WaitFor([&] { return Runs("E", "schedule") == 1; })) << Log();
    EXPECT_NE(std::string::npos, Log().find("T\\E is enabled again")) << Log();
    EXPECT_EQ(false, Listed("E")["Disabled"]);
}

// Startup and ShutDown fire by no schedule either while disabled; the same
// events enabled fire at the agent's start and stop.
TEST_F(Disable, DisabledStartupAndShutDownEventsFireNeitherAtStartNorAtStop)
{
    struct Case {
        const char *event, *type;
        bool disabled;
    } cases[] = {
        {"Up", "Startup", true}, {"Down", "ShutDown", true}, {"UpOn", "Startup", false}, {"DownOn", "ShutDown", false}};
    for (const Case &c : cases) {
        Ok({"event", "create", "T", c.event, "--type", c.type, "--execute",
            "echo " + std::string(c.event) + " >> ran.txt"});
        if (c.disabled)
            Ok({"event", "disable", "T", c.event});
    }
    Start();
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir_ + "/ran.txt").find("UpOn") != std::string::npos; })) << Log();
    EXPECT_EQ(0, Stop());
    std::string ran = ReadFile(dir_ + "/ran.txt");
    EXPECT_EQ("UpOn\nDownOn\n", ran) << Log();
}

// An event whose schedule missed periods while it was disabled: enabled
// again, it waits for its next time, while the same schedule of an event
// never disabled catches up at once (TriggerIfMissed).
TEST_F(Disable, WhatTheScheduleMissedWhileDisabledIsNotCaughtUp)
{
    time_t now = time(nullptr);
    for (const char *event : {"Held", "Caught"}) {
        Ok({"event", "create", "T", event, "--every", "1h", "--options", "TriggerIfMissed", "--execute", "true"});
        SetLastFire(event, now - 3 * 3600, ScheduleValues("Interval", "Hours", 1, true, 0));
    }
    Ok({"event", "disable", "T", "Held"});
    Start();
    ASSERT_TRUE(WaitFor([&] { return Runs("Caught", "missed") == 1; })) << Log();
    Ok({"event", "enable", "T", "Held"});
    Settle(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(0u, Runs("Held")) << Log();
    json held = Listed("Held");
    ASSERT_TRUE(held["SecondsLeftInForce"].is_number()) << held.dump();
    EXPECT_GT(held["SecondsLeftInForce"].get<long>(), 0) << "its next time is ahead: " << held.dump();
}

// Deleted and made anew with kosched: the new event has none of the old one's
// settings.
TEST_F(Disable, AnEventMadeAnewWithKoschedHasNoneOfTheDeletedOnesSettings)
{
    Ok({"event", "create", "T", "E", "--type", "Never", "--execute", "true", "--timeout", "5min"});
    Ok({"event", "disable", "T", "E"});
    Ok({"event", "delete", "T", "E"});
    Ok({"event", "create", "T", "E", "--type", "Never", "--execute", "true"});
    json shown = Shown("E");
    EXPECT_EQ(false, shown["Disabled"]) << shown.dump();
    EXPECT_TRUE(shown["Timeout"].is_null()) << shown.dump();
    // An application deleted takes its events' settings with it.
    Ok({"event", "disable", "T", "E"});
    Ok({"app", "delete", "T"});
    Ok({"app", "create", "T"});
    Ok({"event", "create", "T", "E", "--type", "Never"});
    EXPECT_EQ(false, Shown("E")["Disabled"]);
}

// Deleted and made anew by another program (a .reg import, through the
// store): neither the listing nor the agent takes the old settings for the
// new event's, which therefore fires by its schedule.
TEST_F(Disable, AnEventMadeAnewThroughTheStoreHasNoneOfTheDeletedOnesSettings)
{
    Ok({"event", "create", "T", "E", "--every", "1h", "--execute", "echo ran"});
    // The event as an installer would write it again, before any agent made
    // its "CurrentSchedule".
    std::string body = Ok({"export", "--app", "T", "--event", "E"}).out;
    ASSERT_EQ(0u, body.rfind("REGEDIT4", 0)) << body;
    std::string again = "REGEDIT4\r\n\r\n[-" + Key("E") + "]\r\n" + body.substr(body.find('\n') + 1);
    Ok({"event", "disable", "T", "E"});
    Start();
    ASSERT_TRUE(WaitLog("loaded:"));
    Ok({"event", "set", "T", "E", "--timeout", "1h"});
    Settle(1);
    EXPECT_EQ(0u, Runs("E")) << "disabled";
    WriteFile(dir_ + "/again.reg", again);
    Ok({"import", dir_ + "/again.reg"});
    json shown = Shown("E");
    EXPECT_EQ(false, shown["Disabled"]) << "the old event's mark: " << shown.dump();
    EXPECT_TRUE(shown["Timeout"].is_null()) << shown.dump();
    ASSERT_TRUE(WaitFor([&] { return Runs("E", "schedule") == 1; })) << Log();
    // And the agent forgot them: a limit set now is the new event's own.
    Ok({"event", "set", "T", "E", "--timeout", "2h"});
    EXPECT_EQ(7200, Shown("E")["Timeout"]);
    EXPECT_EQ(false, Shown("E")["Disabled"]);
}

TEST_F(Disable, AnEventThatDoesNotExistIsNamed)
{
    Result r = Kosched({"event", "disable", "T", "Nope"});
    EXPECT_NE(0, r.code);
    EXPECT_NE(std::string::npos, r.err.find("event \"Nope\" of \"T\" does not exist")) << r.err;
    r = Kosched({"event", "enable", "Nope", "E"});
    EXPECT_NE(0, r.code);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/registry.settings.db")) << "nothing was written";
}

} // namespace
