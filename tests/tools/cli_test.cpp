// cli_test.cpp - the kosched command line as a user runs it: the real binary in
// a child process, with its own store and runtime directory per test; its
// standard output, standard error and exit code are what is checked.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using json = nlohmann::json;

namespace {

struct Result {
    int code = -1;
    std::string out, err;
};

std::string Root() { return "HKEY_LOCAL_MACHINE\\Software\\Kovane\\Kovane Shared Components\\Tessary\\Settings"; }

// A running child with its standard output on a pipe.
struct Proc {
    pid_t pid = -1;
    int out = -1, err = -1;
};

Proc Spawn(const std::vector<std::string> &args)
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        abort();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        std::vector<char *> argv;
        std::string bin = KOSCHED_BIN;
        argv.push_back(bin.data());
        std::vector<std::string> copy = args;
        for (auto &a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    return Proc{pid, out[0], err[0]};
}

// Reads both pipes to their end and waits for the child.
Result Finish(Proc p, std::string out = "")
{
    Result r;
    r.out = out;
    struct pollfd fds[2] = {{p.out, POLLIN, 0}, {p.err, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, n);
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    waitpid(p.pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

Result Kosched(const std::vector<std::string> &args) { return Finish(Spawn(args)); }

// Reads the child's standard output up to and including a line that holds `what`.
std::string ReadUntil(Proc &p, const std::string &what)
{
    std::string got;
    char c;
    std::string line;
    while (read(p.out, &c, 1) == 1) {
        got.push_back(c);
        line.push_back(c);
        if (c == '\n') {
            if (line.find(what) != std::string::npos)
                break;
            line.clear();
        }
    }
    return got;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// UTF-8 text as UTF-16LE, with or without the byte order mark.
std::string Utf16(const std::string &utf8, bool bom)
{
    std::string out = bom ? std::string("\xFF\xFE", 2) : "";
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = utf8[i];
        unsigned long cp;
        int n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            n = 3;
        } else {
            cp = c & 0x07;
            n = 4;
        }
        for (int k = 1; k < n; ++k)
            cp = (cp << 6) | (utf8[i + k] & 0x3F);
        i += n;
        auto unit = [&out](unsigned long u) {
            out.push_back((char)(u & 0xFF));
            out.push_back((char)(u >> 8));
        };
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

// UTF-16LE bytes of a text as the comma-separated hex of a .reg file.
std::string HexOf(const std::string &bytes)
{
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        snprintf(buf, sizeof buf, "%02x", (unsigned char)bytes[i]);
        out += (i ? "," : "") + std::string(buf);
    }
    return out;
}

class Cli : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kosched-cli-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(nullptr, mkdtemp(buffer.data()));
        dir_ = buffer.data();
        store_ = dir_ + "/registry.db";
        setenv("KOSCHED_REGISTRY", store_.c_str(), 1);
        setenv("KOSCHED_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        setenv("LC_ALL", "C.UTF-8", 1);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // Runs and expects success.
    Result Ok(const std::vector<std::string> &args)
    {
        Result r = Kosched(args);
        EXPECT_EQ(0, r.code) << "kosched " << ::testing::PrintToString(args) << "\nstdout: " << r.out
                             << "\nstderr: " << r.err;
        return r;
    }
    std::string Export()
    {
        Result r = Ok({"export"});
        return r.out;
    }
    void Sample(bool createApp = true)
    {
        if (createApp)
            Ok({"app", "create", "Demo", "--app-name", "Demo App", "--base-path", "/opt/demo", "--tool-tip",
                "a demo", "--display", "3"});
        Ok({"event", "create", "Demo", "Backup", "--every", "2h", "--display-name", "Nightly backup",
            "--execute", "backup --all", "--event-type", "Public", "--options", "TriggerIfMissed"});
        Ok({"event", "create", "Demo", "Greeting", "--at", "2030-12-24T09:00", "--every", "1d", "--allow",
            "PresetTime,Interval"});
        Ok({"menu", "create", "Demo", "Open", "--cmd", "demo --open", "--icon", "demo.ico"});
    }
    std::string dir_, store_;
};

// --- the command line itself ------------------------------------------------------

TEST_F(Cli, EveryCommandHasHelp)
{
    const std::vector<std::vector<std::string>> commands = {
        {}, {"app"}, {"app", "list"}, {"app", "show"}, {"app", "create"}, {"app", "set"}, {"app", "delete"},
        {"event"}, {"event", "list"}, {"event", "show"}, {"event", "create"}, {"event", "set"},
        {"event", "delete"}, {"menu"}, {"menu", "list"}, {"menu", "show"}, {"menu", "create"},
        {"menu", "set"}, {"menu", "delete"}, {"export"}, {"import"}, {"refresh"}, {"host"},
    };
    for (const auto &command : commands) {
        std::vector<std::string> args = command;
        args.push_back("--help");
        Result r = Kosched(args);
        std::string path = "kosched";
        for (const auto &c : command)
            path += " " + c;
        EXPECT_EQ(0, r.code) << path;
        EXPECT_NE(std::string::npos, r.out.find("Usage: " + path)) << path << "\n" << r.out;
    }
}

// Wrong command lines: exit code 2, a message that names the fault, nothing stored.
TEST_F(Cli, BadCommandLinesAreRefusedWithAClearMessage)
{
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{}, "A subcommand is required"},
        {{"frobnicate"}, "frobnicate"},
        {{"app", "list", "--bogus"}, "--bogus"},
        {{"event", "show", "Demo"}, "event is required"},
        {{"app", "create", ""}, "application name must not be empty"},
        {{"event", "create", "Demo", "E", "--every", "2x"}, "unknown unit \"x\""},
        {{"event", "create", "Demo", "E", "--every", "often"}, "a period is a whole number and a unit"},
        {{"event", "create", "Demo", "E", "--every", "2"}, "a period is a whole number and a unit"},
        {{"event", "create", "Demo", "E", "--every", "0h"}, "out of range"},
        {{"event", "create", "Demo", "E", "--every=-1h"}, "a period is a whole number and a unit"},
        {{"event", "create", "Demo", "E", "--every", "24856d"}, "at most 2147483647 seconds"},
        {{"event", "create", "Demo", "E", "--every", "1h", "--units", "Hours"}, "are alternatives"},
        {{"event", "create", "Demo", "E", "--at", "2026-02-29T09:00"}, "day out of range: 1 to 28"},
        {{"event", "create", "Demo", "E", "--at", "2026-13-01"}, "month out of range"},
        {{"event", "create", "Demo", "E", "--at", "2026-12-24T24:00"}, "hour out of range"},
        {{"event", "create", "Demo", "E", "--at", "1600-01-01"}, "year out of range"},
        {{"event", "create", "Demo", "E", "--at", "tomorrow"}, "a date and time is YYYY-MM-DD"},
        {{"event", "create", "Demo", "E", "--type", "Sometimes"}, "unknown schedule type"},
        {{"event", "create", "Demo", "E", "--type", "8"}, "schedule type out of range: 0 to 7"},
        {{"event", "create", "Demo", "E", "--event-type", "Secret"}, "unknown event type"},
        {{"event", "create", "Demo", "E", "--event-type", "4"}, "event type out of range: 0 to 3"},
        {{"event", "create", "Demo", "E", "--event-type", "4294967295"}, "event type out of range"},
        {{"event", "create", "Demo", "E", "--units", "6"}, "unit out of range: 0 to 5"},
        {{"event", "create", "Demo", "E", "--units", "Months"}, "unknown unit"},
        {{"event", "create", "Demo", "E", "--units", "Hours", "--value", "2147483648"}, "out of range"},
        {{"event", "create", "Demo", "E", "--units", "Days", "--value", "24856"}, "at most 2147483647 seconds"},
        {{"event", "create", "Demo", "E", "--units", "Days", "--value=-1"}, "not negative"},
        {{"event", "create", "Demo", "E", "--allow", "Interval,Daily"}, "unknown schedule type \"Daily\""},
        {{"event", "create", "Demo", "E", "--allow", "0x80"}, "only the bits 0x7F exist"},
        {{"event", "create", "Demo", "E", "--options", "8"}, "only the bits 0x7 exist"},
        {{"event", "create", "Demo", "E", "--options", "Quietly"}, "unknown option"},
        {{"app", "create", "Demo", "--display=-1"}, "out of range: 0 to 4294967295"},
        {{"app", "create", "Demo", "--grouping", "4294967296"}, "out of range: 0 to 4294967295"},
        {{"app", "create", "Demo", "--display", "three"}, "not a number"},
        {{"app", "create", "Demo", "--base-path", std::string(259, 'p')}, "a base path is at most 258 characters"},
        {{"host", "--count", "x"}, "not a number"},
    };
    for (const auto &c : cases) {
        Result r = Kosched(c.args);
        std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(2, r.code) << what << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << what << "\nstderr: " << r.err;
        EXPECT_TRUE(r.out.empty()) << what << "\nstdout: " << r.out;
    }
    EXPECT_EQ("REGEDIT4\r\n\r\n", Export());
}

// Names that do not exist: exit code 1 and the reason on standard error.
TEST_F(Cli, UnknownNamesFailWithTheStatus)
{
    Ok({"app", "create", "Known"});
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"app", "show", "Nope"}, "application \"Nope\" is not registered"},
        {{"app", "set", "Nope", "--tool-tip", "x"}, "application \"Nope\" is not registered"},
        {{"app", "delete", "Nope"}, "status 2 (ERROR_FILE_NOT_FOUND"},
        {{"event", "list", "Nope"}, "application \"Nope\" is not registered"},
        {{"event", "show", "Nope", "E"}, "application \"Nope\" is not registered"},
        {{"event", "create", "Nope", "E", "--every", "1h"}, "application \"Nope\" is not registered"},
        {{"event", "set", "Nope", "E"}, "application \"Nope\" is not registered"},
        {{"event", "delete", "Nope", "E"}, "application \"Nope\" is not registered"},
        {{"event", "show", "Known", "Missing"}, "event \"Missing\" of \"Known\" does not exist"},
        {{"event", "set", "Known", "Missing", "--every", "1h"}, "event \"Missing\" of \"Known\" does not exist"},
        {{"event", "delete", "Known", "Missing"}, "the event does not exist"},
        {{"menu", "list", "Nope"}, "application \"Nope\" is not registered"},
        {{"menu", "create", "Nope", "M"}, "application \"Nope\" is not registered"},
        {{"menu", "show", "Known", "Missing"}, "menu item \"Missing\" of \"Known\" does not exist"},
        {{"menu", "delete", "Known", "Missing"}, "the menu item does not exist"},
        {{"app", "create", "Known"}, "already exists"},
    };
    for (const auto &c : cases) {
        Result r = Kosched(c.args);
        std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(1, r.code) << what << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << what << "\nstderr: " << r.err;
        EXPECT_EQ(0u, r.err.rfind("kosched: ", 0)) << r.err;
    }
}

