// cli_event_test.cpp - events and their schedules through the real kosched:
// every field of an event and its listing as timers, the current schedule
// that is the host's, local times around daylight-saving changes, durations,
// start times with a zone, what the confirmations say a schedule will do, and
// the coming fire times of `event next` and `schedule next`.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_fixture.h"

using json = nlohmann::json;
using namespace kstest::cli;

namespace {

// One event, Full, is carried through the whole test: created, changed, given each schedule of the
// table in turn, listed and deleted. The listing at the end relies on the schedule the last table
// row leaves behind, so rows and steps can't be reordered freely.
TEST_F(Cli, EventsCarryEveryFieldAndListLikeTimers)
{
    Ok({"app", "create", "Demo"});
    // Some values are given in one form and read back in another: "security" comes back as
    // "Security", "all" as the single flags it stands for, and the options as an array in the
    // order given.
    Ok({"event",          "create",     "Demo",          "Full",
        "--display-name", "Full event", "--description", "all fields",
        "--icon",         "e.ico",      "--execute",     "x",
        "--start",        "s",          "--close",       "c",
        "--abort",        "a",          "--update",      "u",
        "--properties",   "p",          "--progress",    "g",
        "--event-type",   "security",   "--allow",       "all",
        "--every",        "90min",      "--options",     "TriggerIfMissed,PostInstall"});
    // The event is read back by a second run of the tool, so the checks below see what was stored
    // and not what the create command held in memory. Output that is not valid JSON makes the
    // parser throw, which fails the test.
    json e = json::parse(Ok({"event", "show", "Demo", "Full", "--json"}).out);
    EXPECT_EQ("Full event", e["DisplayName"]);
    EXPECT_EQ("all fields", e["Description"]);
    EXPECT_EQ("e.ico", e["EventIcon"]);
    EXPECT_EQ("x", e["ExecuteCmd"]);
    EXPECT_EQ("s", e["StartCmd"]);
    EXPECT_EQ("c", e["CloseCmd"]);
    EXPECT_EQ("a", e["AbortCmd"]);
    EXPECT_EQ("u", e["UpdateCmd"]);
    EXPECT_EQ("p", e["PropertiesCmd"]);
    EXPECT_EQ("g", e["ProgressCmd"]);
    EXPECT_EQ("Security", e["EventType"]);
    EXPECT_EQ(7u, e["AllowFlags"].size());
    EXPECT_EQ("Interval", e["DefaultSchedule"]["ScheduleType"]);
    EXPECT_EQ("Minutes", e["DefaultSchedule"]["ScheduleUnits"]);
    // 90 minutes is 5400 seconds, which is no whole number of hours (5400 / 3600 = 1.5), so the
    // period stays in minutes.
    EXPECT_EQ(90, e["DefaultSchedule"]["ScheduleValue"]);
    EXPECT_EQ(json::array({"TriggerIfMissed", "PostInstall"}), e["DefaultSchedule"]["Options"]);
    EXPECT_EQ("every 90 minutes", e["DefaultSchedule"]["Text"]);
    EXPECT_TRUE(e["LastFireTime"].is_null());
    // Never fired: due now.
    EXPECT_FALSE(e["NextFireTime"].is_null());
    // An exact comparison works here because an event that is due now has 0 seconds left, however
    // long ago it was created.
    EXPECT_EQ(0, e["SecondsLeft"]);

    // Set: the given fields change, the others stay; a schedule replaces the
    // schedule but keeps its options.
    Ok({"event", "set", "Demo", "Full", "--description", "", "--at", "2031-01-02T03:04:05"});
    // The empty --description clears the field, which then reads as null and not as an empty
    // string, while the display name, not given, is still there.
    e = json::parse(Ok({"event", "show", "Demo", "Full", "--json"}).out);
    EXPECT_TRUE(e["Description"].is_null());
    EXPECT_EQ("Full event", e["DisplayName"]);
    EXPECT_EQ("PresetTime", e["DefaultSchedule"]["ScheduleType"]);
    // The test sets no TZ of its own, so the +00:00 here, and the UTC in the table further down,
    // need the process to run with a zone that is at UTC.
    EXPECT_EQ("2031-01-02T03:04:05+00:00", e["DefaultSchedule"]["StartTime"]);
    EXPECT_EQ("at 2031-01-02 03:04:05", e["DefaultSchedule"]["Text"]);
    EXPECT_EQ(json::array({"TriggerIfMissed", "PostInstall"}), e["DefaultSchedule"]["Options"]);
    EXPECT_EQ("2031-01-02T03:04:05+00:00", e["NextFireTime"]);
    // The time left shrinks with the clock, so just its sign is checked; that holds as long as the
    // start lies ahead.
    EXPECT_GT(e["SecondsLeft"].get<long long>(), 0);

    // Each row is applied to the event as the row before left it. The first therefore also shows
    // that --every without --at drops the start of 2031: the text is "every 2 hours" with no "at"
    // before it. The last row has to stay last, since it leaves Full with a period of 0 hours,
    // which the order of the listing depends on.
    const struct {
        std::vector<std::string> schedule;
        const char *words;
    } schedules[] = {
        {{"--every", "2h"}, "every 2 hours"},
        {{"--every", "1d"}, "every day"},
        {{"--every", "1 week"}, "every week"},
        {{"--every", "30s"}, "every 30 seconds"},
        {{"--at", "2026-12-24T09:00", "--every", "1d"}, "at 2026-12-24 09:00, then every day"},
        {{"--type", "Startup"}, "at startup"},
        {{"--type", "ShutDown"}, "at shutdown"},
        {{"--type", "AsYouWork"}, "as you work"},
        {{"--type", "Never"}, "never"},
        {{"--type", "UpTime", "--every", "3h"}, "every 3 hours of up time"},
        {{"--type", "none"}, "none"},
        {{"--units", "Hours", "--value", "0"}, "interval, no period (0 Hours)"},
    };
    for (const auto &s : schedules) {
        // The argument list is built afresh for each row, so that the options of one schedule
        // don't pile up on those of the next.
        std::vector<std::string> args = {"event", "set", "Demo", "Full"};
        args.insert(args.end(), s.schedule.begin(), s.schedule.end());
        Ok(args);
        e = json::parse(Ok({"event", "show", "Demo", "Full", "--json"}).out);
        EXPECT_EQ(s.words, e["DefaultSchedule"]["Text"]) << ::testing::PrintToString(s.schedule);
    }

    // From here on the checks count on two more events in Demo beside Full: Backup, which repeats
    // every 2 hours, and Greeting, which starts at 2030-12-24 09:00.
    Sample(false);
    std::string table = Ok({"event", "list"}).out;
    for (const char *column : {"APPLICATION", "EVENT", "TYPE", "SCHEDULE", "NEXT", "LEFT", "LAST"})
        EXPECT_NE(std::string::npos, table.find(column)) << table;
    EXPECT_NE(std::string::npos, table.find("every 2 hours")) << table;
    EXPECT_NE(std::string::npos, table.find("at 2030-12-24 09:00, then every day")) << table;
    EXPECT_NE(std::string::npos, table.find("Tue 2030-12-24 09:00:00 UTC")) << table;
    // The closing line of the table counts the events: Full, Backup and Greeting.
    EXPECT_NE(std::string::npos, table.find("3 events")) << table;
    json list = json::parse(Ok({"event", "list", "Demo", "--json"}).out);
    // An assertion that ends the test, because the lines below index the array up to 2.
    ASSERT_EQ(3u, list.size());
    // The list is ordered by the next fire time, not by name or by age: Backup is due at once,
    // Greeting in 2030, and Full, created first, has no time in force and goes to the end.
    EXPECT_EQ("Backup", list[0]["Event"]);
    EXPECT_EQ(json::array({"Interval"}), list[0]["AllowFlags"]); // create's default: the schedule's type
    EXPECT_EQ("Greeting", list[1]["Event"]);
    EXPECT_EQ("2030-12-24T09:00:00+00:00", list[1]["NextFireTime"]);
    // An Interval without a period is not run by the host agent: no next
    // fire time in force, so it is listed last.
    EXPECT_EQ("Full", list[2]["Event"]);
    EXPECT_TRUE(list[2]["NextFireTimeInForce"].is_null()) << list[2].dump();

    Ok({"event", "delete", "Demo", "Full"});
    // Listed without an application this time, so the count covers the whole store: deleting Full
    // took away one event and left the other two.
    EXPECT_EQ(2u, json::parse(Ok({"event", "list", "--json"}).out).size());
}

// The current schedule is the host's: the tool writes it only once the host
// created it, and reads the host's last fire time from it.
TEST_F(Cli, TheCurrentScheduleIsWrittenOnlyOnceTheHostCreatedIt)
{
    Ok({"app", "create", "Demo"});
    Ok({"event", "create", "Demo", "E", "--every", "1d"});
    // At this point the event has its default schedule alone. No key for a current one exists yet,
    // which is the state the tool has to refuse.
    Result r = Kosched({"event", "set", "Demo", "E", "--current-every", "2h"});
    // Exit code 1 stands for a well-formed command that the state of the store rules out;
    // arguments that are wrong in themselves end with 2 in the tests below.
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("is the host's")) << r.err;

