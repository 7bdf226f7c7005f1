// plan_agrees_test.cpp - what the listings say an event does is what the host
// agent does: for every schedule type and option, starts that passed, the
// missed rule, a schedule without a valid period and local times the clocks
// repeat or skip, the next fire time of `kosched event list --json` and
// `kosched event next --json` is the time the real `kosched host` plans
// (`host status --json`) and fires at (with its test clock).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/host_agent.h"
#include "support/zone.h"

namespace {

using namespace kstest::agent;
using json = nlohmann::json;
using PlanAgrees = kstest::agent::HostTest;

// What the listing and the agent are to say of an event.
enum class Kind {
    Now,     // due at once: the listing says now, the agent fires it at once
    At,      // a time: the listing's and the agent's are the same
    None,    // no time: the listing shows none, the agent plans none
    ByAgent, // not a time of the clock: the listing shows none, the agent fires on its own event
};

struct Case {
    const char *name;
    std::vector<std::string> create; // `event create` options; "+N"/"-N": a local time N seconds from now
    Kind kind;
    const char *trigger = ""; // Now and ByAgent: the trigger of the firing
    bool moving = false;      // At: a time counted from the moment it is asked (a few seconds apart)
    // A "CurrentSchedule" as an agent before left it: schedule values and a
    // last fire time lastAgo seconds ago (-1: none written).
    long lastAgo = -1;
    const char *type = "", *units = "";
    int value = 0;
    bool triggerIfMissed = false;
    long startAgo = 0; // the start of the written schedule, seconds ago (0: none)
};

// A local time "YYYY-MM-DD HH:MM:SS" (or with a 'T') as seconds on the local
// calendar, to compare two times that are counted from now.
long long WallSeconds(const std::string &text)
{
    struct tm t = {};
    if (sscanf(text.c_str(), "%d-%d-%d%*c%d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
               &t.tm_sec) != 6)
        return -1;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return (long long)timegm(&t);
}

// The listing's time in force as the agent writes its times: local, with a space.
std::string AsAgentWrites(const json &iso)
{
    if (!iso.is_string())
        return "";
    std::string t = iso.get<std::string>().substr(0, 19);
    t[10] = ' ';
    return t;
}

class PlanTable : public PlanAgrees {
protected:
    // The element of `event list --json` for the event.
    json Listed(const std::string &event)
    {
        for (const json &e : json::parse(Ok({"event", "list", "T", "--json"}).out))
            if (e["Event"] == event)
                return e;
        ADD_FAILURE() << event << " is not listed";
        return json();
    }
    json Status() { return json::parse(Ok({"host", "status", "--json"}).out); }

