// cli_test.cpp - the kosched command line as a user runs it: the real binary in
// a child process, with its own store and runtime directory per test; its
// standard output, standard error and exit code are what is checked.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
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
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kosched_registry.h"
#include "support/child.h"

using json = nlohmann::json;

namespace {

struct Result {
    int code = -1;
    std::string out, err;
};

std::string Root()
{
    return "HKEY_LOCAL_MACHINE\\Software\\Kovane\\Kovane Shared Components\\Tessary\\Settings";
}

// A running child with its standard output on a pipe.
struct Proc {
    pid_t pid = -1;
    int out = -1, err = -1;
};

// stackLimit: the child's stack size limit in bytes (0: as inherited);
// stdoutTo: a file for its standard output instead of the pipe.
Proc Spawn(const std::vector<std::string> &args, rlim_t stackLimit = 0, const std::string &stdoutTo = "")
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
        if (!stdoutTo.empty()) {
            int fd = open(stdoutTo.c_str(), O_WRONLY);
            if (fd < 0)
                _exit(126);
            dup2(fd, 1);
        }
        if (stackLimit != 0) {
            struct rlimit limit = {stackLimit, stackLimit};
            setrlimit(RLIMIT_STACK, &limit);
        }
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
    kstest::ReadToEnd(p.out, p.err, &r.out, &r.err);
    int status = 0;
    waitpid(p.pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

Result Kosched(const std::vector<std::string> &args)
{
    return Finish(Spawn(args));
}

// Runs body in a child process, as another program using the store would;
// true when it returned true.
template <typename Body> bool InChild(Body body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The settings root below HKEY_LOCAL_MACHINE.
const char kRootPath[] = "Software\\Kovane\\Kovane Shared Components\\Tessary\\Settings";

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
        // Times are shown in the local zone: the tests' own unless one sets another.
        setenv("TZ", "UTC", 1);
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
    // A store that exists and holds nothing (an import of no keys makes it).
    std::string EmptyStore(const std::string &name)
    {
        std::string path = dir_ + "/" + name;
        WriteFile(dir_ + "/nothing.reg", "REGEDIT4\r\n");
        Ok({"--registry", path, "import", "--no-refresh", dir_ + "/nothing.reg"});
        return path;
    }
    std::string Export()
    {
        Result r = Ok({"export"});
        return r.out;
    }
    void Sample(bool createApp = true)
    {
        if (createApp)
            Ok({"app", "create", "Demo", "--app-name", "Demo App", "--base-path", "/opt/demo", "--tool-tip", "a demo",
                "--display", "3"});
        Ok({"event", "create", "Demo", "Backup", "--every", "2h", "--display-name", "Nightly backup", "--execute",
            "backup --all", "--event-type", "Public", "--options", "TriggerIfMissed"});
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
        {},
        {"app"},
        {"app", "list"},
        {"app", "show"},
        {"app", "create"},
        {"app", "set"},
        {"app", "delete"},
        {"event"},
        {"event", "list"},
        {"event", "show"},
        {"event", "create"},
        {"event", "set"},
        {"event", "delete"},
        {"event", "next"},
        {"schedule"},
        {"schedule", "next"},
        {"menu"},
        {"menu", "list"},
        {"menu", "show"},
        {"menu", "create"},
        {"menu", "set"},
        {"menu", "delete"},
        {"export"},
        {"import"},
        {"refresh"},
        {"host"},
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

// Options that take a number, a period or a time say so in --help (and so in
// the manual pages, made from the same tree), never TEXT.
TEST_F(Cli, OptionsShowTheKindOfTheirValue)
{
    const struct {
        std::vector<std::string> command;
        const char *option;
        const char *kind;
    } cases[] = {
        {{"app", "create"}, "--display", "NUMBER"},  {{"app", "set"}, "--grouping", "NUMBER"},
        {{"event", "create"}, "--value", "NUMBER"},  {{"event", "set"}, "--current-value", "NUMBER"},
        {{"event", "create"}, "--every", "PERIOD"},  {{"event", "set"}, "--current-at", "TIME"},
        {{"event", "next"}, "--count", "NUMBER"},    {{"schedule", "next"}, "--count", "NUMBER"},
        {{"event", "history"}, "--limit", "NUMBER"}, {{"host"}, "--count", "NUMBER"},
        {{"host"}, "--stop-timeout", "NUMBER"},      {{"host"}, "--kill-after", "NUMBER"},
        {{"host"}, "--history-limit", "NUMBER"},     {{"host"}, "--catch-up", "NUMBER"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.command;
        args.push_back("--help");
        std::string help = Ok(args).out;
        std::string line = "  " + std::string(c.option) + " " + c.kind + " ";
        EXPECT_NE(std::string::npos, help.find(line))
            << ::testing::PrintToString(args) << " has no \"" << line << "\":\n"
            << help;
    }
}

// Wrong command lines: exit code 2, a message that names the fault, nothing stored.
TEST_F(Cli, BadCommandLinesAreRefusedWithAClearMessage)
{
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{}, "\"kosched\" needs a command"},
        {{"frobnicate"}, "frobnicate"},
        {{"app", "list", "--bogus"}, "--bogus"},
        {{"event", "show", "Demo"}, "missing argument \"event\""},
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
        {{"event", "create", "Demo", "E", "--every", "1h", "--every", "2h"},
         "kosched: option \"--every\" of \"kosched event create\" given more than once (see kosched event create "
         "--help)\n"},
        {{"app", "create", "Demo", "--display=1", "--display", "2"},
         "option \"--display\" of \"kosched app create\" given"},
    };
    for (const auto &c : cases) {
        Result r = Kosched(c.args);
        std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(2, r.code) << what << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << what << "\nstderr: " << r.err;
        EXPECT_TRUE(r.out.empty()) << what << "\nstdout: " << r.out;
    }
    // Nothing was stored: not even a store was made.
    EXPECT_FALSE(std::filesystem::exists(store_));
}

// A wrong command line is told in one line that names the word at fault and
// the --help of the command it was given to.
TEST_F(Cli, WrongCommandLinesNameTheCommandsOwnHelp)
{
    const struct {
        std::vector<std::string> args;
        const char *line;
    } cases[] = {
        {{"event", "crate"}, "kosched: unknown command \"crate\" for \"kosched event\" (see kosched event --help)"},
        {{"frobnicate"}, "kosched: unknown command \"frobnicate\" for \"kosched\" (see kosched --help)"},
        {{"app", "lst", "Demo"}, "kosched: unknown command \"lst\" for \"kosched app\" (see kosched app --help)"},
        {{},
         "kosched: \"kosched\" needs a command: app, event, menu, schedule, export, import, edit, refresh, host (see "
         "kosched "
         "--help)"},
        {{"menu"},
         "kosched: \"kosched menu\" needs a command: list, show, create, set, delete (see kosched menu --help)"},
        {{"app", "list", "--bogus"},
         "kosched: unknown option \"--bogus\" for \"kosched app list\" (see kosched app list --help)"},
        {{"--bogus"}, "kosched: unknown option \"--bogus\" for \"kosched\" (see kosched --help)"},
        {{"host", "status", "--all"},
         "kosched: unknown option \"--all\" for \"kosched host status\" (see kosched host status --help)"},
        {{"event", "show", "Demo"},
         "kosched: missing argument \"event\" for \"kosched event show\" (see kosched event show --help)"},
        {{"import"}, "kosched: missing argument \"file\" for \"kosched import\" (see kosched import --help)"},
        {{"app", "show", "Demo", "Extra"},
         "kosched: unexpected argument \"Extra\" for \"kosched app show\" (see kosched app show --help)"},
        {{"event", "create", "Demo", "E", "--every"},
         "kosched: missing value for option \"--every\" of \"kosched event create\" (see kosched event create --help)"},
    };
    for (const auto &c : cases) {
        Result r = Kosched(c.args);
        std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(2, r.code) << what << "\n" << r.err;
        EXPECT_EQ(std::string(c.line) + "\n", r.err) << what;
        EXPECT_TRUE(r.out.empty()) << what << "\nstdout: " << r.out;
    }
    // A value the command itself refuses: its own message, on one line, then
    // the command's --help.
    const struct {
        std::vector<std::string> args;
        const char *item, *help;
    } values[] = {
        {{"app", "create", "Demo", "--display", "three"}, "three", "kosched app create"},
        {{"event", "create", "Demo", "E", "--every", "2x"}, "2x", "kosched event create"},
        {{"host", "--count", "x"}, "--count x", "kosched host"},
        {{"menu", "create", "A\\B", "M"}, "A\\B", "kosched menu create"},
    };
    for (const auto &c : values) {
        Result r = Kosched(c.args);
        std::string what = ::testing::PrintToString(c.args);
        std::string end = std::string(" (see ") + c.help + " --help)\n";
        EXPECT_EQ(2, r.code) << what << "\n" << r.err;
        EXPECT_EQ(0u, r.err.rfind("kosched: ", 0)) << what << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.item)) << what << "\n" << r.err;
        ASSERT_GE(r.err.size(), end.size()) << what;
        EXPECT_EQ(end, r.err.substr(r.err.size() - end.size())) << what << "\n" << r.err;
        EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << what << "\n" << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(store_));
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

TEST_F(Cli, EventsCarryEveryFieldAndListLikeTimers)
{
    Ok({"app", "create", "Demo"});
    Ok({"event",          "create",     "Demo",          "Full",
        "--display-name", "Full event", "--description", "all fields",
        "--icon",         "e.ico",      "--execute",     "x",
        "--start",        "s",          "--close",       "c",
        "--abort",        "a",          "--update",      "u",
        "--properties",   "p",          "--progress",    "g",
        "--event-type",   "security",   "--allow",       "all",
        "--every",        "90min",      "--options",     "TriggerIfMissed,PostInstall"});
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
    EXPECT_EQ("2031-01-02T03:04:05+00:00", e["DefaultSchedule"]["StartTime"]);
    EXPECT_EQ("at 2031-01-02 03:04:05", e["DefaultSchedule"]["Text"]);
    EXPECT_EQ(json::array({"TriggerIfMissed", "PostInstall"}), e["DefaultSchedule"]["Options"]);
    EXPECT_EQ("2031-01-02T03:04:05+00:00", e["NextFireTime"]);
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
    EXPECT_NE(std::string::npos, table.find("Tue 2030-12-24 09:00:00 UTC")) << table;
    EXPECT_NE(std::string::npos, table.find("3 events")) << table;
    json list = json::parse(Ok({"event", "list", "Demo", "--json"}).out);
    ASSERT_EQ(3u, list.size());
    EXPECT_EQ("Backup", list[0]["Event"]);
    EXPECT_EQ(json::array({"Interval"}), list[0]["AllowFlags"]); // create's default: the schedule's type
    EXPECT_EQ("Greeting", list[1]["Event"]);
    EXPECT_EQ("2030-12-24T09:00:00+00:00", list[1]["NextFireTime"]);
    // An Interval without a period is not run by the host agent: no next
    // fire time in force, so it is listed last.
    EXPECT_EQ("Full", list[2]["Event"]);
    EXPECT_TRUE(list[2]["NextFireTimeInForce"].is_null()) << list[2].dump();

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
    EXPECT_EQ("2024-03-04T05:00:00+00:00", e["LastFireTime"]);
    EXPECT_NE(std::string::npos, Ok({"event", "list"}).out.find("Mon 2024-03-04 05:00:00 UTC"));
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
    // Text data gets its terminating zero, as on Windows.
    EXPECT_NE(std::string::npos, first.find("\"NoZero\"=\"AB\"\r\n")) << first;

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
            e.erase("SecondsLeftInForce");
            e.erase("SecondsPassed");
            if (e["LastFireTime"].is_null() && e["DefaultSchedule"]["StartTime"].is_null()) {
                e.erase("NextFireTime");
                e.erase("NextFireTimeInForce");
            }
        }
        return list;
    };
    EXPECT_EQ(events({}), events({"--registry", fresh}));
    EXPECT_EQ(Ok({"app", "show", "Demo", "--json"}).out,
              Ok({"--registry", fresh, "app", "show", "Demo", "--json"}).out);