    // What a host writes: the key and the last fire time.
    std::string key = Root() + "\\Demo\\Events\\E\\CurrentSchedule";
    // A registry file written by hand takes the host's part. Its numbers are hexadecimal: 7e8 is
    // 2024, and with month 3, day 4 and hour 5 the last fire time is 2024-03-04 05:00. Minute and
    // second are left out and read as 0. The key line has to come before its values, with single
    // backslashes in the path.
    WriteFile(dir_ + "/host.reg", "REGEDIT4\r\n\r\n[" + key +
                                      "]\r\n\"LFT_Year\"=dword:000007e8\r\n\"LFT_Month\"=dword:00000003\r\n"
                                      "\"LFT_Day\"=dword:00000004\r\n\"LFT_Hour\"=dword:00000005\r\n");
    Ok({"import", dir_ + "/host.reg"});
    // The same change that was refused above now goes through, the one difference being the
    // imported key.
    Ok({"event", "set", "Demo", "E", "--current-every", "2h", "--current-options", "IdleTimeOnly"});
    json e = json::parse(Ok({"event", "show", "Demo", "E", "--json"}).out);
    EXPECT_EQ("every 2 hours", e["CurrentSchedule"]["Text"]);
    EXPECT_EQ(json::array({"IdleTimeOnly"}), e["CurrentSchedule"]["Options"]);
    // Writing the current schedule leaves the default one as it was created; the two are stored
    // side by side.
    EXPECT_EQ("every day", e["DefaultSchedule"]["Text"]);
    // The last fire time is a field of the event in the JSON, though it was imported under the key
    // of the current schedule.
    EXPECT_EQ("2024-03-04T05:00:00+00:00", e["LastFireTime"]);
    EXPECT_NE(std::string::npos, Ok({"event", "list"}).out.find("Mon 2024-03-04 05:00:00 UTC"));
}