    // Registers the case's event, reads what the listing says, runs the
    // agent, and checks that it plans and fires just that.
    void Check(const Case &c)
    {
        SCOPED_TRACE(c.name);
        time_t now = time(nullptr);
        std::vector<std::string> args = {
            "event", "create", "T", c.name, "--execute", "echo $KOSCHED_TRIGGER >> " + std::string(c.name) + ".txt"};
        for (const std::string &a : c.create)
            args.push_back(
                (a[0] == '+' || a[0] == '-') && isdigit((unsigned char)a[1]) ? LocalText(now + atol(a.c_str())) : a);
        Ok(args);
        if (c.lastAgo >= 0)
            SetLastFire(c.name, now - c.lastAgo,
                        ScheduleValues(c.type, c.units, c.value, c.triggerIfMissed, c.startAgo ? now - c.startAgo : 0));
        json listed = Listed(c.name);
        json next = json::parse(Ok({"event", "next", "T", c.name, "--json"}).out);
        const json &times = next["NextFireTimes"];
        // The two listings agree with each other.
        if (listed["NextFireTimeInForce"].is_null()) {
            EXPECT_TRUE(times.empty()) << next.dump();
        } else {
            ASSERT_FALSE(times.empty()) << next.dump();
            // Now, and a time counted from now, is read by each process at its own moment.
            if (c.moving || c.kind == Kind::Now)
                EXPECT_NEAR(WallSeconds(times[0]["Time"]), WallSeconds(listed["NextFireTimeInForce"]), 3);
            else
                EXPECT_EQ(listed["NextFireTimeInForce"], times[0]["Time"]);
        }
        switch (c.kind) {
        case Kind::Now:
            EXPECT_EQ(0, listed["SecondsLeftInForce"]) << listed.dump();
            break;
        case Kind::At:
            EXPECT_GT(listed["SecondsLeftInForce"].get<long long>(), 0) << listed.dump();
            break;
        case Kind::None:
        case Kind::ByAgent:
            EXPECT_TRUE(listed["NextFireTimeInForce"].is_null()) << listed.dump();
            break;
        }

        Start();
        if (c.kind == Kind::Now || c.kind == Kind::ByAgent) {
            EXPECT_TRUE(WaitLog("finished execute of T\\" + std::string(c.name), 1, 10)) << Log();
            EXPECT_EQ(std::string(c.trigger) + "\n", ReadFile(dir_ + "/" + c.name + ".txt")) << Log();
        } else {
            json due = Status()["nextDue"];
            if (c.kind == Kind::None) {
                EXPECT_TRUE(due.is_null()) << due.dump();
            } else {
                ASSERT_TRUE(due.is_object()) << due.dump() << Log();
                EXPECT_EQ("T\\" + std::string(c.name), due["event"]);
                std::string agent = due.value("at", "");
                if (c.moving)
                    EXPECT_NEAR(WallSeconds(agent), WallSeconds(listed["NextFireTimeInForce"]), 3) << agent;
                else
                    EXPECT_EQ(AsAgentWrites(listed["NextFireTimeInForce"]), agent);
            }
            EXPECT_EQ("", ReadFile(dir_ + "/" + c.name + ".txt")) << Log();
        }
        EXPECT_EQ(0, Stop());
        Ok({"event", "delete", "T", c.name});
    }
};

TEST_F(PlanTable, TheListingsNextFireTimeIsTheTimeTheAgentPlans)
{
    const long hour = 3600, day = 86400;
    const Case cases[] = {
        {"IntervalNeverFired", {"--every", "1h"}, Kind::Now, "schedule"},
        {"IntervalFired", {"--every", "1h"}, Kind::At, "", false, 600, "Interval", "Hours", 1},
        // Two periods missed: skipped without an option, caught up at once with one.
        {"IntervalMissed", {"--every", "1h"}, Kind::At, "", false, 150 * 60, "Interval", "Hours", 1},
        {"IntervalMissedCaughtUp",
         {"--every", "1h", "--options", "TriggerIfMissed"},
         Kind::Now,
         "missed",
         false,
         150 * 60,
         "Interval",
         "Hours",
         1,
         true},
        {"IntervalPostInstall", {"--every", "1h", "--options", "PostInstall"}, Kind::Now, "postinstall"},
        // Without a valid period the agent does not run an Interval.
        {"IntervalNoPeriod", {"--units", "Hours", "--value", "0"}, Kind::None},
        {"PresetAhead", {"--at", "+3600", "--every", "1d"}, Kind::At},
        // A start that passed before the event ever fired: a period from now,
        // with or without the missed rule's options (nothing was missed).
        {"PresetPassedNeverFired", {"--at", "-3600", "--every", "1d"}, Kind::At, "", true},
        {"PresetPassedTriggerIfMissed",
         {"--at", "-3600", "--every", "1d", "--options", "TriggerIfMissed"},
         Kind::At,
         "",
         true},
        {"PresetPassedIdleTimeOnly",
         {"--at", "-3600", "--every", "1d", "--options", "IdleTimeOnly"},
         Kind::At,
         "",
         true},
        // A start that passed after the last firing: at once.
        {"PresetPassedAfterLastFiring",
         {"--at", "-3600", "--every", "1d"},
         Kind::Now,
         "missed",
         false,
         2 * day,
         "PresetTime",
         "Days",
         1,
         false,
         hour},
        // A start without a period that has fired: never again.
        {"PresetOnceFired", {"--at", "-3600"}, Kind::None, "", false, hour, "PresetTime", "Days", 0, false, hour},
        {"Startup", {"--type", "Startup"}, Kind::ByAgent, "startup"},
        {"Never", {"--type", "Never"}, Kind::None},
        {"ShutDown", {"--type", "ShutDown"}, Kind::None},
    };
    for (const Case &c : cases)
        Check(c);
}

using kstest::Utc;
using kstest::ZoneForTest;

TEST_F(PlanAgrees, ALocalTimeTheClocksRepeatOrSkipIsListedAndFiredByOneRule)
{
    if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin"))
        GTEST_SKIP() << "no Europe/Berlin in /usr/share/zoneinfo";
    ZoneForTest zone("Europe/Berlin");
    const struct {
        const char *name;
        int hour;            // the start's local hour on the day (minute 30)
        int y, mo, d;        // the day
        time_t instant;      // when the start comes
        const char *listed;  // the listing's time
        const char *planned; // the agent's (its local time, as it records it)
    } cases[] = {
        // 2027-10-31 02:30 comes twice: the first, at 00:30 UTC (CEST).
        {"Fold", 2, 2027, 10, 31, Utc(2027, 10, 31, 0, 30), "2027-10-31T02:30:00+02:00", "2027-10-31 02:30:00"},
        // 2027-03-28 02:30 never comes: when the clocks go forward over it, 03:00 CEST.
        {"Gap", 2, 2027, 3, 28, Utc(2027, 3, 28, 1, 0), "2027-03-28T03:00:00+02:00", "2027-03-28 02:30:00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The listing's and the agent's clock: a few seconds before the start.
        setenv("KOSCHED_HOST_TEST_CLOCK_OFFSET", std::to_string(c.instant - 5 - time(nullptr)).c_str(), 1);
        // The command line refuses a start in the gap: the schedule is stored
        // so, as another program may have written it.
        Ok({"event", "create", "T", c.name, "--at", "2027-01-01T00:30", "--every", "1d", "--execute",
            "echo $KOSCHED_TRIGGER >> " + std::string(c.name) + ".txt"});
        std::string values = ScheduleValues("PresetTime", "Days", 1, false, 0);
        char date[256];
        snprintf(date, sizeof date,
                 "\"SSA_Year\"=dword:%08x\r\n\"SSA_Month\"=dword:%08x\r\n\"SSA_Day\"=dword:%08x\r\n"
                 "\"SSA_Hour\"=dword:%08x\r\n\"SSA_Minute\"=dword:%08x\r\n\"SSA_Second\"=dword:00000000\r\n",
                 c.y, c.mo, c.d, c.hour, 30);
        values = values.substr(0, values.find("\"SSA_Year\"")) + date;
        WriteFile(dir_ + "/start.reg", "REGEDIT4\r\n\r\n[" + Key(c.name) + "\\CurrentSchedule]\r\n" + values + "\r\n");
        Ok({"import", "--no-refresh", dir_ + "/start.reg"});

        json listed;
        for (const json &e : json::parse(Ok({"event", "list", "T", "--json"}).out))
            if (e["Event"] == c.name)
                listed = e;
        EXPECT_EQ(c.listed, listed["NextFireTimeInForce"]) << listed.dump();
        json next = json::parse(Ok({"event", "next", "T", c.name, "--json"}).out);
        ASSERT_FALSE(next["NextFireTimes"].empty()) << next.dump();
        EXPECT_EQ(c.listed, next["NextFireTimes"][0]["Time"]);
        std::string shown = Ok({"event", "show", "T", c.name}).out;
        std::string listedText = c.listed;
        EXPECT_NE(std::string::npos, shown.find("NextFireTime:    Sun " + listedText.substr(0, 10) + " " +
                                                listedText.substr(11, 8) + " CEST"))
            << shown;

        Start();
        json due = json::parse(Ok({"host", "status", "--json"}).out)["nextDue"];
        ASSERT_TRUE(due.is_object()) << due.dump();
        EXPECT_EQ(c.planned, due.value("at", ""));
        // It fires when the listing said: at the instant, not an hour off.
        EXPECT_TRUE(WaitLog("finished execute of T\\" + std::string(c.name), 1, 20)) << Log();
        EXPECT_EQ("schedule\n", ReadFile(dir_ + "/" + c.name + ".txt"));
        // The firing is recorded for its start, shown as the listing showed it.
        EXPECT_EQ(listedText.substr(0, 19), LastFire(c.name));
        EXPECT_EQ(0, Stop());
        Ok({"event", "delete", "T", c.name});
        unsetenv("KOSCHED_HOST_TEST_CLOCK_OFFSET");
    }
}

} // namespace

namespace {

using kstest::agent::Count;

TEST_F(PlanAgrees, WhileTheAgentRunsTheListingShowsItsOwnPlanAndSaysSo)
{
    Ok({"event", "create", "T", "Hourly", "--every", "1h", "--execute", "true"});
    Ok({"event", "create", "T", "Worked", "--type", "AsYouWork", "--every", "2h", "--execute", "true"});
    // Its start lies after Hourly's next firing, so that Hourly is the agent's next due.
    Ok({"event", "create", "T", "Changed", "--at", LocalText(time(nullptr) + 5400), "--every", "1d", "--execute",
        "true"});
    // Without an agent: the rule's times, none for a type of the agent's own events.
    json before = json::parse(Ok({"event", "list", "T", "--json"}).out);
    for (const json &e : before)
        EXPECT_FALSE(e.contains("PlannedBy")) << e.dump();
    EXPECT_EQ(std::string::npos, Ok({"event", "list"}).out.find("host agent"));

    Start();
    ASSERT_TRUE(WaitLog("finished execute of T\\Hourly")) << Log();
    // A schedule changed behind the agent's back (no refresh): the agent's
    // plan is of the old one, so the listing gives the rule's time.
    time_t now = time(nullptr);
    SetLastFire("Changed", now - 60, ScheduleValues("PresetTime", "Days", 1, false, now + 7200));
    json status = json::parse(Ok({"host", "status", "--json"}).out);
    std::map<std::string, json> listed;
    for (const json &e : json::parse(Ok({"event", "list", "T", "--json"}).out))
        listed[e["Event"].get<std::string>()] = e;
    EXPECT_EQ("HostAgent", listed["Hourly"].value("PlannedBy", "")) << listed["Hourly"].dump();
    // AsYouWork has a time only in the agent's plan: two hours of work from now.
    EXPECT_EQ("HostAgent", listed["Worked"].value("PlannedBy", "")) << listed["Worked"].dump();
    ASSERT_TRUE(listed["Worked"]["NextFireTimeInForce"].is_string()) << listed["Worked"].dump();
    EXPECT_NEAR(WallSeconds(listed["Worked"]["NextFireTimeInForce"]), WallSeconds(LocalText(now + 7200)), 5);
    EXPECT_FALSE(listed["Changed"].contains("PlannedBy")) << listed["Changed"].dump();
    EXPECT_EQ(LocalText(now + 7200), listed["Changed"]["NextFireTimeInForce"].get<std::string>().substr(0, 19));
    // The earliest of the plan is the agent's next due.
    EXPECT_EQ("T\\Hourly", status["nextDue"].value("event", ""));
    EXPECT_EQ(AsAgentWrites(listed["Hourly"]["NextFireTimeInForce"]), status["nextDue"].value("at", ""))
        << listed["Hourly"].dump() << "\n"
        << status.dump() << "\n"
        << Log();
    std::string text = Ok({"event", "list"}).out;
    EXPECT_EQ(1u, Count(text, "next fire times as the running host agent (pid " +
                                  std::to_string(status.value("pid", 0)) + ") plans them\n"))
        << text;
    EXPECT_EQ(std::string::npos, Ok({"event", "list", "--no-legend"}).out.find("host agent"));
    EXPECT_EQ(0, Stop());
}

} // namespace