    // An empty store exports the header only, which imports as nothing.
    std::string empty = EmptyStore("empty.db");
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
                       "[" +
                       Root() +
                       "\\Caf\xC3\xA9]\r\n"
                       "\"Version\"=dword:00020000\r\n"
                       "\"AppName\"=\"Caf\xC3\xA9 \xE2\x82\xAC \\\"5\\\"\"\r\n"
                       "\"Path\"=hex(2):" +
                       expand +
                       "\r\n"
                       "\"List\"=hex(7):" +
                       multi +
                       "\r\n"
                       "\"Gone\"=\"soon\"\r\n"
                       "\r\n[" +
                       Root() +
                       "\\Caf\xC3\xA9\\Events\\Old]\r\n\"DisplayName\"=\"old\"\r\n"
                       "\r\n[" +
                       Root() +
                       "\\Caf\xC3\xA9]\r\n\"Gone\"=-\r\n"
                       "\r\n[-" +
                       Root() + "\\Caf\xC3\xA9\\Events\\Old]\r\n";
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
    // Megabytes of well-formed keys and values before the fault: a file read
    // piece by piece still changes nothing.
    std::string many;
    for (int i = 0; i < 20000; ++i)
        many += "[" + Root() + "\\Demo\\Many" + std::to_string(i) + "]\r\n\"A\"=\"" + std::string(40, 'a') +
                "\"\r\n\"B\"=dword:00000001\r\n\r\n";
    const struct {
        std::string body;
        int line;
        const char *message;
    } cases[] = {
        {"", 1, "empty file"},
        {"REGEDIT5\r\n", 1, "not a registry file"},
        {"Windows Registry Editor Version 4.00\r\n", 1, "not a registry file"},
        {"REGEDIT4\r\n\"A\"=\"1\"\r\n", 2, "value before any [key] line"},
        {"REGEDIT4\r\n\r\n" + many + key + "junk\r\n", 80004, "expected a [key] line"},
        // A NUL is reported wherever it lies, before any other fault.
        {"REGEDIT4\r\n\r\n" + key + "junk\r\n\r\n\"A\"=\"" + std::string("\0", 1) + "\"\r\n", 6, "not a text file"},
        {"REGEDIT4\r\n\r\n" + many + std::string("\"A\"=\"1\0\"\r\n", 10), 80003, "not a text file"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=\"1\"\r\njunk\r\n", 5, "expected a [key] line"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=\"unclosed\r\n", 4, "not closed"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=\"C:\\path\"\r\n", 4, "unknown escape \\p"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\" \"1\"\r\n", 4, "= expected"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=dword:123456789\r\n", 4, "dword: takes 1 to 8 hex digits"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=dword:xyz\r\n", 4, "dword: takes 1 to 8 hex digits"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=hex:01,zz\r\n", 4, "\"zz\" is not a hex byte"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=hex:01,,02\r\n", 4, "empty byte"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=hex:01,\\\r\n  02,1ff\r\n", 4, "on line 5: \"1ff\" is not a hex byte"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=hex:01,\\\r\n\r\n\"B\"=\"1\"\r\n", 4, "does not start with a hex byte"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=hex(zz):01\r\n", 4, "hex(N): takes a type number"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=word:1\r\n", 4, "unknown value data"},
        {"REGEDIT4\r\n\r\n" + key + "\"A\"=\"1\" trailing\r\n", 4, "text after the closing"},
        {"REGEDIT4\r\n\r\n[" + Root() + "\\Demo\r\n", 3, "without a closing ]"},
        {"REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software]\r\n", 3, "keeps only HKEY_LOCAL_MACHINE"},
        {"REGEDIT4\r\n\r\n[NOWHERE\\Software]\r\n", 3, "unknown root key"},
        {"REGEDIT4\r\n\r\n[-HKEY_LOCAL_MACHINE]\r\n", 3, "cannot be deleted"},
        {"REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n\"A\"=\"1\"\r\n", 3,
         "key HKEY_LOCAL_MACHINE\\Software\\Other lies outside the settings root"},
        {"REGEDIT4\r\n\r\n" + key + "\r\n[-HKEY_LOCAL_MACHINE\\Software]\r\n", 5, "outside the settings root"},
        {"REGEDIT4\r\n\r\n[HKLM\\Software\\Kovane\\Kovane Shared Components\\Tessary]\r\n", 3,
         "outside the settings root"},
        {"REGEDIT4\r\n\r\n[" + Root() + "X\\A]\r\n", 3, "outside the settings root"},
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
    WriteFile(dir_ + "/bad16.reg", Utf16("Windows Registry Editor Version 5.00\r\n\r\n[", true) +
                                       std::string("\x00\xD8", 2) + Utf16("x]\r\n", false));
    Result r = Kosched({"import", dir_ + "/bad16.reg"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("bad16.reg:3: not valid UTF-16LE")) << r.err;

    // A file whose text is well formed but whose last change the store refuses
    // (a key name over 255 characters): everything before it is rolled back.
    WriteFile(dir_ + "/late.reg", "REGEDIT4\r\n\r\n" + key + "\"A\"=\"1\"\r\n\r\n[" + Root() +
                                      "\\Demo]\r\n\"ToolTip\"=-\r\n"
                                      "\r\n[-" +
                                      Root() + "\\Demo\\Events\\Backup]\r\n\r\n[" + Root() + "\\" +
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
    Ok({"app", "create", "A"});
    Result r = Kosched({"export", dir_ + "/no/such/dir/tree.reg"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("cannot write")) << r.err;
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

// A key far deeper than an import makes, made by another program through the
// registry API: export walks it without recursion (a small stack suffices) and
// writes every level.
TEST_F(Cli, ADeepKeyIsExportedWithASmallStack)
{
    const int depth = 5000;
    ASSERT_TRUE(InChild([&] {
        HKEY key = nullptr;
        if (KsRegistryBegin() != 0 || RegCreateKeyA(HKEY_LOCAL_MACHINE, kRootPath, &key) != 0)
            return false;
        for (int i = 0; i < depth; ++i) {
            HKEY child = nullptr;
            if (RegCreateKeyA(key, "k", &child) != 0)
                return false;
            RegCloseKey(key);
            key = child;
        }
        bool ok = RegSetValueExA(key, "Bottom", 0, REG_SZ, reinterpret_cast<const BYTE *>("x"), 2) == 0;
        RegCloseKey(key);
        return KsRegistryEnd(ok) == 0 && ok;
    }));
    std::string file = dir_ + "/deep.reg";
    Result r = Finish(Spawn({"export", file}, 1 << 20));
    ASSERT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("exported " + std::to_string(depth + 1) + " keys")) << r.out;
    std::string text = ReadFile(file);
    std::string bottom = "[" + Root();
    for (int i = 0; i < depth; ++i)
        bottom += "\\k";
    bottom += "]\r\n\"Bottom\"=\"x\"\r\n\r\n";
    ASSERT_GE(text.size(), bottom.size());
    EXPECT_EQ(bottom, text.substr(text.size() - bottom.size()));
}

// Import makes keys down to the depth limit, and refuses a deeper one with its
// line (nothing written); what it makes exports and imports again unchanged.
TEST_F(Cli, ImportRefusesKeysDeeperThanTheLimit)
{
    const int rootDepth = 5; // Software\Kovane\Kovane Shared Components\Tessary\Settings
    std::string path = Root();
    for (int i = rootDepth; i < 512; ++i)
        path += "\\" + std::string(200, 'd');
    WriteFile(dir_ + "/deepest.reg", "REGEDIT4\r\n\r\n[" + path + "]\r\n\"V\"=dword:00000001\r\n");
    WriteFile(dir_ + "/deeper.reg", "REGEDIT4\r\n\r\n[" + Root() + "\\A]\r\n\r\n[" + path + "\\x]\r\n");
    Result r = Kosched({"import", dir_ + "/deeper.reg"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("deeper.reg:5: key 513 levels deep: a key lies at most 512 levels"))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find("nothing was imported")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(store_));

    Ok({"import", dir_ + "/deepest.reg"});
    std::string tree = Export();
    EXPECT_NE(std::string::npos, tree.find("[" + path + "]\r\n\"V\"=dword:00000001\r\n")) << tree.size();
    WriteFile(dir_ + "/tree.reg", tree);
    std::string fresh = dir_ + "/fresh.db";
    Ok({"--registry", fresh, "import", dir_ + "/tree.reg"});
    EXPECT_EQ(tree, Ok({"--registry", fresh, "export"}).out);
}

// A name with a line break cannot be written to a .reg file: export writes
// everything else, names what it left out, and fails.
TEST_F(Cli, ExportLeavesOutNamesWithALineBreakAndSaysSo)
{
    Sample();
    Ok({"app", "create", "Two\nLines", "--app-name", "odd"});
    ASSERT_TRUE(InChild([] {
        HKEY key = nullptr;
        std::string path = std::string(kRootPath) + "\\Demo";
        if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key) != 0)
            return false;
        bool ok = RegSetValueExA(key, "Bad\r\nName", 0, REG_SZ, reinterpret_cast<const BYTE *>("v"), 2) == 0 &&
                  RegSetValueExA(key, "After", 0, REG_SZ, reinterpret_cast<const BYTE *>("w"), 2) == 0;
        RegCloseKey(key);
        return ok;
    }));
    for (bool toFile : {false, true}) {
        std::string file = dir_ + "/tree.reg";
        Result r = toFile ? Kosched({"export", file}) : Kosched({"export"});
        std::string text = toFile ? ReadFile(file) : r.out;
        EXPECT_EQ(1, r.code) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("left out key \"" + std::string(kRootPath) + "\\Two\\nLines\" and"))
            << r.err;
        EXPECT_NE(std::string::npos,
                  r.err.find("left out value \"Bad\\r\\nName\" of key \"" + std::string(kRootPath) + "\\Demo\""))
            << r.err;
        EXPECT_NE(std::string::npos, r.err.find("2 names could not be written")) << r.err;
        EXPECT_EQ(std::string::npos, text.find("Lines")) << text;
        EXPECT_EQ(std::string::npos, text.find("Bad")) << text;
        // Everything else is there: the file imports into a fresh store.
        EXPECT_NE(std::string::npos, text.find("\"After\"=\"w\"\r\n")) << text;
        EXPECT_NE(std::string::npos, text.find("\"DisplayName\"=\"Nightly backup\"")) << text;
        WriteFile(dir_ + "/copy.reg", text);
        std::string fresh = dir_ + "/fresh" + std::to_string(toFile) + ".db";
        Ok({"--registry", fresh, "import", dir_ + "/copy.reg"});
        EXPECT_EQ(Ok({"menu", "list", "Demo", "--json"}).out,
                  Ok({"--registry", fresh, "menu", "list", "Demo", "--json"}).out);
    }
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

// The store's code page is the library's: for a locale that is not installed,
// the character set its name gives, as the library reads the strings.
TEST_F(Cli, ImportTurnsTextIntoTheLibrarysCodePageForALocaleNotInstalled)
{
    std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n[" + Root() + "\\Cafe]\r\n\"AppName\"=\"caf\xC3\xA9\"\r\n";
    WriteFile(dir_ + "/cafe.reg", Utf16(text, true));
    const struct {
        const char *locale;
        std::string stored;
    } cases[] = {
        {"xx_XX.UTF-8", "\"AppName\"=\"caf\xC3\xA9\"\r\n"},
        {"xx_XX.ISO-8859-1", "\"AppName\"=\"caf\xE9\"\r\n"},
    };
    for (const auto &c : cases) {
        setenv("LC_ALL", c.locale, 1);
        std::string store = dir_ + "/" + c.locale + ".db";
        Ok({"--registry", store, "import", dir_ + "/cafe.reg"});
        std::string tree = Ok({"--registry", store, "export"}).out;
        EXPECT_NE(std::string::npos, tree.find(c.stored)) << c.locale << "\n" << tree;
        if (std::string(c.locale).find("UTF-8") != std::string::npos) {
            json app = json::parse(Ok({"--registry", store, "app", "show", "Cafe", "--json"}).out);
            EXPECT_EQ("caf\xC3\xA9", app["AppName"]);
        }
    }
    setenv("LC_ALL", "C.UTF-8", 1);
}

// --- no silent failures ------------------------------------------------------------

// Output that cannot be written (a full disk) is an error, for every command.
TEST_F(Cli, FailedWritesOfTheOutputAreErrors)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    Sample();
    const std::vector<std::vector<std::string>> commands = {
        {"export"},
        {"event", "list"},
        {"event", "list", "--json"},
        {"app", "list"},
        {"app", "show", "Demo", "--json"},
        {"event", "show", "Demo", "Backup"},
        {"menu", "list", "Demo"},
        {"menu", "create", "Demo", "Other"},
    };
    for (const auto &args : commands) {
        Result r = Finish(Spawn(args, 0, "/dev/full"));
        EXPECT_EQ(1, r.code) << ::testing::PrintToString(args) << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find("standard output: No space left on device"))
            << ::testing::PrintToString(args) << "\n"
            << r.err;
    }
    Result r = Kosched({"export", "/dev/full"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("export: cannot write /dev/full: No space left on device")) << r.err;
}

// A command that only reads, or changes what must exist already, never makes
// a store; a missing one is an error that names it.
TEST_F(Cli, CommandsThatOnlyReadNeverCreateAStore)
{
    std::string typo = dir_ + "/typo/r.db";
    const std::vector<std::vector<std::string>> commands = {
        {"app", "list"},
        {"app", "list", "--json"},
        {"app", "show", "Demo"},
        {"event", "list"},
        {"event", "list", "Demo", "--json"},
        {"event", "show", "Demo", "E"},
        {"menu", "list", "Demo"},
        {"menu", "show", "Demo", "M"},
        {"export"},
        {"export", dir_ + "/tree.reg"},
        // Commands that change what exists need a store that holds it.
        {"app", "set", "Demo", "--tool-tip", "x"},
        {"app", "delete", "Demo"},
        {"event", "create", "Demo", "E", "--every", "1h"},
        {"event", "set", "Demo", "E", "--every", "1h"},
        {"event", "delete", "Demo", "E"},
        {"menu", "create", "Demo", "M"},
        {"menu", "set", "Demo", "M"},
        {"menu", "delete", "Demo", "M"},
    };
    for (auto args : commands) {
        args.insert(args.begin(), {"--registry", typo});
        Result r = Kosched(args);
        EXPECT_EQ(1, r.code) << ::testing::PrintToString(args);
        EXPECT_NE(std::string::npos, r.err.find("no registry store at " + typo)) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/typo"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/tree.reg"));
    // The store named by the environment, too.
    Result r = Kosched({"app", "list"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("no registry store at " + store_)) << r.err;
    EXPECT_FALSE(std::filesystem::exists(store_));
    // A command that writes makes it.
    Ok({"app", "create", "Demo"});
    EXPECT_EQ(0u, json::parse(Ok({"event", "list", "--json"}).out).size());
}

// A name is one key: a backslash would make it a path, so the tool refuses it.
TEST_F(Cli, NamesWithABackslashAreRefused)
{
    const std::vector<std::vector<std::string>> commands = {
        {"app", "create", "A\\B"},
        {"app", "create", "\\A"},
        {"app", "create", "A\\"},
        {"app", "set", "A\\B"},
        {"app", "show", "A\\B"},
        {"app", "delete", "A\\B"},
        {"event", "create", "Demo", "E\\F", "--every", "1h"},
        {"event", "create", "A\\B", "E"},
        {"event", "list", "Demo\\Events"},
        {"event", "show", "Demo", "Events\\E"},
        {"event", "set", "Demo", "E\\F"},
        {"event", "delete", "Demo", "E\\F"},
        {"menu", "create", "Demo", "M\\N"},
        {"menu", "list", "Demo\\Menus"},
        {"menu", "set", "Demo", "M\\N"},
        {"menu", "delete", "Demo", "M\\N"},
    };
    for (const auto &args : commands) {
        Result r = Kosched(args);
        EXPECT_EQ(2, r.code) << ::testing::PrintToString(args) << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find("holds a backslash")) << ::testing::PrintToString(args) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(store_));
}

