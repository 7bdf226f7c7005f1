// list_test.cpp - the listings of the kosched command line as a user meets
// them: the real binary on a real store in a temporary directory, its output
// on a pipe or on a real pseudo-terminal; the order of a timer listing, times
// in the local zone, the legend, display widths, shortening to a terminal,
// colour, and the sort's temporary file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "support/child.h"
#include "support/kosched_run.h"
#include "support/temp_store.h"

using json = nlohmann::json;

namespace {

using kstest::How;
using kstest::Lines;
using kstest::Result;
using kstest::Root;

// Runs the real kosched as `how` says; output that stays silent
// for a minute is read no further.
Result Listing(const std::vector<std::string> &args, How how = {})
{
    if (how.timeoutMs < 0)
        how.timeoutMs = 60000;
    return kstest::Kosched(args, how);
}

// Terminal columns of UTF-8 text under C.UTF-8 (set in main's environment).
size_t Columns(const std::string &text)
{
    std::mbstate_t state = {};
    size_t width = 0;
    const char *p = text.c_str(), *end = p + text.size();
    while (p < end) {
        wchar_t wc;
        size_t n = mbrtowc(&wc, p, end - p, &state);
        if (n == (size_t)-1 || n == (size_t)-2 || n == 0) {
            ++width;
            ++p;
            state = {};
            continue;
        }
        int w = wcwidth(wc);
        width += w < 0 ? 1 : (size_t)w;
        p += n;
    }
    return width;
}

std::string Dword(unsigned v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "dword:%08x", v);
    return buf;
}

class List : public kstest::TempStoreTest {
protected:
    List() : TempStoreTest("kosched-list-test") {}
    void SetUp() override
    {
        TempStoreTest::SetUp();
        setenv("LC_ALL", "C.UTF-8", 1);
        setenv("TZ", "UTC", 1);
        unsetenv("NO_COLOR");
        unsetenv("COLUMNS");
        unsetenv("KOSCHED_LIST_RUN_ROWS");
        setenv("TERM", "xterm", 1);
    }
    Result Ok(const std::vector<std::string> &args, const How &how = {})
    {
        return kstest::ExpectSuccess(args, Listing(args, how));
    }
    // One import of PresetTime events of one application: name and local
    // start time (year 0: a Never event, which has no next fire time).
    struct Preset {
        std::string name;
        unsigned year, month, day, hour, minute;
    };
    void ImportPresets(const std::string &app, const std::vector<Preset> &events)
    {
        std::string file = "REGEDIT4\r\n\r\n";
        for (const auto &e : events) {
            std::string key = Root() + "\\" + app + "\\Events\\" + e.name;
            file += "[" + key + "]\r\n\r\n[" + key + "\\DefaultSchedule]\r\n";
            if (e.year == 0) {
                file += "\"ScheduleType\"=\"Never\"\r\n\r\n";
                continue;
            }
            file += "\"ScheduleType\"=\"PresetTime\"\r\n\"SSA_Year\"=" + Dword(e.year) +
                    "\r\n\"SSA_Month\"=" + Dword(e.month) + "\r\n\"SSA_Day\"=" + Dword(e.day) +
                    "\r\n\"SSA_Hour\"=" + Dword(e.hour) + "\r\n\"SSA_Minute\"=" + Dword(e.minute) +
                    "\r\n\"SSA_Second\"=dword:00000000\r\n\r\n";
        }
        std::ofstream(dir_ + "/events.reg", std::ios::binary | std::ios::trunc) << file;
        Ok({"import", "--no-refresh", dir_ + "/events.reg"});
    }
    // The event names of a text listing (its second column), header and
    // legend left out.
    std::vector<std::string> EventColumn(const std::string &table)
    {
        std::vector<std::string> names;
        std::vector<std::string> lines = Lines(table);
        for (size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
            std::istringstream words(lines[i]);
            std::string app, name;
            words >> app >> name;
            names.push_back(name);
        }
        return names;
    }
    std::vector<std::string> JsonEvents(const std::string &text)
    {
        std::vector<std::string> names;
        for (const auto &e : json::parse(text))
            names.push_back(e["Application"].get<std::string>() + "/" + e["Event"].get<std::string>());
        return names;
    }
};

