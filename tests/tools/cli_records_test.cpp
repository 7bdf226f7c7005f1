// cli_records_test.cpp - applications, events and menu items through the real
// kosched: create, show, set and delete, two processes changing one record at
// once, and the listings of the records (long ones, control characters, a
// record the library cannot read).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "kosched_registry.h"
#include "support/cli_fixture.h"

using json = nlohmann::json;
using namespace kstest::cli;

namespace {

TEST_F(Cli, ApplicationsAreCreatedShownChangedAndDeleted)
{
    Ok({"app",         "create",     "Demo",        "--app-name", "Demo App",    "--app-icon", "a.ico",
        "--base-path", "/opt/demo",  "--main-icon", "m.ico",      "--menu-info", "info",       "--menu-text",
        "Demo",        "--tool-tip", "tip",         "--display",  "4294967295",  "--grouping", "7"});
    json j = json::parse(Ok({"app", "show", "Demo", "--json"}).out);
    EXPECT_EQ("Demo", j["Application"]);
    EXPECT_EQ("Demo App", j["AppName"]);
    EXPECT_EQ("a.ico", j["AppIcon"]);
    EXPECT_EQ("/opt/demo\\", j["BasePath"]);
    EXPECT_EQ("m.ico", j["MainIcon"]);
    EXPECT_EQ("info", j["MenuInfo"]);
    EXPECT_EQ("Demo", j["MenuText"]);
    EXPECT_EQ("tip", j["ToolTip"]);
    EXPECT_EQ(4294967295u, j["Display"]);
    EXPECT_EQ(7u, j["Grouping"]);

    // A set changes the given fields only; "" clears one.
    Ok({"app", "set", "Demo", "--tool-tip", "new tip", "--menu-info", "", "--display", "0"});
    j = json::parse(Ok({"app", "show", "Demo", "--json"}).out);
    EXPECT_EQ("new tip", j["ToolTip"]);
    EXPECT_TRUE(j["MenuInfo"].is_null());
    EXPECT_EQ(0u, j["Display"]);
    EXPECT_EQ("Demo App", j["AppName"]);
    EXPECT_EQ(7u, j["Grouping"]);

    std::string text = Ok({"app", "show", "Demo"}).out;
    EXPECT_NE(std::string::npos, text.find("ToolTip:     new tip")) << text;

    Result list = Ok({"app", "list"});
    EXPECT_NE(std::string::npos, list.out.find("APPLICATION")) << list.out;
    EXPECT_NE(std::string::npos, list.out.find("Demo App")) << list.out;
    json all = json::parse(Ok({"app", "list", "--json"}).out);
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ("Demo", all[0]["Application"]);

    // The longest base path the store keeps whole.
    std::string longest(258, 'p');
    Ok({"app", "set", "Demo", "--base-path", longest});
    EXPECT_EQ(longest + "\\", json::parse(Ok({"app", "show", "Demo", "--json"}).out)["BasePath"]);
    Ok({"app", "set", "Demo", "--base-path", longest + "\\"});
    EXPECT_EQ(longest + "\\", json::parse(Ok({"app", "show", "Demo", "--json"}).out)["BasePath"]);

    Ok({"app", "delete", "Demo"});
    EXPECT_EQ(0u, json::parse(Ok({"app", "list", "--json"}).out).size());
    EXPECT_EQ("no applications\n", Ok({"app", "list"}).out);
}

TEST_F(Cli, MenuItemsAreListedFromTheMenuGroupKey)
{
    Ok({"app", "create", "Demo"});
    EXPECT_EQ("no menu items\n", Ok({"menu", "list", "Demo"}).out);
    Ok({"menu", "create", "Demo", "Open", "--cmd", "demo --open", "--icon", "open.ico"});
    Ok({"menu", "create", "Demo", "About", "--cmd", "demo --about"});
    json list = json::parse(Ok({"menu", "list", "Demo", "--json"}).out);
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("About", list[0]["Menu"]); // the registry's order
    EXPECT_TRUE(list[0]["ItemIcon"].is_null());
    EXPECT_EQ("Open", list[1]["Menu"]);
    EXPECT_EQ("demo --open", list[1]["ItemCmd"]);
    EXPECT_EQ("open.ico", list[1]["ItemIcon"]);
    std::string table = Ok({"menu", "list", "Demo"}).out;
    EXPECT_NE(std::string::npos, table.find("demo --about")) << table;

    Ok({"menu", "set", "Demo", "Open", "--icon", ""});
    json m = json::parse(Ok({"menu", "show", "Demo", "Open", "--json"}).out);
    EXPECT_EQ("demo --open", m["ItemCmd"]);
    EXPECT_TRUE(m["ItemIcon"].is_null());
    EXPECT_NE(std::string::npos, Ok({"menu", "show", "Demo", "Open"}).out.find("ItemCmd:     demo --open"));

    Ok({"menu", "delete", "Demo", "Open"});
    EXPECT_EQ(1u, json::parse(Ok({"menu", "list", "Demo", "--json"}).out).size());
}

// Two processes change the same record at once: each read-change-write is one
// group, so two sets of different fields both stay, and of two creates of one
// new record exactly one succeeds (the other says it exists).
TEST_F(Cli, ConcurrentChangesOfOneRecordLoseNothing)
{
    Ok({"app", "create", "Demo"});
    Ok({"event", "create", "Demo", "E", "--every", "1h"});
    Ok({"menu", "create", "Demo", "M"});
    const int rounds = 12;
    for (int round = 0; round < rounds; ++round) {
        std::string n = std::to_string(round);
        const struct {
            std::vector<std::string> first, second, show;
            const char *firstField, *secondField;
        } sets[] = {
            {{"event", "set", "Demo", "E", "--description", "d" + n},
             {"event", "set", "Demo", "E", "--display-name", "n" + n},
             {"event", "show", "Demo", "E", "--json"},
             "Description",
             "DisplayName"},
            {{"app", "set", "Demo", "--tool-tip", "t" + n},
             {"app", "set", "Demo", "--app-name", "a" + n},
             {"app", "show", "Demo", "--json"},
             "ToolTip",
             "AppName"},
            {{"menu", "set", "Demo", "M", "--cmd", "c" + n},
             {"menu", "set", "Demo", "M", "--icon", "i" + n},
             {"menu", "show", "Demo", "M", "--json"},
             "ItemCmd",
             "ItemIcon"},
        };
        for (const auto &c : sets) {
            Proc a = Spawn(c.first), b = Spawn(c.second);
            Result ra = Finish(a), rb = Finish(b);
            EXPECT_EQ(0, ra.code) << ra.err;
            EXPECT_EQ(0, rb.code) << rb.err;
            json j = json::parse(Ok(c.show).out);
            EXPECT_EQ(c.first.back(), j[c.firstField]) << "round " << round << ": " << j.dump();
            EXPECT_EQ(c.second.back(), j[c.secondField]) << "round " << round << ": " << j.dump();
        }
        const struct {
            std::vector<std::string> first, second, show;
            const char *field;
        } creates[] = {
            {{"event", "create", "Demo", "New" + n, "--execute", "first"},
             {"event", "create", "Demo", "New" + n, "--execute", "second"},
             {"event", "show", "Demo", "New" + n, "--json"},
             "ExecuteCmd"},
            {{"app", "create", "App" + n, "--tool-tip", "first"},
             {"app", "create", "App" + n, "--tool-tip", "second"},
             {"app", "show", "App" + n, "--json"},
             "ToolTip"},
            {{"menu", "create", "Demo", "Item" + n, "--cmd", "first"},
             {"menu", "create", "Demo", "Item" + n, "--cmd", "second"},
             {"menu", "show", "Demo", "Item" + n, "--json"},
             "ItemCmd"},
        };
        for (const auto &c : creates) {
            Proc a = Spawn(c.first), b = Spawn(c.second);
            Result ra = Finish(a), rb = Finish(b);
            EXPECT_EQ(1, (ra.code == 0) + (rb.code == 0)) << ra.err << rb.err;
            const Result &lost = ra.code == 0 ? rb : ra;
            EXPECT_EQ(1, lost.code);
            EXPECT_NE(std::string::npos, lost.err.find("already exists")) << lost.err;
            json j = json::parse(Ok(c.show).out);
            EXPECT_EQ(ra.code == 0 ? "first" : "second", j[c.field]) << "round " << round;
        }
    }
}

// Listings print as the library enumerates: more events than a table
// measures (its first 1,000 rows) still list whole, aligned by those rows, a
// wider cell later still two spaces from the next; JSON is one array.
// A listing's column widths are those of its widest cells over all its rows.
TEST_F(Cli, LongListingsAreAlignedOverAllTheirRows)
{
    Ok({"app", "create", "Demo"});
    Ok({"event", "create", "Demo", "E", "--every", "2h", "--execute", "x"});
    // The event's keys, copied under other names: a store of many events made
    // in one import.
    std::string tree = Export();
    std::string eventKey = "[" + Root() + "\\Demo\\Events\\E";
    size_t from = tree.find(eventKey);
    ASSERT_NE(std::string::npos, from) << tree;
    std::string event = tree.substr(from);
    const int count = 1200;
    std::string file = "REGEDIT4\r\n\r\n";
    auto copy = [&](const std::string &name) {
        std::string text = event;
        for (size_t at = 0; (at = text.find(eventKey, at)) != std::string::npos; at += eventKey.size())
            text.replace(at, eventKey.size(), "[" + Root() + "\\Demo\\Events\\" + name);
        file += text;
    };
    char name[16];
    for (int i = 0; i < count - 2; ++i) {
        snprintf(name, sizeof name, "E%04d", i);
        copy(name);
    }
    std::string wide = "Z" + std::string(40, 'w');
    copy(wide);
    WriteFile(dir_ + "/many.reg", file);
    Ok({"import", dir_ + "/many.reg"});

    std::string table = Ok({"event", "list"}).out;
    std::istringstream lines(table);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line))
        all.push_back(line);
    ASSERT_EQ((size_t)count + 3, all.size()) << table.substr(0, 500);
    std::string pad(wide.size() - 1, ' ');
    EXPECT_EQ(0u,
              all[0].find("APPLICATION  EVENT" + std::string(wide.size() - 5, ' ') + "  TYPE  SCHEDULE       NEXT  "))
        << all[0];
    EXPECT_EQ(0u, all[1].find("Demo         E" + pad + "  -     every 2 hours  ")) << all[1];
    EXPECT_EQ(0u, all[2].find("Demo         E0000" + pad.substr(4) + "  -     every 2 hours  ")) << all[2];
    EXPECT_EQ(0u, all[count].find("Demo         " + wide + "  -     every 2 hours  ")) << all[count];
    EXPECT_EQ("", all[count + 1]);
    EXPECT_EQ(std::to_string(count) + " events", all[count + 2]);

    json list = json::parse(Ok({"event", "list", "--json"}).out);
    ASSERT_EQ((size_t)count, list.size());
    EXPECT_EQ("E", list[0]["Event"]);
    EXPECT_EQ("E1197", list[count - 2]["Event"]);
    EXPECT_EQ(wide, list[count - 1]["Event"]);
    EXPECT_EQ("x", list[count - 1]["ExecuteCmd"]);
    EXPECT_EQ("[]\n", Ok({"--registry", EmptyStore("empty.db"), "event", "list", "--json"}).out);
    std::string apps = Ok({"app", "list"}).out;
    EXPECT_NE(std::string::npos, apps.find("Demo         -         1200    0")) << apps;
}