// Keys outside the settings root are refused (in the malformed files above);
// the root spelled in another case or with doubled backslashes is the root.
TEST_F(Cli, ImportTakesTheSettingsRootAsTheStoreSpellsIt)
{
    WriteFile(dir_ + "/case.reg", "REGEDIT4\r\n\r\n[hklm\\SOFTWARE\\\\kovane\\Kovane shared components\\TESSARY\\"
                                  "settings\\\\Demo\\]\r\n\"AppName\"=\"x\"\r\n");
    Ok({"import", dir_ + "/case.reg"});
    EXPECT_EQ("x", json::parse(Ok({"app", "show", "Demo", "--json"}).out)["AppName"]);
}

// A local time that does not exist (the clocks go forward over it) is refused;
// one that exists twice (they go back) is taken as the first, with a note.
TEST_F(Cli, LocalTimesAroundDaylightSavingChangesAreChecked)
{
    if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin"))
        GTEST_SKIP() << "no time zone data for Europe/Berlin";
    setenv("TZ", "Europe/Berlin", 1);
    Ok({"app", "create", "Demo"});
    Ok({"event", "create", "Demo", "E", "--at", "2027-01-01T09:00"});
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
        if (*c.err != '\0')
            EXPECT_NE(std::string::npos, r.err.find(c.err)) << ::testing::PrintToString(c.args) << "\n" << r.err;
        else
            EXPECT_EQ("", r.err) << ::testing::PrintToString(c.args);
    }
    json list = json::parse(Ok({"event", "list", "--json"}).out);
    std::vector<std::string> names;
    for (const auto &e : list)
        names.push_back(e["Event"]);
    // In the order of their next fire times; JSON times carry their offset,
    // the repeated hour the first (summer time).
    EXPECT_EQ((std::vector<std::string>{"E", "Before", "After", "Twice", "Once"}), names);
    EXPECT_EQ("2027-01-01T09:00:00+01:00", list[0]["DefaultSchedule"]["StartTime"]);
    EXPECT_EQ("2027-03-28T01:59:59+01:00", list[1]["NextFireTime"]);
    EXPECT_EQ("2027-03-28T03:00:00+02:00", list[2]["NextFireTime"]);
    EXPECT_EQ("2027-10-31T02:30:00+02:00", list[3]["DefaultSchedule"]["StartTime"]);
    EXPECT_EQ("2027-10-31T03:00:00+01:00", list[4]["NextFireTime"]);
    unsetenv("TZ");
}