// Soonest first, as a timer listing; events without a next fire time last,
// by application and then by name; text and JSON in the same order.
TEST_F(List, EventsAreSortedByTheirNextFireTime)
{
    Ok({"app", "create", "Alpha"});
    Ok({"app", "create", "Beta"});
    ImportPresets("Beta", {{"Late", 2033, 1, 1, 0, 0},
                           {"NoTimeB", 0, 0, 0, 0, 0},
                           {"Soon", 2031, 5, 1, 12, 0},
                           {"Twin2", 2032, 6, 1, 8, 0}});
    ImportPresets("Alpha", {{"Middle", 2032, 1, 1, 0, 0},
                            {"NoTimeA", 0, 0, 0, 0, 0},
                            {"Twin1", 2032, 6, 1, 8, 0},
                            {"Zero", 2031, 5, 1, 11, 59}});
    // Never fired, every hour: due now, before every start in the future.
    Ok({"event", "create", "Beta", "Hourly", "--every", "1h"});
    const std::vector<std::string> expected = {"Beta/Hourly",  "Alpha/Zero",    "Beta/Soon",
                                               "Alpha/Middle", "Alpha/Twin1",   "Beta/Twin2",
                                               "Beta/Late",    "Alpha/NoTimeA", "Beta/NoTimeB"};
    std::vector<std::string> shown;
    std::vector<std::string> lines = Lines(Ok({"event", "list"}).out);
    for (size_t i = 1; i + 2 < lines.size(); ++i) {
        std::istringstream words(lines[i]);
        std::string app, name;
        words >> app >> name;
        shown.push_back(app + "/" + name);
    }
    EXPECT_EQ(expected, shown) << Ok({"event", "list"}).out;
    EXPECT_EQ(expected, JsonEvents(Ok({"event", "list", "--json"}).out));
    // One application's listing in the same order.
    EXPECT_EQ((std::vector<std::string>{"Zero", "Middle", "Twin1", "NoTimeA"}),
              EventColumn(Ok({"event", "list", "Alpha"}).out));
}

// PASSED beside LAST: the time since the last fire time, as text and JSON.
TEST_F(List, PassedShowsTheTimeSinceTheLastFire)
{
    Ok({"app", "create", "Demo"});
    Ok({"event", "create", "Demo", "Fired", "--every", "1d"});
    Ok({"event", "create", "Demo", "Fresh", "--every", "1d"});
    // What a host writes when it fires: the last fire time in the current
    // schedule's key. Two days and three hours ago, local (UTC) time.
    time_t then = time(nullptr) - (2 * 86400 + 3 * 3600 + 60);
    struct tm tm = {};
    gmtime_r(&then, &tm);
    std::string key = Root() + "\\Demo\\Events\\Fired\\CurrentSchedule";
    std::string file = "REGEDIT4\r\n\r\n[" + key +
                       "]\r\n\"ScheduleType\"=\"Interval\"\r\n\"ScheduleUnits\"=\"Days\"\r\n" +
                       "\"ScheduleValue\"=dword:00000001\r\n\"LFT_Year\"=" + Dword(tm.tm_year + 1900) +
                       "\r\n\"LFT_Month\"=" + Dword(tm.tm_mon + 1) + "\r\n\"LFT_Day\"=" + Dword(tm.tm_mday) +
                       "\r\n\"LFT_Hour\"=" + Dword(tm.tm_hour) + "\r\n\"LFT_Minute\"=" + Dword(tm.tm_min) +
                       "\r\n\"LFT_Second\"=" + Dword(tm.tm_sec) + "\r\n";
    std::ofstream(dir_ + "/host.reg", std::ios::binary | std::ios::trunc) << file;
    Ok({"import", "--no-refresh", dir_ + "/host.reg"});

    std::vector<std::string> lines = Lines(Ok({"event", "list"}).out);
    ASSERT_GE(lines.size(), 3u);
    size_t passed = lines[0].find("PASSED"), last = lines[0].find("LAST"), result = lines[0].find("RESULT");
    ASSERT_NE(std::string::npos, passed) << lines[0];
    EXPECT_LT(last, passed);
    EXPECT_LT(passed, result);
    std::string fired, fresh;
    for (const auto &l : lines) {
        if (l.find("Fired") != std::string::npos)
            fired = l;
        if (l.find("Fresh") != std::string::npos)
            fresh = l;
    }
    EXPECT_EQ("2d 3h ago", fired.substr(passed, 9)) << fired;
    char lastText[64];
    strftime(lastText, sizeof lastText, "%a %Y-%m-%d %H:%M:%S UTC", &tm);
    EXPECT_EQ(lastText, fired.substr(last, strlen(lastText))) << fired;
    EXPECT_EQ("-", fresh.substr(passed, 1)) << fresh;

    for (const auto &e : json::parse(Ok({"event", "list", "--json"}).out)) {
        if (e["Event"] == "Fired") {
            long long seconds = e["SecondsPassed"].get<long long>();
            EXPECT_GE(seconds, 2 * 86400 + 3 * 3600 + 60) << e.dump();
            EXPECT_LT(seconds, 2 * 86400 + 3 * 3600 + 60 + 600) << e.dump();
            EXPECT_FALSE(e["LastFireTime"].is_null());
        } else {
            EXPECT_TRUE(e["SecondsPassed"].is_null()) << e.dump();
        }
    }
    std::string show = Ok({"event", "show", "Demo", "Fired"}).out;
    EXPECT_NE(std::string::npos, show.find(std::string("LastFireTime:    ") + lastText + " (2d 3h ago)")) << show;
}