// Names and texts with control characters are shown escaped in text output,
// so that they cannot end a line or drive the terminal; JSON escapes them.
TEST_F(Cli, ListingsShowControlCharactersEscaped)
{
    std::string app = "Evil\n\x1b[2J";
    Ok({"app", "create", app, "--tool-tip",
        "tab\there\r\x7f \xc2\x9b"
        "31m caf\xc3\xa9 \xff"});
    Ok({"event", "create", app, "E\x1b]0;title\x07", "--every", "1h"});
    Ok({"menu", "create", app, "M", "--cmd", "run\nme"});
    const struct {
        std::vector<std::string> args;
        std::string shown;
    } cases[] = {
        {{"app", "list"}, "Evil\\n\\x1b[2J "},
        {{"app", "show", app}, "ToolTip:     tab\\there\\r\\x7f \\xc2\\x9b31m caf\xc3\xa9 \\xff\n"},
        {{"event", "list"}, "E\\x1b]0;title\\x07 "},
        {{"event", "show", app, "E\x1b]0;title\x07"}, "Event:           E\\x1b]0;title\\x07\n"},
        {{"menu", "list", app}, "run\\nme"},
        {{"menu", "show", app, "M"}, "ItemCmd:     run\\nme\n"},
        {{"app", "set", app, "--display", "1"}, "set application Evil\\n\\x1b[2J\n"},
    };
    for (const auto &c : cases) {
        Result r = Ok(c.args);
        EXPECT_NE(std::string::npos, r.out.find(c.shown)) << ::testing::PrintToString(c.args) << "\n" << r.out;
        EXPECT_EQ(std::string::npos, r.out.find('\x1b')) << ::testing::PrintToString(c.args);
        EXPECT_EQ(std::string::npos, r.out.find("\xc2\x9b")) << ::testing::PrintToString(c.args);
    }
    Result r = Kosched({"event", "show", app, "Missing\x1b[0m"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("event \"Missing\\x1b[0m\" of \"Evil\\n\\x1b[2J\" does not exist"))
        << r.err;
    EXPECT_EQ(std::string::npos, r.err.find('\x1b'));
    // JSON carries the exact text, escaped as JSON escapes control characters.
    json j = json::parse(Ok({"app", "show", app, "--json"}).out);
    EXPECT_EQ(app, j["Application"]);
    std::string raw = Ok({"event", "list", "--json"}).out;
    EXPECT_NE(std::string::npos, raw.find("\"E\\u001b]0;title\\u0007\"")) << raw;
    EXPECT_EQ(std::string::npos, raw.find('\x1b'));
}

// An event record the library cannot read (its key name too long for the
// library's paths, as another program could write it through the registry
// API) is skipped with a warning that names it; the listings show the rest.
TEST_F(Cli, ADamagedEventRecordIsSkippedWithAWarningAndTheOtherEventsAreListed)
{
    Ok({"app", "create", "Demo"});
    Ok({"event", "create", "Demo", "Alpha", "--every", "1h"});
    Ok({"event", "create", "Demo", "Zulu", "--every", "1h"});
    std::string name(255, 'M');
    std::string path = "Software\\Kovane\\Kovane Shared Components\\Tessary\\Settings\\Demo\\Events\\" + name;
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key));
    RegCloseKey(key);
    const std::string warning = "kosched: warning: skipped event \"" + name +
                                "\" of \"Demo\": cannot read the record: "
                                "status 206";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"event", "list"}, {"event", "list", "Demo", "--json"}, {"app", "list"}}) {
        Result r = Kosched(args);
        EXPECT_EQ(0, r.code) << ::testing::PrintToString(args) << ": " << r.err;
        EXPECT_NE(std::string::npos, r.err.find(warning)) << ::testing::PrintToString(args) << ": " << r.err;
        if (args[0] == "event") {
            EXPECT_NE(std::string::npos, r.out.find("Alpha")) << r.out;
            EXPECT_NE(std::string::npos, r.out.find("Zulu")) << r.out;
        } else {
            EXPECT_NE(std::string::npos, r.out.find("Demo         -         2 ")) << r.out;
        }
    }
}

} // namespace