// --- schedules people write ---------------------------------------------------------

// Durations as sums of units, stored in the largest of the store's units that
// holds the total exactly; what no schedule can hold is refused with the units
// there are, and nothing is written.
TEST_F(Cli, DurationsAreStoredInTheLargestExactUnit)
{
    Ok({"app", "create", "Demo"});
    Ok({"event", "create", "Demo", "E", "--every", "1h"});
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
        EXPECT_EQ(0u, r.out.find("set event E of Demo: every ")) << c.every << ": " << r.out;
    }
    Ok({"event", "set", "Demo", "E", "--every", "2h"});
    const std::string units = "its units are Seconds, Minutes, Hours, Days, Weeks";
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
        EXPECT_TRUE(r.out.empty()) << c.every << "\nstdout: " << r.out;
    }
    json e = json::parse(Ok({"event", "show", "Demo", "E", "--json"}).out);
    EXPECT_EQ("Hours", e["DefaultSchedule"]["ScheduleUnits"]);
    EXPECT_EQ(2, e["DefaultSchedule"]["ScheduleValue"]);
}

// --at with Z, an offset or a zone name: the moment meant, kept as the local
// time of the process's zone; zone names are names of the zone database, never
// paths.
TEST_F(Cli, StartTimesWithAZoneAreConvertedToLocalTime)
{
    for (const char *zone : {"Europe/Berlin", "America/New_York", "Asia/Tokyo"})
        if (!std::filesystem::exists(std::string("/usr/share/zoneinfo/") + zone))
            GTEST_SKIP() << "no time zone data for " << zone;
    Ok({"app", "create", "Demo"});
    Ok({"event", "create", "Demo", "E", "--at", "2030-01-01T00:00"});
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
    for (const char *tz : {"Europe/Berlin", "America/New_York"}) {
        setenv("TZ", tz, 1);
        bool berlin = std::string(tz) == "Europe/Berlin";
        for (const auto &c : valid) {
            Result r = Ok({"event", "set", "Demo", "E", "--at", c.at});
            json e = json::parse(Ok({"event", "show", "Demo", "E", "--json"}).out);
            std::string start = e["DefaultSchedule"]["StartTime"];
            EXPECT_EQ(0u, start.rfind(berlin ? c.berlin : c.newYork, 0)) << tz << " " << c.at << ": " << start;
            if (*c.note != '\0')
                EXPECT_NE(std::string::npos, r.err.find(c.note)) << tz << " " << c.at << "\n" << r.err;
            else
                EXPECT_EQ("", r.err) << tz << " " << c.at;
        }
        Ok({"event", "set", "Demo", "E", "--at", "2030-01-01T00:00"});
        for (const auto &c : refused) {
            Result r = Kosched({"event", "set", "Demo", "E", "--at", c.at});
            EXPECT_EQ(2, r.code) << tz << " " << c.at << "\n" << r.err;
            EXPECT_NE(std::string::npos, r.err.find(c.message)) << tz << " " << c.at << "\nstderr: " << r.err;
            EXPECT_TRUE(r.out.empty()) << c.at << "\nstdout: " << r.out;
        }
        json e = json::parse(Ok({"event", "show", "Demo", "E", "--json"}).out);
        EXPECT_EQ(0u, e["DefaultSchedule"]["StartTime"].get<std::string>().rfind("2030-01-01T00:00:00", 0));
    }
    // A moment that is a local time occurring twice is kept as that local
    // time, which reads as its first occurrence: said on standard error.
    setenv("TZ", "America/New_York", 1);
    Result r = Ok({"event", "set", "Demo", "E", "--at", "2027-11-07T06:30Z"});
    EXPECT_NE(std::string::npos, r.err.find("is 2027-11-07 01:30:00 local time (EST, UTC-0500), which occurs twice"))
        << r.err;
    unsetenv("TZ");
}