// Times in the process's local zone (TZ): text with weekday and zone, JSON in
// ISO 8601 with the UTC offset, on both sides of daylight-saving changes.
TEST_F(List, TimesCarryWeekdayZoneAndOffset)
{
    for (const char *zone : {"Europe/Berlin", "Asia/Kolkata"})
        if (!std::filesystem::exists(std::string("/usr/share/zoneinfo/") + zone))
            GTEST_SKIP() << "no time zone data for " << zone;
    const struct {
        const char *tz, *at, *text, *iso;
    } cases[] = {
        {"Europe/Berlin", "2031-12-24T09:00", "Wed 2031-12-24 09:00:00 CET", "2031-12-24T09:00:00+01:00"},
        {"Europe/Berlin", "2031-07-01T09:00", "Tue 2031-07-01 09:00:00 CEST", "2031-07-01T09:00:00+02:00"},
        // The last second before the clocks go forward, the first after.
        {"Europe/Berlin", "2031-03-30T01:59:59", "Sun 2031-03-30 01:59:59 CET", "2031-03-30T01:59:59+01:00"},
        {"Europe/Berlin", "2031-03-30T03:00", "Sun 2031-03-30 03:00:00 CEST", "2031-03-30T03:00:00+02:00"},
        // The hour that occurs twice when they go back: the first, as --at takes it.
        {"Europe/Berlin", "2031-10-26T02:30", "Sun 2031-10-26 02:30:00 CEST", "2031-10-26T02:30:00+02:00"},
        {"Europe/Berlin", "2031-10-26T03:00", "Sun 2031-10-26 03:00:00 CET", "2031-10-26T03:00:00+01:00"},
        {"UTC", "2031-12-24T09:00", "Wed 2031-12-24 09:00:00 UTC", "2031-12-24T09:00:00+00:00"},
        {"UTC", "2031-07-01T09:00", "Tue 2031-07-01 09:00:00 UTC", "2031-07-01T09:00:00+00:00"},
        {"Asia/Kolkata", "2031-07-01T09:00", "Tue 2031-07-01 09:00:00 IST", "2031-07-01T09:00:00+05:30"},
    };
    Ok({"app", "create", "Demo"});
    for (const auto &c : cases) {
        std::string what = std::string(c.tz) + " " + c.at;
        How how;
        how.env["TZ"] = c.tz;
        Ok({"event", "create", "Demo", "E", "--at", c.at}, how);
        std::string table = Ok({"event", "list"}, how).out;
        EXPECT_NE(std::string::npos, table.find(std::string("  ") + c.text + "  ")) << what << "\n" << table;
        std::string show = Ok({"event", "show", "Demo", "E"}, how).out;
        EXPECT_NE(std::string::npos, show.find(std::string("NextFireTime:    ") + c.text + " (")) << what << show;
        EXPECT_NE(std::string::npos, show.find(std::string("start ") + c.text + "\n")) << what << show;
        json e = json::parse(Ok({"event", "show", "Demo", "E", "--json"}, how).out);
        EXPECT_EQ(c.iso, e["NextFireTime"]) << what;
        EXPECT_EQ(c.iso, e["DefaultSchedule"]["StartTime"]) << what;
        json list = json::parse(Ok({"event", "list", "--json"}, how).out);
        ASSERT_EQ(1u, list.size());
        EXPECT_EQ(c.iso, list[0]["NextFireTimeInForce"]) << what;
        EXPECT_EQ(c.iso, list[0]["ScheduleInForce"]["StartTime"]) << what;
        Ok({"event", "delete", "Demo", "E"});
    }
}