TEST_F(Cli, AStoreFileThatIsNotADatabaseIsReported)
{
    WriteFile(store_, std::string(4096, 'x'));
    WriteFile(dir_ + "/ok.reg", "REGEDIT4\r\n\r\n[" + Root() + "\\A]\r\n\"V\"=\"1\"\r\n");
    const std::vector<std::vector<std::string>> commands = {
        {"app", "list"}, {"event", "list"}, {"app", "create", "A"}, {"export"}, {"import", dir_ + "/ok.reg"},
    };
    for (const auto &args : commands) {
        Result r = Kosched(args);
        EXPECT_EQ(1, r.code) << ::testing::PrintToString(args);
        EXPECT_NE(std::string::npos, r.err.find("1009")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(store_)) << r.err;
    }
    EXPECT_EQ(std::string(4096, 'x'), ReadFile(store_));
}

TEST_F(Cli, RegistryOptionPicksTheStore)
{
    std::string other = dir_ + "/other.db";
    Ok({"--registry", other, "app", "create", "Elsewhere"});
    Ok({"app", "create", "Here"});
    // The option works before and after the command.
    EXPECT_NE(std::string::npos, Ok({"app", "list", "--registry", other}).out.find("Elsewhere"));
    EXPECT_EQ(std::string::npos, Ok({"--registry", other, "app", "list"}).out.find("Here"));
    EXPECT_EQ(std::string::npos, Ok({"app", "list"}).out.find("Elsewhere"));
}