// A local time that does not exist (the clocks go forward over it) is refused;
// one that exists twice (they go back) is taken as the first, with a note.
TEST_F(Cli, LocalTimesAroundDaylightSavingChangesAreChecked)
{
    // Without the zone's data the C library can't apply the zone's rules, and the gap and the
    // repeated hour tested below would not exist. The skip has to stand before setenv: it returns
    // from the test at once and would otherwise leave TZ set for the tests that follow.
    if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin"))
        GTEST_SKIP() << "no time zone data for Europe/Berlin";
    setenv("TZ", "Europe/Berlin", 1);
    Ok({"app", "create", "Demo"});
    // E is there before the table runs because one row changes an existing event instead of
    // creating one.
    Ok({"event", "create", "Demo", "E", "--at", "2027-01-01T09:00"});
    // The clocks jump from 02:00 to 03:00 on 2027-03-28, so the rows probe both edges: 01:59:59
    // and 03:00 exist, 02:00 and 02:59:59 don't. Two rows can share the name Gap because a refused
    // create stores nothing. In the autumn 02:30 occurs twice, while 03:00 is already past the
    // repeated hour.
    const struct {
        std::vector<std::string> args;
        int code;
        const char *err;
    } cases[] = {
        {{"event", "create", "Demo", "Gap", "--at", "2027-03-28T02:30"}, 2, "this local time does not exist"},
        {{"event", "create", "Demo", "Gap", "--at", "2027-03-28T02:00"}, 2, "this local time does not exist"},
        {{"event", "set", "Demo", "E", "--at", "2027-03-28T02:59:59"}, 2, "this local time does not exist"},
        {{"event", "create", "Demo", "Before", "--at", "2027-03-28T01:59:59"}, 0, ""},
        {{"event", "create", "Demo", "After", "--at", "2027-03-28T03:00"}, 0, ""},
        {{"event", "create", "Demo", "Twice", "--at", "2027-10-31T02:30"},
         0,
         "occurs twice (the clocks go back then); the first is meant (CEST, UTC+0200)"},
        {{"event", "create", "Demo", "Once", "--at", "2027-10-31T03:00"}, 0, ""},
    };
    for (const auto &c : cases) {
        Result r = Kosched(c.args);
        EXPECT_EQ(c.code, r.code) << ::testing::PrintToString(c.args) << "\n" << r.err;
        // An empty text in the table means that standard error must be empty too, so a needless
        // note on an ordinary time fails the test as well.
        if (*c.err != '\0')
            EXPECT_NE(std::string::npos, r.err.find(c.err)) << ::testing::PrintToString(c.args) << "\n" << r.err;
        else
            EXPECT_EQ("", r.err) << ::testing::PrintToString(c.args);
    }
    json list = json::parse(Ok({"event", "list", "--json"}).out);
    std::vector<std::string> names;
    // The names are collected in the order the tool lists them, so a single comparison checks both
    // which events were stored and how they are sorted. Gap must not be among them.
    for (const auto &e : list)
        names.push_back(e["Event"]);
    // In the order of their next fire times; JSON times carry their offset,
    // the repeated hour the first (summer time).
    EXPECT_EQ((std::vector<std::string>{"E", "Before", "After", "Twice", "Once"}), names);
    // E still has its first start: the refused set command changed nothing.
    EXPECT_EQ("2027-01-01T09:00:00+01:00", list[0]["DefaultSchedule"]["StartTime"]);
    // The offsets show how close Before and After really are: 01:59:59+01:00 is 00:59:59 UTC and
    // 03:00:00+02:00 is 01:00:00 UTC, one second apart, though the clock on the wall moves by more
    // than an hour.
    EXPECT_EQ("2027-03-28T01:59:59+01:00", list[1]["NextFireTime"]);
    EXPECT_EQ("2027-03-28T03:00:00+02:00", list[2]["NextFireTime"]);
    // The offset +02:00 tells the first 02:30 from the second: it is 00:30 UTC. Once, at
    // 03:00+01:00, is 02:00 UTC, so the two are 90 minutes apart and not the 30 that the local
    // times suggest.
    EXPECT_EQ("2027-10-31T02:30:00+02:00", list[3]["DefaultSchedule"]["StartTime"]);
    EXPECT_EQ("2027-10-31T03:00:00+01:00", list[4]["NextFireTime"]);
    // The environment belongs to the whole test program, so a zone left set would change the local
    // times of later tests.
    unsetenv("TZ");
}

// Durations as sums of units, stored in the largest of the store's units that
// holds the total exactly; what no schedule can hold is refused with the units
// there are, and nothing is written.
TEST_F(Cli, DurationsAreStoredInTheLargestExactUnit)
{
    Ok({"app", "create", "Demo"});
    Ok({"event", "create", "Demo", "E", "--every", "1h"});
    // The parts are added up in seconds and the sum is then expressed in the largest unit that
    // divides it. 1d12h is 129600 seconds: no whole days, but 36 hours. 14d becomes 2 weeks, and
    // 1w1s has to stay 604801 seconds. Order of the parts, spaces and long unit names make no
    // difference. 24855d3h14min7s adds up to 2147483647 seconds, the largest period there is.
    const struct {
        const char *every;
        const char *units;
        long value;
    } valid[] = {
        {"90s", "Seconds", 90},
        {"120s", "Minutes", 2},
        {"1h30min", "Minutes", 90},
        {"1 h 30 min", "Minutes", 90},
        {"1 hour 30 minutes", "Minutes", 90},
        {"30min1h", "Minutes", 90},
        {"1d12h", "Hours", 36},
        {"24h", "Days", 1},
        {"2w", "Weeks", 2},
        {"14d", "Weeks", 2},
        {"1w1s", "Seconds", 604801},
        {"3600sec", "Hours", 1},
        {"5m", "Minutes", 5},
        {"2H", "Hours", 2},
        {"2 Weeks", "Weeks", 2},
        {"2147483647s", "Seconds", 2147483647},
        {"24855d3h14min7s", "Seconds", 2147483647},
        {"3550w", "Weeks", 3550},
    };
    for (const auto &c : valid) {
        Result r = Ok({"event", "set", "Demo", "E", "--every", c.every});
        json e = json::parse(Ok({"event", "show", "Demo", "E", "--json"}).out);
        EXPECT_EQ(c.units, e["DefaultSchedule"]["ScheduleUnits"]) << c.every;
        EXPECT_EQ(c.value, e["DefaultSchedule"]["ScheduleValue"]) << c.every;
        // A position of 0 means that the output begins with this text, so the confirmation has to
        // be the first thing printed.
        EXPECT_EQ(0u, r.out.find("set event E of Demo: every ")) << c.every << ": " << r.out;
    }
    // Puts a known period in place that none of the refused rows uses, so that the check after the
    // loop can tell whether one of them was stored.
    Ok({"event", "set", "Demo", "E", "--every", "2h"});
    const std::string units = "its units are Seconds, Minutes, Hours, Days, Weeks";
    // The rows fall into groups: units that exist but can't be stored, totals out of range, broken
    // syntax, and unknown units. Case matters for one letter: 5m above is minutes, 1M is months.
    // 3550 weeks still fit with 2147040000 seconds, 3551 weeks come to 2147644800 and don't. For
    // 2147483647h the number itself is in range, but the total in seconds is not. In "1h,30min"
    // the comma is read as part of the unit.
    const struct {
        const char *every;
        std::string message;
    } refused[] = {
        {"1M", "cannot hold months; " + units},
        {"2months", "cannot hold months; " + units},
        {"1month", "cannot hold months; " + units},
        {"1y", "cannot hold years; " + units},
        {"2 years", "cannot hold years; " + units},
        {"1d500ms", "cannot hold milliseconds; " + units},
        {"10us", "cannot hold microseconds; " + units},
        {"24855d3h14min8s", "out of range: a period is at most 2147483647 seconds"},
        {"3551w", "out of range: a period is at most 2147483647 seconds"},
        {"99999999999999999999s", "out of range: a period is at most 2147483647 seconds"},
        {"2147483647h", "out of range: a period is at most 2147483647 seconds"},
        {"0s", "out of range: a period is at least 1 second"},
        {"0h0min", "out of range: a period is at least 1 second"},
        {"1.5h", "whole numbers"},
        {"1h30", "a period is a whole number and a unit"},
        {"h", "a period is a whole number and a unit"},
        {"", "a period is a whole number and a unit"},
        {"-1h", "a period is a whole number and a unit"},
        {"1h,30min", "unknown unit \"h,\""},
        {"1hh", "unknown unit \"hh\""},
        {"1 fortnight", "unknown unit \"fortnight\""},
    };
    for (const auto &c : refused) {
        Result r = Kosched({"event", "set", "Demo", "E", "--every", c.every});
        EXPECT_EQ(2, r.code) << c.every << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.every << "\nstderr: " << r.err;
        // Nothing on standard output means that no confirmation was printed for a schedule that
        // was refused.
        EXPECT_TRUE(r.out.empty()) << c.every << "\nstdout: " << r.out;
    }
    // One look after all the rows is enough: 2 hours are still stored, so none of the refused
    // periods replaced them.
    json e = json::parse(Ok({"event", "show", "Demo", "E", "--json"}).out);
    EXPECT_EQ("Hours", e["DefaultSchedule"]["ScheduleUnits"]);
    EXPECT_EQ(2, e["DefaultSchedule"]["ScheduleValue"]);
}