// The schedule in force is "CurrentSchedule" where that key exists, even an
// empty one or one that holds only the last fire time, and the default
// schedule where it does not; in every application of one listing.
TEST_F(List, ScheduleInForceFollowsTheCurrentScheduleKey)
{
    const struct {
        const char *app, *event, *current, *inForce;
    } cases[] = {
        {"Alpha", "NoKey", nullptr, "every 2 hours"},
        {"Alpha", "EmptyKey", "", "none"},
        {"Alpha", "Values",
         "\"ScheduleType\"=\"Interval\"\r\n\"ScheduleUnits\"=\"Minutes\"\r\n"
         "\"ScheduleValue\"=dword:0000001e\r\n",
         "every 30 minutes"},
        {"Alpha", "OnlyFired",
         "\"LFT_Year\"=dword:000007ea\r\n\"LFT_Month\"=dword:00000003\r\n"
         "\"LFT_Day\"=dword:00000001\r\n",
         "none"},
        {"Beta", "EmptyKey", "", "none"},
        {"Beta", "NoKey", nullptr, "every 2 hours"},
    };
    Ok({"app", "create", "Alpha"});
    Ok({"app", "create", "Beta"});
    std::string file = "REGEDIT4\r\n\r\n";
    for (const auto &c : cases) {
        Ok({"event", "create", c.app, c.event, "--every", "2h"});
        if (c.current != nullptr)
            file +=
                "[" + Root() + "\\" + c.app + "\\Events\\" + c.event + "\\CurrentSchedule]\r\n" + c.current + "\r\n";
    }
    std::ofstream(dir_ + "/host.reg", std::ios::binary | std::ios::trunc) << file;
    Ok({"import", "--no-refresh", dir_ + "/host.reg"});
    std::map<std::string, std::string> inForce, shown;
    for (const auto &e : json::parse(Ok({"event", "list", "--json"}).out))
        inForce[e["Application"].get<std::string>() + "/" + e["Event"].get<std::string>()] =
            e["ScheduleInForce"]["Text"].get<std::string>();
    std::vector<std::string> lines = Lines(Ok({"event", "list"}).out);
    ASSERT_GE(lines.size(), 3u);
    size_t schedule = lines[0].find("SCHEDULE"), next = lines[0].find("NEXT");
    for (size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
        std::istringstream words(lines[i]);
        std::string app, name;
        words >> app >> name;
        std::string cell = lines[i].substr(schedule, next - schedule);
        shown[app + "/" + name] = cell.substr(0, cell.find_last_not_of(' ') + 1);
    }
    for (const auto &c : cases) {
        std::string key = std::string(c.app) + "/" + c.event;
        EXPECT_EQ(c.inForce, inForce[key]) << key;
        EXPECT_EQ(c.inForce, shown[key]) << key;
    }
}

// One listing of many times on both sides of daylight-saving changes shows
// each with its own zone and offset, and its JSON elements are what `event
// show --json` prints of each event, followed by the columns in force.
TEST_F(List, OneListingOfTimesAcrossZoneChanges)
{
    if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin"))
        GTEST_SKIP() << "no time zone data for Europe/Berlin";
    const struct {
        const char *event, *at, *text, *iso;
    } cases[] = {
        {"A", "2031-03-30T01:59:59", "Sun 2031-03-30 01:59:59 CET", "2031-03-30T01:59:59+01:00"},
        {"B", "2031-03-30T03:00", "Sun 2031-03-30 03:00:00 CEST", "2031-03-30T03:00:00+02:00"},
        {"C", "2031-10-26T02:30", "Sun 2031-10-26 02:30:00 CEST", "2031-10-26T02:30:00+02:00"},
        {"D", "2031-10-26T03:00", "Sun 2031-10-26 03:00:00 CET", "2031-10-26T03:00:00+01:00"},
        {"E", "2031-10-26T01:59:59", "Sun 2031-10-26 01:59:59 CEST", "2031-10-26T01:59:59+02:00"},
        {"F", "2031-12-24T09:00", "Wed 2031-12-24 09:00:00 CET", "2031-12-24T09:00:00+01:00"},
    };
    How how;
    how.env["TZ"] = "Europe/Berlin";
    Ok({"app", "create", "Demo", "--app-name", "D\xc3\xa9mo \"x\""}, how);
    // Interleaved, so that neighbouring rows hold different times.
    for (const auto &c : cases) {
        Ok({"event", "create", "Demo", c.event, "--at", c.at, "--description", "tab\there \xc3\xa9"}, how);
        Ok({"event", "create", "Demo", std::string(c.event) + "2", "--at", "2031-07-01T12:00"}, how);
    }
    std::string table = Ok({"event", "list"}, how).out;
    json list = json::parse(Ok({"event", "list", "--json"}, how).out);
    std::map<std::string, json> byName;
    for (const auto &e : list)
        byName[e["Event"].get<std::string>()] = e;
    for (const auto &c : cases) {
        EXPECT_NE(std::string::npos, table.find(std::string("  ") + c.text + "  ")) << c.event << "\n" << table;
        const json &e = byName[c.event];
        EXPECT_EQ(c.iso, e["NextFireTimeInForce"]) << c.event;
        EXPECT_EQ(c.iso, e["ScheduleInForce"]["StartTime"]) << c.event;
        json shown = json::parse(Ok({"event", "show", "Demo", c.event, "--json"}, how).out);
        json listed = e;
        for (const char *key : {"ScheduleInForce", "NextFireTimeInForce", "SecondsLeftInForce", "LastResult"})
            listed.erase(key);
        // The seconds left count down between the two processes.
        shown.erase("SecondsLeft");
        listed.erase("SecondsLeft");
        EXPECT_EQ(shown.dump(), listed.dump()) << c.event;
    }
}