// --- applications, events, menu items -----------------------------------------

TEST_F(Cli, ApplicationsAreCreatedShownChangedAndDeleted)
{
    Ok({"app", "create", "Demo", "--app-name", "Demo App", "--app-icon", "a.ico", "--base-path", "/opt/demo",
        "--main-icon", "m.ico", "--menu-info", "info", "--menu-text", "Demo", "--tool-tip", "tip", "--display",
        "4294967295", "--grouping", "7"});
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

TEST_F(Cli, EventsCarryEveryFieldAndListLikeTimers)
{
    Ok({"app", "create", "Demo"});
    Ok({"event", "create", "Demo", "Full", "--display-name", "Full event", "--description", "all fields",
        "--icon", "e.ico", "--execute", "x", "--start", "s", "--close", "c", "--abort", "a", "--update", "u",
        "--properties", "p", "--progress", "g", "--event-type", "security", "--allow", "all", "--every",
        "90min", "--options", "TriggerIfMissed,PostInstall"});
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
    EXPECT_EQ(90, e["DefaultSchedule"]["ScheduleValue"]);
    EXPECT_EQ(json::array({"TriggerIfMissed", "PostInstall"}), e["DefaultSchedule"]["Options"]);
    EXPECT_EQ("every 90 minutes", e["DefaultSchedule"]["Text"]);
    EXPECT_TRUE(e["LastFireTime"].is_null());
    // Never fired: due now.
    EXPECT_FALSE(e["NextFireTime"].is_null());
    EXPECT_EQ(0, e["SecondsLeft"]);

    // Set: the given fields change, the others stay; a schedule replaces the
    // schedule but keeps its options.
    Ok({"event", "set", "Demo", "Full", "--description", "", "--at", "2031-01-02T03:04:05"});
    e = json::parse(Ok({"event", "show", "Demo", "Full", "--json"}).out);
    EXPECT_TRUE(e["Description"].is_null());
    EXPECT_EQ("Full event", e["DisplayName"]);
    EXPECT_EQ("PresetTime", e["DefaultSchedule"]["ScheduleType"]);
    EXPECT_EQ("2031-01-02T03:04:05", e["DefaultSchedule"]["StartTime"]);
    EXPECT_EQ("at 2031-01-02 03:04:05", e["DefaultSchedule"]["Text"]);
    EXPECT_EQ(json::array({"TriggerIfMissed", "PostInstall"}), e["DefaultSchedule"]["Options"]);
    EXPECT_EQ("2031-01-02T03:04:05", e["NextFireTime"]);
    EXPECT_GT(e["SecondsLeft"].get<long long>(), 0);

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
        std::vector<std::string> args = {"event", "set", "Demo", "Full"};
        args.insert(args.end(), s.schedule.begin(), s.schedule.end());
        Ok(args);
        e = json::parse(Ok({"event", "show", "Demo", "Full", "--json"}).out);
        EXPECT_EQ(s.words, e["DefaultSchedule"]["Text"]) << ::testing::PrintToString(s.schedule);
    }

    Sample(false);
    std::string table = Ok({"event", "list"}).out;
    for (const char *column : {"APPLICATION", "EVENT", "TYPE", "SCHEDULE", "NEXT", "LEFT", "LAST"})
        EXPECT_NE(std::string::npos, table.find(column)) << table;
    EXPECT_NE(std::string::npos, table.find("every 2 hours")) << table;
    EXPECT_NE(std::string::npos, table.find("at 2030-12-24 09:00, then every day")) << table;
    EXPECT_NE(std::string::npos, table.find("2030-12-24 09:00:00")) << table;
    EXPECT_NE(std::string::npos, table.find("3 events")) << table;
    json list = json::parse(Ok({"event", "list", "Demo", "--json"}).out);
    ASSERT_EQ(3u, list.size());
    EXPECT_EQ("Backup", list[0]["Event"]);
    EXPECT_EQ(json::array({"Interval"}), list[0]["AllowFlags"]); // create's default: the schedule's type
    EXPECT_EQ("Full", list[1]["Event"]);
    EXPECT_EQ("Greeting", list[2]["Event"]);
    EXPECT_EQ("2030-12-24T09:00:00", list[2]["NextFireTime"]);

    Ok({"event", "delete", "Demo", "Full"});
    EXPECT_EQ(2u, json::parse(Ok({"event", "list", "--json"}).out).size());
}