// --at with Z, an offset or a zone name: the moment meant, kept as the local
// time of the process's zone; zone names are names of the zone database, never
// paths.
TEST_F(Cli, StartTimesWithAZoneAreConvertedToLocalTime)
{
    // All three zones have to be there, since the rows mix them. As in the test above, the skip
    // comes before TZ is touched.
    for (const char *zone : {"Europe/Berlin", "America/New_York", "Asia/Tokyo"})
        if (!std::filesystem::exists(std::string("/usr/share/zoneinfo/") + zone))
            GTEST_SKIP() << "no time zone data for " << zone;
    Ok({"app", "create", "Demo"});
    Ok({"event", "create", "Demo", "E", "--at", "2030-01-01T00:00"});
    // Each input names one moment, and the two columns are that moment on the clocks of the two
    // zones. 09:00-0530 is 14:30 UTC, hence 15:30 in Berlin and 09:30 in New York. A date alone
    // with a zone means midnight there: 2027-01-05 in Tokyo is 15:00 UTC the day before, which
    // puts both local times on January 4. The note in the last row is the same under each TZ,
    // because it concerns the zone named in the argument.
    const struct {
        const char *at;
        const char *berlin, *newYork; // the local start time under each TZ
        const char *note;             // on standard error, or ""
    } valid[] = {
        {"2027-01-05T09:00Z", "2027-01-05T10:00:00", "2027-01-05T04:00:00", ""},
        {"2027-07-05T09:00z", "2027-07-05T11:00:00", "2027-07-05T05:00:00", ""},
        {"2027-01-05T09:00+01:00", "2027-01-05T09:00:00", "2027-01-05T03:00:00", ""},
        {"2027-01-05T09:00-0530", "2027-01-05T15:30:00", "2027-01-05T09:30:00", ""},
        {"2027-01-05T09:00:30+05", "2027-01-05T05:00:30", "2027-01-04T23:00:30", ""},
        {"2027-01-05T09:00 Europe/Berlin", "2027-01-05T09:00:00", "2027-01-05T03:00:00", ""},
        {"2027-07-05T09:00[America/New_York]", "2027-07-05T15:00:00", "2027-07-05T09:00:00", ""},
        {"2027-01-05 Asia/Tokyo", "2027-01-04T16:00:00", "2027-01-04T10:00:00", ""},
        {"2027-01-05T09:00[UTC]", "2027-01-05T10:00:00", "2027-01-05T04:00:00", ""},
        {"2027-10-31T02:30[Europe/Berlin]", "2027-10-31T02:30:00", "2027-10-30T20:30:00",
         "this time in Europe/Berlin occurs twice (the clocks go back then); the first is meant (CEST, UTC+0200)"},
    };
    // A zone has to be a name and an entry of the database: Europe is just a directory there and
    // counts as unknown, while anything written like a path, or the name of a table file, is
    // turned down as no name at all. A date alone can take a zone name but not Z. The last row is
    // 1600-12-31 10:00 UTC, still in the year 1600 on the clocks of both zones.
    const struct {
        const char *at;
        const char *message;
    } refused[] = {
        {"2027-01-05T09:00 Mars/Olympus", "unknown time zone \"Mars/Olympus\": no such zone in /usr/share/zoneinfo"},
        {"2027-01-05T09:00 Europe", "unknown time zone \"Europe\""},
        {"2027-01-05T09:00[../../../etc/passwd]", "\"../../../etc/passwd\" is not a time zone name"},
        {"2027-01-05T09:00[Europe/../Europe/Berlin]", "is not a time zone name"},
        {"2027-01-05T09:00 /usr/share/zoneinfo/UTC", "is not a time zone name"},
        {"2027-01-05T09:00 ./UTC", "is not a time zone name"},
        {"2027-01-05T09:00 zone1970.tab", "is not a time zone name"},
        {"2027-01-05T09:00[]", "a date and time is"},
        {"2027-01-05T09:00+24:00", "a date and time is"},
        {"2027-01-05T09:00+1", "a date and time is"},
        {"2027-01-05Z", "a date and time is"},
        {"2027-01-05T09:00ZZ", "a date and time is"},
        {"2027-03-28T02:30 Europe/Berlin", "this time in Europe/Berlin does not exist (the clocks go forward over it)"},
        {"1601-01-01T00:00+14:00", "in local time this lies outside the years 1601 to 30827"},
    };
    // Every row runs once under each zone. The local results differ, while the refusals have to be
    // the same, as they don't depend on where the process runs.
    for (const char *tz : {"Europe/Berlin", "America/New_York"}) {
        setenv("TZ", tz, 1);
        bool berlin = std::string(tz) == "Europe/Berlin";
        for (const auto &c : valid) {
            Result r = Ok({"event", "set", "Demo", "E", "--at", c.at});
            json e = json::parse(Ok({"event", "show", "Demo", "E", "--json"}).out);
            std::string start = e["DefaultSchedule"]["StartTime"];
            // Searching backwards from position 0 can match only at the start, so this is a test
            // for a prefix. The stored text goes on with an offset, such as +01:00 after
            // 2027-01-05T10:00:00, which is left out of the comparison.
            EXPECT_EQ(0u, start.rfind(berlin ? c.berlin : c.newYork, 0)) << tz << " " << c.at << ": " << start;
            if (*c.note != '\0')
                EXPECT_NE(std::string::npos, r.err.find(c.note)) << tz << " " << c.at << "\n" << r.err;
            else
                EXPECT_EQ("", r.err) << tz << " " << c.at;
        }
        // The valid rows end with a start in 2027; this puts back the one that the check after the
        // refused rows looks for.
        Ok({"event", "set", "Demo", "E", "--at", "2030-01-01T00:00"});
        for (const auto &c : refused) {
            Result r = Kosched({"event", "set", "Demo", "E", "--at", c.at});
            EXPECT_EQ(2, r.code) << tz << " " << c.at << "\n" << r.err;
            EXPECT_NE(std::string::npos, r.err.find(c.message)) << tz << " " << c.at << "\nstderr: " << r.err;
            EXPECT_TRUE(r.out.empty()) << c.at << "\nstdout: " << r.out;
        }
        // Checked inside the loop over the zones, so a start stored by mistake under the first
        // would not be hidden by the second.
        json e = json::parse(Ok({"event", "show", "Demo", "E", "--json"}).out);
        EXPECT_EQ(0u, e["DefaultSchedule"]["StartTime"].get<std::string>().rfind("2030-01-01T00:00:00", 0));
    }
    // A moment that is a local time occurring twice is kept as that local
    // time, which reads as its first occurrence: said on standard error.
    setenv("TZ", "America/New_York", 1);
    // The clocks in New York go back at 06:00 UTC that day. 06:30 UTC is therefore the second
    // 01:30, in standard time; the first was at 05:30 UTC. Stored as a plain local time the two
    // look alike, so the start reads back an hour earlier than the moment given, which is what the
    // note is for.
    Result r = Ok({"event", "set", "Demo", "E", "--at", "2027-11-07T06:30Z"});
    EXPECT_NE(std::string::npos, r.err.find("is 2027-11-07 01:30:00 local time (EST, UTC-0500), which occurs twice"))
        << r.err;
    unsetenv("TZ");
}