// `event show --json` prints an event as the JSON library prints the same
// document (its Dump, two spaces), and each element of `event list --json` is
// that document, member for member in the same order, followed by the
// columns in force: strings to escape, bytes that are no UTF-8, empty and full
// lists, a current schedule with a last fire time.
TEST_F(List, EventJsonIsTheJsonLibrarysFormInShowAndList)
{
    using ordered = nlohmann::ordered_json;
    Ok({"app", "create", "Demo"});
    const std::vector<std::vector<std::string>> cases = {
        // Every event with a start: an Interval from now has a next fire time
        // that moves on between the two processes.
        {"Plain", "--every", "2h", "--at", "2031-05-01T00:00"},
        {"Odd", "--at", "2031-10-26T02:30", "--description", "tab\there \xc3\xa9 \xff\xfe bad", "--execute", "a\\b\"c",
         "--icon", "\001ctl", "--event-type", "Public", "--allow", "all", "--options", "all"},
        {"None", "--type", "Never", "--allow", "none", "--display-name", ""},
        {"Full", "--at", "2031-03-01T09:00", "--every", "1d", "--options", "TriggerIfMissed", "--start", "s", "--close",
         "c", "--abort", "a", "--update", "u", "--properties", "p", "--progress", "g"},
        {"Fired", "--every", "1d", "--at", "2031-06-01T00:00"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"event", "create", "Demo"};
        args.insert(args.end(), c.begin(), c.end());
        Ok(args);
    }
    std::string key = Root() + "\\Demo\\Events\\Fired\\CurrentSchedule";
    std::ofstream(dir_ + "/host.reg", std::ios::binary | std::ios::trunc)
        << "REGEDIT4\r\n\r\n[" + key +
               "]\r\n\"ScheduleType\"=\"Interval\"\r\n\"ScheduleUnits\"=\"Hours\"\r\n"
               "\"ScheduleValue\"=dword:00000003\r\n\"LFT_Year\"=dword:000007e3\r\n\"LFT_Month\"=dword:00000002\r\n"
               "\"LFT_Day\"=dword:00000003\r\n\"LFT_Hour\"=dword:00000004\r\n\"LFT_Minute\"=dword:00000005\r\n"
               "\"LFT_Second\"=dword:00000006\r\n";
    Ok({"import", "--no-refresh", dir_ + "/host.reg"});

    std::map<std::string, ordered> listed;
    for (auto &e : ordered::parse(Ok({"event", "list", "--json"}).out))
        listed[e["Event"].get<std::string>()] = e;
    for (const auto &c : cases) {
        std::string show = Ok({"event", "show", "Demo", c[0], "--json"}).out;
        ordered shown = ordered::parse(show);
        EXPECT_EQ(shown.dump(2, ' ', false, ordered::error_handler_t::replace) + "\n", show) << c[0];
        ASSERT_EQ(1u, listed.count(c[0])) << c[0];
        ordered element = listed[c[0]];
        std::vector<std::string> tail;
        for (auto it = element.begin(); it != element.end(); ++it)
            tail.push_back(it.key());
        ASSERT_GE(tail.size(), 4u);
        tail.erase(tail.begin(), tail.end() - 4);
        EXPECT_EQ(
            (std::vector<std::string>{"ScheduleInForce", "NextFireTimeInForce", "SecondsLeftInForce", "LastResult"}),
            tail)
            << c[0];
        for (const std::string &column : tail)
            element.erase(column);
        // The seconds left and passed count between the two processes.
        for (const char *seconds : {"SecondsLeft", "SecondsPassed"}) {
            shown.erase(seconds);
            element.erase(seconds);
        }
        EXPECT_EQ(shown.dump(), element.dump()) << c[0];
    }
    EXPECT_EQ("2019-02-03T04:05:06+00:00", listed["Fired"]["LastFireTime"]);
    EXPECT_EQ("Hours", listed["Fired"]["CurrentSchedule"]["ScheduleUnits"]);
}