// The outlook: what create, set and show say a schedule will do, by the
// library's rule, with a start that has passed said as such.
TEST_F(Cli, ConfirmationsSayWhatTheScheduleWillDo)
{
    setenv("TZ", "UTC", 1);
    Ok({"app", "create", "Demo"});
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
            size_t found = r.out.find(part, at);
            EXPECT_NE(std::string::npos, found) << ::testing::PrintToString(c.schedule) << ": " << part << "\n"
                                                << r.out;
            at = found == std::string::npos ? at : found + part.size();
        }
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
    ASSERT_EQ(1u, next["NextFireTimes"].size());
    long long left = next["NextFireTimes"][0]["SecondsLeft"];
    EXPECT_GE(left, 86400 - 120);
    EXPECT_LE(left, 86401); // a day from a moment within the second before

    // Set: the schedule in force; once the host keeps the current schedule, a
    // default schedule given is said not to be in force.
    std::string set = Ok({"event", "set", "Demo", "P", "--every", "5min"}).out;
    EXPECT_EQ("set event P of Demo: every 5 minutes; first firing now\n", set);
    WriteFile(dir_ + "/host.reg", "REGEDIT4\r\n\r\n[" + Root() + "\\Demo\\Events\\P\\CurrentSchedule]\r\n");
    Ok({"import", dir_ + "/host.reg"});
    set = Ok({"event", "set", "Demo", "P", "--current-at", "2031-05-06T07:08", "--current-every", "1w"}).out;
    EXPECT_EQ(0u, set.find("set event P of Demo (current schedule): at 2031-05-06 07:08, then every week; first "
                           "firing Tue 2031-05-06 07:08:00 UTC (in "))
        << set;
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
    Ok({"event", "create", "Demo", "Weekly", "--at", "2030-12-24T09:00", "--every", "1w"});
    Ok({"event", "create", "Demo", "Often", "--every", "2h"});
    Ok({"event", "create", "Demo", "Once", "--at", "2030-06-01T12:00"});
    Ok({"event", "create", "Demo", "Boot", "--type", "Startup"});
    Ok({"event", "create", "Demo", "No", "--type", "Never"});
    Ok({"event", "create", "Demo", "Daily", "--at", "2020-01-01T09:00", "--every", "1d"});

    // One by default; --count more, each a period after the one before.
    std::string one = Ok({"event", "next", "Demo", "Weekly"}).out;
    EXPECT_EQ(0u, one.find("event Weekly of Demo: at 2030-12-24 09:00, then every week (the default schedule")) << one;
    EXPECT_NE(std::string::npos, one.find("\n1  Tue 2030-12-24 09:00:00 UTC")) << one;
    EXPECT_EQ(std::string::npos, one.find("\n2 ")) << one;
    std::string three = Ok({"event", "next", "Demo", "Weekly", "--count", "3"}).out;
    size_t a = three.find("\n1  Tue 2030-12-24 09:00:00 UTC"), b = three.find("\n2  Tue 2030-12-31 09:00:00 UTC"),
           c = three.find("\n3  Tue 2031-01-07 09:00:00 UTC");
    EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b && b < c) << three;
    json j = json::parse(Ok({"event", "next", "Demo", "Weekly", "--count", "3", "--json"}).out);
    EXPECT_EQ("Weekly", j["Event"]);
    EXPECT_EQ("DefaultSchedule", j["ScheduleInForce"]);
    EXPECT_EQ("PresetTime", j["Schedule"]["ScheduleType"]);
    EXPECT_FALSE(j["Ended"]);
    ASSERT_EQ(3u, j["NextFireTimes"].size());
    const char *weekly[] = {"2030-12-24T09:00:00", "2030-12-31T09:00:00", "2031-01-07T09:00:00"};
    for (size_t i = 0; i < 3; ++i) {
        std::string t = j["NextFireTimes"][i]["Time"];
        EXPECT_EQ(0u, t.rfind(weekly[i], 0)) << i << ": " << t;
    }
    EXPECT_EQ(j["NextFireTimes"][0]["SecondsLeft"].get<long long>() + 7 * 86400,
              j["NextFireTimes"][1]["SecondsLeft"].get<long long>());

    // Never fired: at once, then a period after that.
    j = json::parse(Ok({"event", "next", "Demo", "Often", "--count", "3", "--json"}).out);
    ASSERT_EQ(3u, j["NextFireTimes"].size());
    EXPECT_EQ(0, j["NextFireTimes"][0]["SecondsLeft"]);
    EXPECT_NEAR(7200, j["NextFireTimes"][1]["SecondsLeft"].get<long long>(), 60);
    EXPECT_NEAR(14400, j["NextFireTimes"][2]["SecondsLeft"].get<long long>(), 60);
    EXPECT_NE(std::string::npos, Ok({"event", "next", "Demo", "Often"}).out.find("  now\n"));

    // A start that passed: a day from now (the library's rule), then on the
    // start's grid, as the agent records its firings.
    j = json::parse(Ok({"event", "next", "Demo", "Daily", "--count", "3", "--json"}).out);
    ASSERT_EQ(3u, j["NextFireTimes"].size());
    EXPECT_NEAR(86400, j["NextFireTimes"][0]["SecondsLeft"].get<long long>(), 120);
    for (size_t i = 1; i < 3; ++i)
        EXPECT_EQ("09:00:00", j["NextFireTimes"][i]["Time"].get<std::string>().substr(11, 8)) << i;

    // Once: one time, then never again.
    std::string once = Ok({"event", "next", "Demo", "Once", "--count", "3"}).out;
    EXPECT_NE(std::string::npos, once.find("\n1  Sat 2030-06-01 12:00:00 UTC")) << once;
    EXPECT_NE(std::string::npos, once.find("\nthen never again\n")) << once;
    j = json::parse(Ok({"event", "next", "Demo", "Once", "--count", "3", "--json"}).out);
    EXPECT_EQ(1u, j["NextFireTimes"].size());
    EXPECT_TRUE(j["Ended"]);

    // No time of the clock.
    EXPECT_NE(std::string::npos, Ok({"event", "next", "Demo", "Boot"})
                                     .out.find("\nno fire times: this schedule fires by an event of the host agent"));
    EXPECT_NE(std::string::npos,
              Ok({"event", "next", "Demo", "No"}).out.find("\nno fire times: this schedule fires never\n"));
    j = json::parse(Ok({"event", "next", "Demo", "No", "--json"}).out);
    EXPECT_EQ(0u, j["NextFireTimes"].size());
    EXPECT_TRUE(j["Ended"]);

    // The current schedule, once the host keeps it, with the host's last fire
    // time: a start that fired never fires again.
    WriteFile(dir_ + "/host.reg", "REGEDIT4\r\n\r\n[" + Root() +
                                      "\\Demo\\Events\\Once\\CurrentSchedule]\r\n\"LFT_Year\"=dword:000007e4\r\n"
                                      "\"LFT_Month\"=dword:00000001\r\n\"LFT_Day\"=dword:00000001\r\n"
                                      "\"LFT_Hour\"=dword:00000009\r\n");
    Ok({"import", dir_ + "/host.reg"});
    Ok({"event", "set", "Demo", "Once", "--current-at", "2020-01-01T09:00"});
    std::string done = Ok({"event", "next", "Demo", "Once", "--count", "5"}).out;
    EXPECT_EQ("event Once of Demo: at 2020-01-01 09:00 (the current schedule)\n"
              "never fires again (last fired Wed 2020-01-01 09:00:00 UTC)\n",
              done);
    j = json::parse(Ok({"event", "next", "Demo", "Once", "--json"}).out);
    EXPECT_EQ("CurrentSchedule", j["ScheduleInForce"]);
    EXPECT_EQ(0u, j["NextFireTimes"].size());
    EXPECT_TRUE(j["Ended"]);
    // The current schedule in force, not the default one.
    Ok({"event", "set", "Demo", "Once", "--current-at", "2032-02-03T04:05", "--current-every", "1d"});
    std::string current = Ok({"event", "next", "Demo", "Once", "--count", "2"}).out;
    EXPECT_NE(std::string::npos, current.find("\n1  Tue 2032-02-03 04:05:00 UTC")) << current;
    EXPECT_NE(std::string::npos, current.find("\n2  Wed 2032-02-04 04:05:00 UTC")) << current;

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
    EXPECT_EQ(1001, std::count(most.begin(), most.end(), '\n'));
    EXPECT_NE(std::string::npos, most.find("\n1000  ")) << most.substr(most.size() - 200);
    unsetenv("TZ");
}