// The outlook: what create, set and show say a schedule will do, by the
// library's rule, with a start that has passed said as such.
TEST_F(Cli, ConfirmationsSayWhatTheScheduleWillDo)
{
    // A fixed zone gives the times in the texts below one spelling, with "UTC" after them.
    setenv("TZ", "UTC", 1);
    Ok({"app", "create", "Demo"});
    // The fragments leave out what changes from run to run, such as the time left. A passed start
    // behaves differently with and without a period: alone it fires now, with a daily period it
    // gets a later first firing. The line break right after "at startup" and "never" shows that no
    // first firing is announced for these types.
    const struct {
        std::vector<std::string> schedule;
        std::vector<std::string> says; // in this order
    } cases[] = {
        {{"--at", "2020-01-01T09:00", "--every", "1d"},
         {"created event E of Demo: start 2020-01-01 09:00 has passed; first firing ", " (in ", ", then every day"}},
        {{"--at", "2020-01-01T09:00"},
         {"created event E of Demo: start 2020-01-01 09:00 has passed; first firing now"}},
        {{"--every", "2h"}, {"created event E of Demo: every 2 hours; first firing now"}},
        {{"--at", "2030-12-24T09:00", "--every", "1w"},
         {"created event E of Demo: at 2030-12-24 09:00, then every week; first firing ", "2030-12-24 09:00:00",
          " (in "}},
        {{"--type", "Startup"}, {"created event E of Demo: at startup\n"}},
        {{"--type", "Never"}, {"created event E of Demo: never\n"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"event", "create", "Demo", "E"};
        args.insert(args.end(), c.schedule.begin(), c.schedule.end());
        Result r = Ok(args);
        size_t at = 0;
        for (const std::string &part : c.says) {
            // Each search begins where the last match ended, so the fragments have to appear in
            // the order of the table. A missing one leaves the position alone, and the fragments
            // after it are still looked for.
            size_t found = r.out.find(part, at);
            EXPECT_NE(std::string::npos, found) << ::testing::PrintToString(c.schedule) << ": " << part << "\n"
                                                << r.out;
            at = found == std::string::npos ? at : found + part.size();
        }
        // Each row creates the event E anew, so the one from this row has to go first.
        Ok({"event", "delete", "Demo", "E"});
    }

    // The past start's first firing is a day from now by the library's rule,
    // and show says so too.
    Ok({"event", "create", "Demo", "P", "--at", "2020-01-01T09:00", "--every", "1d"});
    std::string show = Ok({"event", "show", "Demo", "P"}).out;
    EXPECT_NE(std::string::npos, show.find("In force:        start 2020-01-01 09:00 has passed; first firing "))
        << show;
    EXPECT_NE(std::string::npos, show.find("(the default schedule, until the host agent makes the current one)"))
        << show;
    json next = json::parse(Ok({"event", "next", "Demo", "P", "--json"}).out);
    // Without --count a single time is listed; the assertion protects the access to element 0
    // below.
    ASSERT_EQ(1u, next["NextFireTimes"].size());
    long long left = next["NextFireTimes"][0]["SecondsLeft"];
    // The lower bound leaves two minutes for the time that passes between creating the event and
    // asking about it.
    EXPECT_GE(left, 86400 - 120);
    EXPECT_LE(left, 86401); // a day from a moment within the second before

    // Set: the schedule in force; once the host keeps the current schedule, a
    // default schedule given is said not to be in force.
    std::string set = Ok({"event", "set", "Demo", "P", "--every", "5min"}).out;
    // The whole line can be compared because "now" stands where a changing time would be. The
    // start of 2020 is gone from the text: --every alone replaced the schedule with its start.
    EXPECT_EQ("set event P of Demo: every 5 minutes; first firing now\n", set);
    // The key has no values at all. That it exists is enough for the tool to accept the --current
    // options in the next step.
    WriteFile(dir_ + "/host.reg", "REGEDIT4\r\n\r\n[" + Root() + "\\Demo\\Events\\P\\CurrentSchedule]\r\n");
    Ok({"import", dir_ + "/host.reg"});
    set = Ok({"event", "set", "Demo", "P", "--current-at", "2031-05-06T07:08", "--current-every", "1w"}).out;
    EXPECT_EQ(0u, set.find("set event P of Demo (current schedule): at 2031-05-06 07:08, then every week; first "
                           "firing Tue 2031-05-06 07:08:00 UTC (in "))
        << set;
    // The confirmation leads with the schedule that will really run, the current one, although the
    // command changed the default one. The new default is mentioned after it as stored and not in
    // force.
    set = Ok({"event", "set", "Demo", "P", "--every", "2h"}).out;
    EXPECT_EQ(0u, set.find("set event P of Demo (current schedule): at 2031-05-06 07:08, then every week; ")) << set;
    EXPECT_NE(std::string::npos, set.find("the default schedule (every 2 hours) is stored but not in force")) << set;
    unsetenv("TZ");
}

// event next: the coming fire times of the schedule in force, each from the
// one before, in text and JSON; a schedule that never fires again says so.
TEST_F(Cli, EventNextShowsTheComingFireTimes)
{
    setenv("TZ", "UTC", 1);
    Ok({"app", "create", "Demo"});
    // Each event stands for one kind of schedule: a future start with a period, a period alone, a
    // single start, a type fired by the host agent, one that never fires, and a passed start with
    // a period.
    Ok({"event", "create", "Demo", "Weekly", "--at", "2030-12-24T09:00", "--every", "1w"});
    Ok({"event", "create", "Demo", "Often", "--every", "2h"});
    Ok({"event", "create", "Demo", "Once", "--at", "2030-06-01T12:00"});
    Ok({"event", "create", "Demo", "Boot", "--type", "Startup"});
    Ok({"event", "create", "Demo", "No", "--type", "Never"});
    Ok({"event", "create", "Demo", "Daily", "--at", "2020-01-01T09:00", "--every", "1d"});

    // One by default; --count more, each a period after the one before.
    std::string one = Ok({"event", "next", "Demo", "Weekly"}).out;
    // The first line names the event, its schedule and which of the two schedules is in force. The
    // numbered times follow, so the searches below begin with a line break to hit a number at the
    // start of a line.
    EXPECT_EQ(0u, one.find("event Weekly of Demo: at 2030-12-24 09:00, then every week (the default schedule")) << one;
    EXPECT_NE(std::string::npos, one.find("\n1  Tue 2030-12-24 09:00:00 UTC")) << one;
    EXPECT_EQ(std::string::npos, one.find("\n2 ")) << one;
    std::string three = Ok({"event", "next", "Demo", "Weekly", "--count", "3"}).out;
    size_t a = three.find("\n1  Tue 2030-12-24 09:00:00 UTC"), b = three.find("\n2  Tue 2030-12-31 09:00:00 UTC"),
           c = three.find("\n3  Tue 2031-01-07 09:00:00 UTC");
    // Comparing the positions checks the order as well: December 24, then 31, then January 7 of
    // the next year, seven days apart each time.
    EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b && b < c) << three;
    json j = json::parse(Ok({"event", "next", "Demo", "Weekly", "--count", "3", "--json"}).out);
    EXPECT_EQ("Weekly", j["Event"]);
    EXPECT_EQ("DefaultSchedule", j["ScheduleInForce"]);
    EXPECT_EQ("PresetTime", j["Schedule"]["ScheduleType"]);
    // The list stopped because three times were asked for, not because the schedule ran out.
    EXPECT_FALSE(j["Ended"]);
    ASSERT_EQ(3u, j["NextFireTimes"].size());
    const char *weekly[] = {"2030-12-24T09:00:00", "2030-12-31T09:00:00", "2031-01-07T09:00:00"};
    for (size_t i = 0; i < 3; ++i) {
        std::string t = j["NextFireTimes"][i]["Time"];
        EXPECT_EQ(0u, t.rfind(weekly[i], 0)) << i << ": " << t;
    }
    // Both values come from one run and are counted from the same moment, so they differ by
    // exactly 7 * 86400 = 604800 seconds and need no tolerance.
    EXPECT_EQ(j["NextFireTimes"][0]["SecondsLeft"].get<long long>() + 7 * 86400,
              j["NextFireTimes"][1]["SecondsLeft"].get<long long>());

    // Never fired: at once, then a period after that.
    j = json::parse(Ok({"event", "next", "Demo", "Often", "--count", "3", "--json"}).out);
    ASSERT_EQ(3u, j["NextFireTimes"].size());
    // Due at once, so 0 seconds are left; the next two are one and two periods of 7200 seconds
    // later.
    EXPECT_EQ(0, j["NextFireTimes"][0]["SecondsLeft"]);
    EXPECT_NEAR(7200, j["NextFireTimes"][1]["SecondsLeft"].get<long long>(), 60);
    EXPECT_NEAR(14400, j["NextFireTimes"][2]["SecondsLeft"].get<long long>(), 60);
    EXPECT_NE(std::string::npos, Ok({"event", "next", "Demo", "Often"}).out.find("  now\n"));

    // A start that passed: a day from now (the library's rule), then on the
    // start's grid, as the agent records its firings.
    j = json::parse(Ok({"event", "next", "Demo", "Daily", "--count", "3", "--json"}).out);
    ASSERT_EQ(3u, j["NextFireTimes"].size());
    // Asked at 15:00, for instance, the first firing is tomorrow at 15:00, off the hour of the
    // start. From the second one on the times return to 09:00, which is why the loop below starts
    // at 1. Its substr skips the 11 characters of the date and the T and takes the 8 of the time.
    EXPECT_NEAR(86400, j["NextFireTimes"][0]["SecondsLeft"].get<long long>(), 120);
    for (size_t i = 1; i < 3; ++i)
        EXPECT_EQ("09:00:00", j["NextFireTimes"][i]["Time"].get<std::string>().substr(11, 8)) << i;

    // Once: one time, then never again.
    std::string once = Ok({"event", "next", "Demo", "Once", "--count", "3"}).out;
    EXPECT_NE(std::string::npos, once.find("\n1  Sat 2030-06-01 12:00:00 UTC")) << once;
    EXPECT_NE(std::string::npos, once.find("\nthen never again\n")) << once;
    j = json::parse(Ok({"event", "next", "Demo", "Once", "--count", "3", "--json"}).out);
    // Three times were asked for and one exists, so the list is shorter than the count, and Ended
    // says that it is complete.
    EXPECT_EQ(1u, j["NextFireTimes"].size());
    EXPECT_TRUE(j["Ended"]);

    // No time of the clock.
    EXPECT_NE(std::string::npos, Ok({"event", "next", "Demo", "Boot"})
                                     .out.find("\nno fire times: this schedule fires by an event of the host agent"));
    EXPECT_NE(std::string::npos,
              Ok({"event", "next", "Demo", "No"}).out.find("\nno fire times: this schedule fires never\n"));
    // A schedule without any fire time is no error: the command succeeds with an empty list that
    // is marked as ended.
    j = json::parse(Ok({"event", "next", "Demo", "No", "--json"}).out);
    EXPECT_EQ(0u, j["NextFireTimes"].size());
    EXPECT_TRUE(j["Ended"]);

    // The current schedule, once the host keeps it, with the host's last fire
    // time: a start that fired never fires again.
    WriteFile(dir_ + "/host.reg", "REGEDIT4\r\n\r\n[" + Root() +
                                      "\\Demo\\Events\\Once\\CurrentSchedule]\r\n\"LFT_Year\"=dword:000007e4\r\n"
                                      "\"LFT_Month\"=dword:00000001\r\n\"LFT_Day\"=dword:00000001\r\n"
                                      "\"LFT_Hour\"=dword:00000009\r\n");
    // 7e4 is 2020 in hexadecimal, so the imported last fire time is 2020-01-01 09:00, the very
    // start that the next command sets. The import has to come first, because the current schedule
    // can't be set before its key exists.
    Ok({"import", dir_ + "/host.reg"});
    Ok({"event", "set", "Demo", "Once", "--current-at", "2020-01-01T09:00"});
    std::string done = Ok({"event", "next", "Demo", "Once", "--count", "5"}).out;
    // Compared as a whole: the count of 5 adds no lines, and since no time lies ahead nothing in
    // the text depends on the clock.
    EXPECT_EQ("event Once of Demo: at 2020-01-01 09:00 (the current schedule)\n"
              "never fires again (last fired Wed 2020-01-01 09:00:00 UTC)\n",
              done);
    j = json::parse(Ok({"event", "next", "Demo", "Once", "--json"}).out);
    EXPECT_EQ("CurrentSchedule", j["ScheduleInForce"]);
    EXPECT_EQ(0u, j["NextFireTimes"].size());
    EXPECT_TRUE(j["Ended"]);
    // The current schedule in force, not the default one.
    Ok({"event", "set", "Demo", "Once", "--current-at", "2032-02-03T04:05", "--current-every", "1d"});
    // The start of 2032 lies after the recorded last firing, so the event fires again, and the
    // daily period gives the second time.
    std::string current = Ok({"event", "next", "Demo", "Once", "--count", "2"}).out;
    EXPECT_NE(std::string::npos, current.find("\n1  Tue 2032-02-03 04:05:00 UTC")) << current;
    EXPECT_NE(std::string::npos, current.find("\n2  Wed 2032-02-04 04:05:00 UTC")) << current;

    // Code 2 is for arguments that are wrong in themselves, such as a count outside 1 to 1000 or a
    // missing name. Code 1 is for an event or application that the store does not have.
    const struct {
        std::vector<std::string> args;
        int code;
        const char *message;
    } refused[] = {
        {{"event", "next", "Demo", "Weekly", "--count", "0"}, 2, "--count 0: out of range: 1 to 1000"},
        {{"event", "next", "Demo", "Weekly", "--count", "1001"}, 2, "--count 1001: out of range: 1 to 1000"},
        {{"event", "next", "Demo", "Weekly", "--count", "x"}, 2, "not a number"},
        {{"event", "next", "Demo"}, 2, "missing argument \"event\" for \"kosched event next\""},
        {{"event", "next", "Demo", "Missing"}, 1, "event \"Missing\" of \"Demo\" does not exist"},
        {{"event", "next", "Nope", "E"}, 1, "application \"Nope\" is not registered"},
    };
    for (const auto &r : refused) {
        Result got = Kosched(r.args);
        EXPECT_EQ(r.code, got.code) << ::testing::PrintToString(r.args) << "\n" << got.err;
        EXPECT_NE(std::string::npos, got.err.find(r.message)) << ::testing::PrintToString(r.args) << "\n" << got.err;
    }
    std::string most = Ok({"event", "next", "Demo", "Often", "--count", "1000"}).out;
    // One heading line and 1000 fire times, each on its own line, at the highest count allowed.
    EXPECT_EQ(1001, std::count(most.begin(), most.end(), '\n'));
    EXPECT_NE(std::string::npos, most.find("\n1000  ")) << most.substr(most.size() - 200);
    unsetenv("TZ");
}