// The JSON of a listing carries what its text shows.
TEST_F(List, JsonCarriesTheFieldsOfTheText)
{
    Ok({"app", "create", "Demo", "--base-path", "/opt/demo"});
    Ok({"event", "create", "Demo", "E", "--every", "2h", "--event-type", "Public"});
    Ok({"event", "create", "Demo", "F", "--type", "Never"});
    Ok({"menu", "create", "Demo", "Open", "--cmd", "open"});
    json apps = json::parse(Ok({"app", "list", "--json"}).out);
    ASSERT_EQ(1u, apps.size());
    EXPECT_EQ(2, apps[0]["Events"]);
    EXPECT_EQ(1, apps[0]["MenuItems"]);
    json events = json::parse(Ok({"event", "list", "--json"}).out);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ("Public", events[0]["EventType"]);
    EXPECT_EQ("every 2 hours", events[0]["ScheduleInForce"]["Text"]);
    EXPECT_FALSE(events[0]["NextFireTimeInForce"].is_null());
    // Due now: no time left, or the second it is due in has not quite begun.
    EXPECT_GE(events[0]["SecondsLeftInForce"].get<long long>(), 0);
    EXPECT_LE(events[0]["SecondsLeftInForce"].get<long long>(), 1);
    EXPECT_TRUE(events[0]["LastFireTime"].is_null());
    EXPECT_TRUE(events[0]["SecondsPassed"].is_null());
    EXPECT_TRUE(events[0]["LastResult"].is_null());
    EXPECT_EQ("never", events[1]["ScheduleInForce"]["Text"]);
    EXPECT_TRUE(events[1]["NextFireTimeInForce"].is_null());
    EXPECT_TRUE(events[1]["SecondsLeftInForce"].is_null());
}

// --no-legend: the rows alone, no header line and no total; nothing for an
// empty listing.
TEST_F(List, NoLegendLeavesOutHeaderAndTotal)
{
    Ok({"app", "create", "Demo"});
    Ok({"app", "create", "Empty"});
    // Events that never fire: two listings a moment apart show the same
    // rows (an interval's next fire time would be "now" each time).
    Ok({"event", "create", "Demo", "E", "--type", "Never"});
    Ok({"event", "create", "Demo", "F", "--type", "Never"});
    Ok({"menu", "create", "Demo", "Open", "--cmd", "open"});
    const struct {
        std::vector<std::string> args;
        size_t rows;
        const char *header, *first;
    } cases[] = {
        {{"app", "list"}, 2, "APPLICATION", "Demo "},
        {{"event", "list"}, 2, "APPLICATION", "Demo         E  "},
        {{"event", "list", "Empty"}, 0, "", ""},
        {{"menu", "list", "Demo"}, 1, "APPLICATION", "Demo         Open  "},
        {{"menu", "list", "Empty"}, 0, "", ""},
    };
    for (const auto &c : cases) {
        std::string what = ::testing::PrintToString(c.args);
        std::vector<std::string> with = Lines(Ok(c.args).out);
        std::vector<std::string> args = c.args;
        args.push_back("--no-legend");
        std::string text = Ok(args).out;
        std::vector<std::string> without = Lines(text);
        ASSERT_EQ(c.rows, without.size()) << what << "\n" << text;
        if (c.rows == 0) {
            EXPECT_EQ(1u, with.size()) << what;
            EXPECT_EQ(0u, with[0].rfind("no ", 0)) << what << with[0];
            continue;
        }
        ASSERT_EQ(c.rows + 3, with.size()) << what;
        EXPECT_EQ(0u, with[0].find(c.header)) << what;
        EXPECT_EQ(0u, without[0].find(c.first)) << what << "\n" << text;
        // The same rows, aligned alike.
        for (size_t i = 0; i < c.rows; ++i)
            EXPECT_EQ(with[i + 1], without[i]) << what;
    }
}

// Columns are as wide as their widest cell in terminal columns: wide (CJK)
// characters take two, a letter with an accent one.
TEST_F(List, ColumnsAlignByDisplayWidth)
{
    const struct {
        const char *name;
        size_t width;
    } cases[] = {
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe5\x90\x8d\xe5\x89\x8d", 12}, // 日本語の名前
        {"caf\xc3\xa9", 4},
        {"\xef\xbc\xa1\xef\xbc\xa2", 4}, // fullwidth AB
        {"x", 1},
        {"Backup", 6},
    };
    Ok({"app", "create", "Demo"});
    for (const auto &c : cases)
        Ok({"event", "create", "Demo", c.name, "--type", "Never"});
    std::vector<std::string> lines = Lines(Ok({"event", "list", "--no-legend"}).out);
    ASSERT_EQ(std::size(cases), lines.size());
    for (const auto &line : lines) {
        const auto *c = &cases[0];
        for (const auto &k : cases)
            if (line.find(std::string("Demo") + std::string(9, ' ') + k.name + " ") == 0)
                c = &k;
        std::string expected =
            std::string("Demo") + std::string(9, ' ') + c->name + std::string(12 - c->width + 2, ' ') + "-     never";
        EXPECT_EQ(0u, line.find(expected)) << line;
        EXPECT_EQ(Columns(lines[0]), Columns(line)) << line;
    }
}