// The current schedule is the host's: the tool writes it only once the host
// created it, and reads the host's last fire time from it.
TEST_F(Cli, TheCurrentScheduleIsWrittenOnlyOnceTheHostCreatedIt)
{
    Ok({"app", "create", "Demo"});
    Ok({"event", "create", "Demo", "E", "--every", "1d"});
    Result r = Kosched({"event", "set", "Demo", "E", "--current-every", "2h"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("is the host's")) << r.err;

    // What a host writes: the key and the last fire time.
    std::string key = Root() + "\\Demo\\Events\\E\\CurrentSchedule";
    WriteFile(dir_ + "/host.reg", "REGEDIT4\r\n\r\n[" + key +
                                      "]\r\n\"LFT_Year\"=dword:000007e8\r\n\"LFT_Month\"=dword:00000003\r\n"
                                      "\"LFT_Day\"=dword:00000004\r\n\"LFT_Hour\"=dword:00000005\r\n");
    Ok({"import", dir_ + "/host.reg"});
    Ok({"event", "set", "Demo", "E", "--current-every", "2h", "--current-options", "IdleTimeOnly"});
    json e = json::parse(Ok({"event", "show", "Demo", "E", "--json"}).out);
    EXPECT_EQ("every 2 hours", e["CurrentSchedule"]["Text"]);
    EXPECT_EQ(json::array({"IdleTimeOnly"}), e["CurrentSchedule"]["Options"]);
    EXPECT_EQ("every day", e["DefaultSchedule"]["Text"]);
    EXPECT_EQ("2024-03-04T05:00:00", e["LastFireTime"]);
    EXPECT_NE(std::string::npos, Ok({"event", "list"}).out.find("2024-03-04 05:00:00"));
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

// --- export and import ----------------------------------------------------------

TEST_F(Cli, ExportImportIntoAnEmptyStoreAndExportAgainGivesTheSameFile)
{
    Sample();
    // Values the library never writes, as another program might store them.
    WriteFile(dir_ + "/odd.reg",
              "REGEDIT4\r\n\r\n[" + Root() +
                  "\\Demo\\Extra]\r\n@=\"default \\\"quoted\\\" C:\\\\path\"\r\n\"Short\"=hex(4):01,00\r\n"
                  "\"Bytes\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,18,19,\\\r\n"
                  "  1a,1b,1c,1d,1e,1f\r\n\"NoZero\"=hex(1):41,42\r\n\"Lines\"=hex(1):61,0d,0a,62,00\r\n"
                  "\"Empty\"=hex(0):\r\n\"Multi\"=hex(7):61,00,62,00,00\r\n\"Q\"=hex(b):01,02,03,04,05,06,07,08\r\n");
    Ok({"import", dir_ + "/odd.reg"});
    std::string first = Export();
    EXPECT_EQ(0u, first.rfind("REGEDIT4\r\n\r\n[" + Root() + "]\r\n", 0)) << first;
    EXPECT_NE(std::string::npos, first.find("\"Version\"=dword:00020000\r\n")) << first;
    EXPECT_NE(std::string::npos, first.find("\"ScheduleUnits\"=\"Hours\"\r\n")) << first;
    EXPECT_NE(std::string::npos, first.find("\"Short\"=hex(4):01,00\r\n")) << first;
    EXPECT_NE(std::string::npos, first.find("\"NoZero\"=hex(1):41,42\r\n")) << first;

    Ok({"export", dir_ + "/tree.reg"});
    EXPECT_EQ(first, ReadFile(dir_ + "/tree.reg"));
    std::string fresh = dir_ + "/fresh.db";
    Ok({"--registry", fresh, "import", dir_ + "/tree.reg"});
    EXPECT_EQ(first, Ok({"--registry", fresh, "export"}).out);
    // The imported tree reads back through the library as it was written.
    auto events = [&](const std::vector<std::string> &registry) {
        std::vector<std::string> args = registry;
        args.insert(args.end(), {"event", "list", "--json"});
        json list = json::parse(Ok(args).out);
        // Counted from the moment of the listing (an event that never fired and
        // has no start time is due now), which differs between the two
        // listings when a second boundary falls between them.
        for (auto &e : list) {
            e.erase("SecondsLeft");
            if (e["LastFireTime"].is_null() && e["DefaultSchedule"]["StartTime"].is_null())
                e.erase("NextFireTime");
        }
        return list;
    };
    EXPECT_EQ(events({}), events({"--registry", fresh}));
    EXPECT_EQ(Ok({"app", "show", "Demo", "--json"}).out, Ok({"--registry", fresh, "app", "show", "Demo", "--json"}).out);

    // An empty store exports the header only, which imports as nothing.
    std::string empty = dir_ + "/empty.db";
    Result e = Ok({"--registry", empty, "export"});
    EXPECT_EQ("REGEDIT4\r\n\r\n", e.out);
}

TEST_F(Cli, AWindows5FileInUtf16IsImportedAndRoundTrips)
{
    // As a Windows registry editor writes it: UTF-16LE with its mark, CRLF, text
    // values as UTF-16 in hex(2) and hex(7), a key and a value to delete.
    std::string expand = HexOf(Utf16(std::string("%TEMP%\\caf\xC3\xA9", 12) + std::string(1, '\0'), false));
    std::string multi = HexOf(Utf16(std::string("a\0b\0\0", 5), false));
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n"
                       "[" + Root() + "\\Caf\xC3\xA9]\r\n"
                       "\"Version\"=dword:00020000\r\n"
                       "\"AppName\"=\"Caf\xC3\xA9 \xE2\x82\xAC \\\"5\\\"\"\r\n"
                       "\"Path\"=hex(2):" + expand + "\r\n"
                       "\"List\"=hex(7):" + multi + "\r\n"
                       "\"Gone\"=\"soon\"\r\n"
                       "\r\n[" + Root() + "\\Caf\xC3\xA9\\Events\\Old]\r\n\"DisplayName\"=\"old\"\r\n"
                       "\r\n[" + Root() + "\\Caf\xC3\xA9]\r\n\"Gone\"=-\r\n"
                       "\r\n[-" + Root() + "\\Caf\xC3\xA9\\Events\\Old]\r\n";
    WriteFile(dir_ + "/win.reg", Utf16(text, true));
    Result r = Ok({"import", dir_ + "/win.reg"});
    EXPECT_NE(std::string::npos, r.out.find("2 deletions")) << r.out;

    json app = json::parse(Ok({"app", "show", "Caf\xC3\xA9", "--json"}).out);
    EXPECT_EQ("Caf\xC3\xA9 \xE2\x82\xAC \"5\"", app["AppName"]);
    std::string tree = Export();
    EXPECT_NE(std::string::npos, tree.find("\"AppName\"=\"Caf\xC3\xA9 \xE2\x82\xAC \\\"5\\\"\"")) << tree;
    // UTF-16 text values arrive in the store's code page (UTF-8 here).
    EXPECT_NE(std::string::npos, tree.find("\"Path\"=hex(2):25,54,45,4d,50,25,5c,63,61,66,c3,a9,00")) << tree;
    EXPECT_NE(std::string::npos, tree.find("\"List\"=hex(7):61,00,62,00,00")) << tree;
    EXPECT_EQ(std::string::npos, tree.find("Gone")) << tree;
    EXPECT_EQ(std::string::npos, tree.find("Old")) << tree;
    EXPECT_NE(std::string::npos, tree.find("\\Events]")) << tree;

    WriteFile(dir_ + "/tree.reg", tree);
    std::string fresh = dir_ + "/fresh.db";
    Ok({"--registry", fresh, "import", dir_ + "/tree.reg"});
    EXPECT_EQ(tree, Ok({"--registry", fresh, "export"}).out);
}

TEST_F(Cli, DeletionsInAFileRemoveKeysWithTheirSubtreesAndValues)
{
    Sample();
    WriteFile(dir_ + "/del.reg", "REGEDIT4\r\n\r\n[-" + Root() + "\\Demo\\Events\\Backup]\r\n\r\n[" + Root() +
                                     "\\Demo]\r\n\"ToolTip\"=-\r\n\"NeverThere\"=-\r\n\r\n[-" + Root() +
                                     "\\NoSuchApp]\r\n");
    Ok({"import", dir_ + "/del.reg"});
    json list = json::parse(Ok({"event", "list", "Demo", "--json"}).out);
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("Greeting", list[0]["Event"]);
    EXPECT_TRUE(json::parse(Ok({"app", "show", "Demo", "--json"}).out)["ToolTip"].is_null());
    EXPECT_EQ(std::string::npos, Export().find("Backup"));
}

// A malformed file is refused with its line number, and nothing of it is written.
TEST_F(Cli, MalformedFilesAreRefusedWithTheLineAndNothingIsWritten)
{
    Sample();
    std::string before = Export();
    const std::string key = "[" + Root() + "\\Demo\\New]\r\n";
    const struct {
        std::string body;
        int line;
        const char *message;
    } cases[] = {
        {"", 1, "empty file"},
        {"REGEDIT5\r\n", 1, "not a registry file"},
        {"Windows Registry Editor Version 4.00\r\n", 1, "not a registry file"},
        {"REGEDIT4\r\n\"A\"=\"1\"\r\n", 2, "value before any [key] line"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=\"1\"\r\njunk\r\n", 5, "expected a [key] line"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=\"unclosed\r\n", 4, "not closed"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=\"C:\\path\"\r\n", 4, "unknown escape \\p"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\" \"1\"\r\n", 4, "= expected"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=dword:123456789\r\n", 4, "dword: takes 1 to 8 hex digits"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=dword:xyz\r\n", 4, "dword: takes 1 to 8 hex digits"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=hex:01,zz\r\n", 4, "\"zz\" is not a hex byte"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=hex:01,,02\r\n", 4, "empty byte"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=hex:01,\\\r\n  02,1ff\r\n", 5, "\"1ff\" is not a hex byte"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=hex:01,\\\r\n", 4, "continued past the end of the file"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=hex(zz):01\r\n", 4, "hex(N): takes a type number"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=word:1\r\n", 4, "unknown value data"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=\"1\" trailing\r\n", 4, "text after the closing"},
        {"REGEDIT4\r\n\r\n[" + Root() + "\\Demo\r\n", 3, "without a closing ]"},
        {"REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software]\r\n", 3, "keeps only HKEY_LOCAL_MACHINE"},
        {"REGEDIT4\r\n\r\n[NOWHERE\\Software]\r\n", 3, "unknown root key"},
        {"REGEDIT4\r\n\r\n[-HKEY_LOCAL_MACHINE]\r\n", 3, "cannot be deleted"},
        {"REGEDIT4\r\n\r\n[-" + Root() + "\\Demo]\r\n\"A\"=\"1\"\r\n", 4, "deleted key"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=\"1\"\r\n" + std::string("\0", 1) + "\r\n", 5, "not a text file"},
        {std::string("\xFE\xFF\0R", 4), 1, "big-endian"},
        {"Windows Registry Editor Version 5.00\r\n\r\n" + key + "\"A\"=\"\xFF\xFE\"\r\n", 4, "code page"},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string file = dir_ + "/bad" + std::to_string(++n) + ".reg";
        WriteFile(file, c.body);
        Result r = Kosched({"import", file});
        EXPECT_EQ(1, r.code) << "case " << n << "\n" << r.err;
        std::string where = file + ":" + std::to_string(c.line) + ": ";
        EXPECT_NE(std::string::npos, r.err.find(where)) << "case " << n << "\nstderr: " << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << "case " << n << "\nstderr: " << r.err;
        EXPECT_NE(std::string::npos, r.err.find("nothing was imported")) << r.err;
    }
    // A UTF-16 file with a broken surrogate, on its third line.
    WriteFile(dir_ + "/bad16.reg", Utf16("Windows Registry Editor Version 5.00\r\n\r\n[", true) + std::string("\x00\xD8", 2) +
                                       Utf16("x]\r\n", false));
    Result r = Kosched({"import", dir_ + "/bad16.reg"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("bad16.reg:3: not valid UTF-16LE")) << r.err;

    // A file whose text is well formed but whose last change the store refuses
    // (a key name over 255 characters): everything before it is rolled back.
    WriteFile(dir_ + "/late.reg", "REGEDIT4\r\n\r\n" + key + "\"A\"=\"1\"\r\n\r\n[" + Root() + "\\Demo]\r\n\"ToolTip\"=-\r\n"
                                      "\r\n[-" + Root() + "\\Demo\\Events\\Backup]\r\n\r\n[" + Root() + "\\" +
                                      std::string(300, 'k') + "]\r\n");
    r = Kosched({"import", dir_ + "/late.reg"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("late.reg:11: creating key")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("nothing was imported")) << r.err;

    EXPECT_EQ(before, Export());
}

TEST_F(Cli, UnreadableFilesAreRefused)
{
    const struct {
        std::string path;
        const char *message;
    } cases[] = {
        {dir_ + "/missing.reg", "No such file or directory"},
        {dir_, "cannot read"},
    };
    for (const auto &c : cases) {
        Result r = Kosched({"import", c.path});
        EXPECT_EQ(1, r.code) << c.path;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    }
    Result r = Kosched({"export", dir_ + "/no/such/dir/tree.reg"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("cannot write")) << r.err;
}

// --- the host ---------------------------------------------------------------------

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

    Ok({"app", "create", "Demo"}); // refresh 1
    Ok({"event", "create", "Demo", "Later", "--at", "2030-06-01T12:00"}); // refresh 2
    Ok({"menu", "create", "Demo", "Open", "--cmd", "x"}); // refresh 3
    Result reply = Ok({"refresh"}); // refresh 4
    EXPECT_EQ("reply 1\n", reply.out);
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