// schedule next: the fire times of a schedule given on the command line, by
// the same rule as event next; nothing stored.
TEST_F(Cli, ScheduleNextShowsTheFireTimesOfAScheduleWithoutStoringIt)
{
    setenv("TZ", "UTC", 1);
    // The start is a time without a date. The tool has to choose the day itself, so the checks
    // below compare times of day and distances instead of a fixed date.
    json j = json::parse(Ok({"schedule", "next", "--every", "1d", "--at", "09:00", "--count", "3", "--json"}).out);
    ASSERT_EQ(3u, j["NextFireTimes"].size()) << j.dump();
    EXPECT_EQ("PresetTime", j["Schedule"]["ScheduleType"]);
    long long first = j["NextFireTimes"][0]["SecondsLeft"];
    EXPECT_GT(first, 0); // a time alone is the next such time: never one that passed
    EXPECT_LE(first, 86400);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ("09:00:00+00:00", j["NextFireTimes"][i]["Time"].get<std::string>().substr(11)) << i;
        // Each time is a day after the one before: first, first + 86400, first + 172800. In UTC no
        // day is longer or shorter, so the sum holds on every date.
        EXPECT_NEAR(first + 86400 * (long long)i, j["NextFireTimes"][i]["SecondsLeft"].get<long long>(), 2) << i;
    }
    // The schedule is reported with the full date the tool chose, and that start is itself the
    // first firing.
    EXPECT_EQ(j["NextFireTimes"][0]["Time"], j["Schedule"]["StartTime"]);
    std::string text = Ok({"schedule", "next", "--every", "1w", "--at", "2030-12-24T09:00", "--count", "2"}).out;
    EXPECT_EQ(0u, text.find("schedule: at 2030-12-24 09:00, then every week\n1  Tue 2030-12-24 09:00:00 UTC  in "))
        << text;
    EXPECT_NE(std::string::npos, text.find("\n2  Tue 2030-12-31 09:00:00 UTC  in ")) << text;
    // This has to stay ahead of the first command that writes. Up to here the test has run just
    // schedule next, so a store file could have come from nothing else.
    EXPECT_FALSE(std::filesystem::exists(store_)) << "schedule next stores nothing";

    // The same times as event next gives an event of that schedule.
    for (const std::vector<std::string> &schedule : {std::vector<std::string>{"--every", "2h"},
                                                     {"--at", "2020-01-01T09:00", "--every", "1d"},
                                                     {"--at", "2030-06-01T12:00"},
                                                     {"--type", "UpTime", "--every", "1h"},
                                                     {"--type", "Never"}}) {
        // Adds the schedule to the message of any check that fails in this round, as the checks
        // themselves don't name it.
        SCOPED_TRACE(::testing::PrintToString(schedule));
        // Both command lines receive the same schedule arguments, so a difference in the results
        // can come only from the two ways of asking.
        std::vector<std::string> create = {"event", "create", "Demo", "E"}, next = {"schedule", "next"};
        create.insert(create.end(), schedule.begin(), schedule.end());
        next.insert(next.end(), schedule.begin(), schedule.end());
        for (const char *a : {"--count", "4", "--json"})
            next.push_back(a);
        Ok({"app", "create", "Demo"});
        Ok(create);
        json byEvent = json::parse(Ok({"event", "next", "Demo", "E", "--count", "4", "--json"}).out);
        json bySchedule = json::parse(Ok(next).out);
        // Deleted before the checks, once both answers are held in memory, so that the next round
        // can create the application and its event again.
        Ok({"app", "delete", "Demo"});
        EXPECT_EQ(byEvent["Schedule"], bySchedule["Schedule"]);
        EXPECT_EQ(byEvent["Ended"], bySchedule["Ended"]);
        // The sizes have to agree before the loop below uses one index for both arrays.
        ASSERT_EQ(byEvent["NextFireTimes"].size(), bySchedule["NextFireTimes"].size());
        // Asked a moment apart: the same times, within the seconds between.
        for (size_t i = 0; i < byEvent["NextFireTimes"].size(); ++i)
            EXPECT_NEAR(byEvent["NextFireTimes"][i]["SecondsLeft"].get<long long>(),
                        bySchedule["NextFireTimes"][i]["SecondsLeft"].get<long long>(), 3)
                << i;
    }

    // A time alone for an event's start, too.
    Ok({"app", "create", "Demo"});
    // The last second of the day, so the chosen start is nearly always later on the same day.
    Ok({"event", "create", "Demo", "Morning", "--at", "23:59:59", "--every", "1d"});
    json e = json::parse(Ok({"event", "show", "Demo", "Morning", "--json"}).out);
    std::string start = e["DefaultSchedule"]["StartTime"];
    EXPECT_EQ("23:59:59+00:00", start.substr(11)) << start;
    // Midnight is the other extreme: today's has passed already, so the start has to be the coming
    // one, more than 0 and at most 86400 seconds away.
    Ok({"event", "set", "Demo", "Morning", "--at", "00:00"});
    json n = json::parse(Ok({"event", "next", "Demo", "Morning", "--json"}).out);
    EXPECT_GT(n["NextFireTimes"][0]["SecondsLeft"].get<long long>(), 0);
    EXPECT_LE(n["NextFireTimes"][0]["SecondsLeft"].get<long long>(), 86400);

    // A period that a type without one leaves unused is warned about.
    Result boot = Kosched({"schedule", "next", "--every", "1h", "--type", "Startup"});
    // A period that plays no part is worth a warning, but the command still succeeds and prints
    // its answer.
    EXPECT_EQ(0, boot.code) << boot.err;
    EXPECT_NE(std::string::npos,
              boot.err.find("kosched: warning: --every 1h: a Startup schedule fires each time the host agent starts; "
                            "its period plays no part\n"))
        << boot.err;
    EXPECT_NE(std::string::npos, boot.out.find("\nno fire times: this schedule fires by an event of the host agent"));
    // The same warning comes from creating an event, here with the unit alone and no value, and
    // the event is created all the same.
    Result stored = Kosched({"event", "create", "Demo", "Boot", "--type", "ShutDown", "--units", "Hours"});
    EXPECT_EQ(0, stored.code) << stored.err;
    EXPECT_NE(std::string::npos, stored.err.find("--units Hours: a ShutDown schedule fires when the host agent stops"))
        << stored.err;
    // The counterpart: no warning when the period is used, nor when a type without a period is
    // given none.
    EXPECT_EQ("", Kosched({"schedule", "next", "--every", "1h"}).err);
    EXPECT_EQ("", Kosched({"schedule", "next", "--type", "Startup"}).err);

    // No column for the exit code, since each row is an error in the arguments. 24:00 and 12:60
    // are recognized as times and fail on their range, while 9:00 and 09:00:7 lack a digit and are
    // answered with the expected format.
    const struct {
        std::vector<std::string> args;
        const char *message;
    } refused[] = {
        {{"schedule", "next"}, "give a schedule: --every, --at or --type"},
        {{"schedule", "next", "--at", "24:00"}, "--at 24:00: hour out of range: 0 to 23"},
        {{"schedule", "next", "--at", "12:60"}, "--at 12:60: minute out of range: 0 to 59"},
        {{"schedule", "next", "--at", "9:00"}, "--at 9:00: a date and time is YYYY-MM-DD"},
        {{"schedule", "next", "--at", "09:00:7"}, "--at 09:00:7: a date and time is"},
        {{"schedule", "next", "--every", "1d", "--count", "0"}, "--count 0: out of range: 1 to 1000"},
        {{"schedule", "next", "--every", "1x"}, "--every 1x"},
    };
    for (const auto &r : refused) {
        Result got = Kosched(r.args);
        EXPECT_EQ(2, got.code) << ::testing::PrintToString(r.args) << "\n" << got.err;
        EXPECT_NE(std::string::npos, got.err.find(r.message)) << ::testing::PrintToString(r.args) << "\n" << got.err;
    }
    unsetenv("TZ");
}

} // namespace