// On a terminal a line wider than the terminal is shortened to its width with
// an ellipsis; never with --full, never on a pipe, never in JSON.
TEST_F(List, LongCellsAreShortenedOnATerminalOnly)
{
    std::string longName = "Very" + std::string(70, 'L') + "Name";
    std::string wide = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"; // 日本語日本語
    Ok({"app", "create", "Demo"});
    Ok({"event", "create", "Demo", longName, "--every", "2h"});
    Ok({"event", "create", "Demo", wide, "--at", "2031-01-01T00:00"});
    const struct {
        unsigned short columns;
        std::vector<std::string> extra;
        bool shortened;
    } cases[] = {
        {80, {}, true},          {70, {}, true}, {70, {"--no-legend"}, true},
        {80, {"--full"}, false}, {0, {}, false}, // a pipe
        {400, {}, false},
    };
    for (const auto &c : cases) {
        How how;
        how.columns = c.columns;
        std::vector<std::string> args = {"event", "list"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        std::string what = std::to_string(c.columns) + " " + ::testing::PrintToString(c.extra);
        std::string text = Ok(args, how).out;
        // Colour codes take no column.
        std::string plain;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\x1b') {
                while (i < text.size() && text[i] != 'm')
                    ++i;
                continue;
            }
            plain.push_back(text[i]);
        }
        size_t widest = 0;
        for (const auto &line : Lines(plain))
            widest = std::max(widest, Columns(line));
        bool hasEllipsis = plain.find("\xe2\x80\xa6") != std::string::npos;
        EXPECT_EQ(c.shortened, hasEllipsis) << what << "\n" << plain;
        EXPECT_EQ(!c.shortened, plain.find(longName) != std::string::npos) << what << "\n" << plain;
        if (c.shortened)
            EXPECT_LE(widest, c.columns) << what << "\n" << plain;
        else
            EXPECT_GT(widest, 80u) << what << "\n" << plain;
    }
    // JSON on a terminal: whole.
    How how;
    how.columns = 40;
    std::string text = Ok({"event", "list", "--json"}, how).out;
    EXPECT_NE(std::string::npos, text.find(longName));
    EXPECT_TRUE(json::accept(text));
}

// Colour on a terminal only, and never with NO_COLOR (not empty) or TERM=dumb.
TEST_F(List, ColourOnlyOnATerminalAndNeverWithNoColor)
{
    Ok({"app", "create", "Demo"});
    Ok({"event", "create", "Demo", "E", "--every", "2h"});
    const struct {
        unsigned short columns;
        std::map<std::string, std::string> env;
        bool colour;
    } cases[] = {
        {200, {}, true},
        {200, {{"NO_COLOR", "1"}}, false},
        {200, {{"NO_COLOR", ""}}, true}, // unset
        {200, {{"TERM", "dumb"}}, false},
        {0, {}, false},
    };
    for (const auto &c : cases) {
        How how;
        how.columns = c.columns;
        how.env = c.env;
        for (const auto &args : std::vector<std::vector<std::string>>{{"event", "list"}, {"app", "list"}}) {
            std::string text = Ok(args, how).out;
            std::string what =
                std::to_string(c.columns) + " " + ::testing::PrintToString(c.env) + ::testing::PrintToString(args);
            EXPECT_EQ(c.colour, text.find("\x1b[") != std::string::npos) << what << "\n" << text;
            EXPECT_NE(std::string::npos, text.find("APPLICATION")) << what;
        }
    }
    // NO_COLOR set but empty counts as unset.
    setenv("NO_COLOR", "", 1);
    How how;
    how.columns = 200;
    EXPECT_NE(std::string::npos, Ok({"event", "list"}, how).out.find("\x1b[1mAPPLICATION"));
    unsetenv("NO_COLOR");
}