// schedule next: the fire times of a schedule given on the command line, by
// the same rule as event next; nothing stored.
TEST_F(Cli, ScheduleNextShowsTheFireTimesOfAScheduleWithoutStoringIt)
{
    setenv("TZ", "UTC", 1);
    json j = json::parse(Ok({"schedule", "next", "--every", "1d", "--at", "09:00", "--count", "3", "--json"}).out);
    ASSERT_EQ(3u, j["NextFireTimes"].size()) << j.dump();
    EXPECT_EQ("PresetTime", j["Schedule"]["ScheduleType"]);
    long long first = j["NextFireTimes"][0]["SecondsLeft"];
    EXPECT_GT(first, 0); // a time alone is the next such time: never one that passed
    EXPECT_LE(first, 86400);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ("09:00:00+00:00", j["NextFireTimes"][i]["Time"].get<std::string>().substr(11)) << i;
        EXPECT_NEAR(first + 86400 * (long long)i, j["NextFireTimes"][i]["SecondsLeft"].get<long long>(), 2) << i;
    }
    EXPECT_EQ(j["NextFireTimes"][0]["Time"], j["Schedule"]["StartTime"]);
    std::string text = Ok({"schedule", "next", "--every", "1w", "--at", "2030-12-24T09:00", "--count", "2"}).out;
    EXPECT_EQ(0u, text.find("schedule: at 2030-12-24 09:00, then every week\n1  Tue 2030-12-24 09:00:00 UTC  in "))
        << text;
    EXPECT_NE(std::string::npos, text.find("\n2  Tue 2030-12-31 09:00:00 UTC  in ")) << text;
    EXPECT_FALSE(std::filesystem::exists(store_)) << "schedule next stores nothing";

    // The same times as event next gives an event of that schedule.
    for (const std::vector<std::string> &schedule : {std::vector<std::string>{"--every", "2h"},
                                                     {"--at", "2020-01-01T09:00", "--every", "1d"},
                                                     {"--at", "2030-06-01T12:00"},
                                                     {"--type", "UpTime", "--every", "1h"},
                                                     {"--type", "Never"}}) {
        SCOPED_TRACE(::testing::PrintToString(schedule));
        std::vector<std::string> create = {"event", "create", "Demo", "E"}, next = {"schedule", "next"};
        create.insert(create.end(), schedule.begin(), schedule.end());
        next.insert(next.end(), schedule.begin(), schedule.end());
        for (const char *a : {"--count", "4", "--json"})
            next.push_back(a);
        Ok({"app", "create", "Demo"});
        Ok(create);
        json byEvent = json::parse(Ok({"event", "next", "Demo", "E", "--count", "4", "--json"}).out);
        json bySchedule = json::parse(Ok(next).out);
        Ok({"app", "delete", "Demo"});
        EXPECT_EQ(byEvent["Schedule"], bySchedule["Schedule"]);
        EXPECT_EQ(byEvent["Ended"], bySchedule["Ended"]);
        ASSERT_EQ(byEvent["NextFireTimes"].size(), bySchedule["NextFireTimes"].size());
        // Asked a moment apart: the same times, within the seconds between.
        for (size_t i = 0; i < byEvent["NextFireTimes"].size(); ++i)
            EXPECT_NEAR(byEvent["NextFireTimes"][i]["SecondsLeft"].get<long long>(),
                        bySchedule["NextFireTimes"][i]["SecondsLeft"].get<long long>(), 3)
                << i;
    }

    // A time alone for an event's start, too.
    Ok({"app", "create", "Demo"});
    Ok({"event", "create", "Demo", "Morning", "--at", "23:59:59", "--every", "1d"});
    json e = json::parse(Ok({"event", "show", "Demo", "Morning", "--json"}).out);
    std::string start = e["DefaultSchedule"]["StartTime"];
    EXPECT_EQ("23:59:59+00:00", start.substr(11)) << start;
    Ok({"event", "set", "Demo", "Morning", "--at", "00:00"});
    json n = json::parse(Ok({"event", "next", "Demo", "Morning", "--json"}).out);
    EXPECT_GT(n["NextFireTimes"][0]["SecondsLeft"].get<long long>(), 0);
    EXPECT_LE(n["NextFireTimes"][0]["SecondsLeft"].get<long long>(), 86400);

    // A period that a type without one leaves unused is warned about.
    Result boot = Kosched({"schedule", "next", "--every", "1h", "--type", "Startup"});
    EXPECT_EQ(0, boot.code) << boot.err;
    EXPECT_NE(std::string::npos,
              boot.err.find("kosched: warning: --every 1h: a Startup schedule fires each time the host agent starts; "
                            "its period plays no part\n"))
        << boot.err;
    EXPECT_NE(std::string::npos, boot.out.find("\nno fire times: this schedule fires by an event of the host agent"));
    Result stored = Kosched({"event", "create", "Demo", "Boot", "--type", "ShutDown", "--units", "Hours"});
    EXPECT_EQ(0, stored.code) << stored.err;
    EXPECT_NE(std::string::npos, stored.err.find("--units Hours: a ShutDown schedule fires when the host agent stops"))
        << stored.err;
    EXPECT_EQ("", Kosched({"schedule", "next", "--every", "1h"}).err);
    EXPECT_EQ("", Kosched({"schedule", "next", "--type", "Startup"}).err);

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