// More rows than one sorted run holds: the runs spilled to the temporary
// file and merged give the listing of a sort in memory, with exact widths
// over all rows, and leave no file behind.
TEST_F(List, ListingsLongerThanOneRunAreSortedThroughATemporaryFile)
{
    Ok({"app", "create", "Demo"});
    Ok({"app", "create", "Other"});
    // Start times in a scrambled order of the names, some shared, some none.
    std::vector<Preset> demo, other;
    for (unsigned i = 0; i < 150; ++i) {
        char name[32];
        snprintf(name, sizeof name, "E%03u", i);
        unsigned slot = (i * 37) % 50;
        Preset p = {name, 2031, 1 + slot % 12, 1 + slot % 28, slot % 24, 0};
        if (i % 11 == 0)
            p.year = 0;
        (i % 3 == 0 ? other : demo).push_back(p);
    }
    demo.push_back({"Late" + std::string(30, 'w'), 2035, 1, 1, 0, 0});
    ImportPresets("Demo", demo);
    ImportPresets("Other", other);
    std::string spill = dir_ + "/spill";
    std::filesystem::create_directory(spill);
    // The time left changes while the test runs: it is left out of the comparison.
    auto withoutLeft = [](const std::string &table) {
        std::vector<std::string> lines = Lines(table);
        size_t from = lines[0].find("LEFT"), to = lines[0].find("LAST");
        std::string out;
        for (auto &line : lines)
            out += (line.size() > to ? line.replace(from, to - from, to - from, ' ') : line) + "\n";
        return out;
    };
    auto jsonWithoutLeft = [](const std::string &text) {
        json list = json::parse(text);
        for (auto &e : list) {
            e.erase("SecondsLeft");
            e.erase("SecondsLeftInForce");
        }
        return list;
    };
    std::string memText = Ok({"event", "list"}).out, memJson = Ok({"event", "list", "--json"}).out;
    for (const char *rows : {"1", "7", "64", "100"}) {
        How how;
        how.env["KOSCHED_LIST_RUN_ROWS"] = rows;
        how.env["TMPDIR"] = spill;
        std::string text = Ok({"event", "list"}, how).out;
        EXPECT_TRUE(withoutLeft(memText) == withoutLeft(text)) << rows << "\n" << text;
        EXPECT_TRUE(jsonWithoutLeft(memJson) == jsonWithoutLeft(Ok({"event", "list", "--json"}, how).out)) << rows;
        EXPECT_TRUE(std::filesystem::is_empty(spill)) << rows;
    }
    // The sort itself: next fire times ascending, none last.
    json list = json::parse(memJson);
    ASSERT_EQ(151u, list.size());
    std::string previous;
    bool none = false;
    for (const auto &e : list) {
        if (e["NextFireTimeInForce"].is_null()) {
            none = true;
            continue;
        }
        EXPECT_FALSE(none) << e.dump();
        std::string t = e["NextFireTimeInForce"];
        EXPECT_LE(previous, t);
        previous = t;
    }
    // The wide name sorts near the end and still sets the column's width.
    std::vector<std::string> lines = Lines(memText);
    EXPECT_EQ(0u, lines[0].find("APPLICATION  EVENT" + std::string(29, ' ') + "  TYPE")) << lines[0];
}

// A temporary file that cannot be made or written fails the listing with a
// message naming its directory and exit code 1; nothing is printed, nothing
// is cut short silently.
TEST_F(List, ATemporaryFileThatFailsIsAnError)
{
    Ok({"app", "create", "Demo"});
    std::vector<Preset> events;
    for (unsigned i = 0; i < 300; ++i)
        events.push_back({"Event" + std::to_string(i) + std::string(200, 'x'), 2031, 1, 1 + i % 28, 0, 0});
    ImportPresets("Demo", events);
    std::ofstream(dir_ + "/plain-file") << "x";
    const struct {
        std::string tmpdir;
        rlim_t fileSizeLimit;
        const char *message;
    } cases[] = {
        {dir_ + "/missing", 0, "No such file or directory"},
        {dir_ + "/plain-file", 0, "Not a directory"},
        // The file cannot grow past the limit (which leaves room for the store's
        // shared-memory file).
        {dir_, 65536, "File too large"},
    };
    for (const auto &c : cases) {
        for (const char *format : {"", "--json"}) {
            How how;
            how.env["KOSCHED_LIST_RUN_ROWS"] = "4";
            how.env["TMPDIR"] = c.tmpdir;
            how.fileSizeLimit = c.fileSizeLimit;
            std::vector<std::string> args = {"event", "list"};
            if (*format)
                args.push_back(format);
            Result r = Listing(args, how);
            std::string what = c.tmpdir + " " + format;
            EXPECT_EQ(1, r.code) << what << "\n" << r.err;
            EXPECT_NE(std::string::npos, r.err.find("temporary file in " + c.tmpdir)) << what << "\n" << r.err;
            EXPECT_NE(std::string::npos, r.err.find(c.message)) << what << "\n" << r.err;
            EXPECT_EQ("", r.out) << what;
        }
    }
    // A listing that fits one run needs no temporary file.
    How how;
    how.env["TMPDIR"] = dir_ + "/missing";
    EXPECT_EQ(303u, Lines(Ok({"event", "list"}, how).out).size());
}

} // namespace

int main(int argc, char **argv)
{
    setenv("LC_ALL", "C.UTF-8", 1);
    setlocale(LC_ALL, "");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
