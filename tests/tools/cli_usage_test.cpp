// cli_usage_test.cpp - the kosched command line itself, as a user runs the real
// binary: --help of every command, wrong command lines and unknown names
// refused with the exit code and a message, the store the options pick, output
// that cannot be written, and commands that only read never making a store.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/cli_fixture.h"

using json = nlohmann::json;
using namespace kstest::cli;

namespace {

// Each entry is turned into both the arguments to run and the text expected back, so the usage
// line is checked against the very words that were typed. The list is kept by hand: a new command
// is covered only once it is added here.
TEST_F(Cli, EveryCommandHasHelp)
{
    // The empty entry is the program without a command: it runs "--help" alone and expects "Usage:
    // kosched". Groups such as "app" have rows of their own beside their subcommands, because a
    // group answers --help too.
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
        // {"app", "list"} grows to "kosched app list", so the search below is for "Usage: kosched
        // app list".
        for (const auto &c : command)
            path += " " + c;
        EXPECT_EQ(0, r.code) << path;
        // Only the start of the usage line is fixed; the arguments and options shown after the
        // path may change without breaking the test.
        EXPECT_NE(std::string::npos, r.out.find("Usage: " + path)) << path << "\n" << r.out;
    }
}

// Options that take a number, a period or a time say so in --help (and so in
// the manual pages, made from the same tree), never TEXT.
TEST_F(Cli, OptionsShowTheKindOfTheirValue)
{
    // Each row pairs one option of one command with the word its help must show for the value. The
    // same option name can stand under several commands, as --count does, and is checked for each
    // on its own.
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
        // For --display of "app create" this is "  --display NUMBER ". The two leading spaces tie
        // the match to the option's own entry in the help rather than a mention inside a sentence,
        // and the trailing space keeps a longer word that merely begins with the kind from
        // matching.
        std::string line = "  " + std::string(c.option) + " " + c.kind + " ";
        EXPECT_NE(std::string::npos, help.find(line))
            << ::testing::PrintToString(args) << " has no \"" << line << "\":\n"
            << help;
    }
}

// Wrong command lines: exit code 2, a message that names the fault, nothing stored.
TEST_F(Cli, BadCommandLinesAreRefusedWithAClearMessage)
{
    // Many rows sit just past a limit. 24856 days are 2147558400 seconds, over 2147483647, while
    // 24855 days (2147472000) would fit; 2026 is no leap year, so February ends at 28; 0x80 is the
    // first bit above 0x7F, and 8 the first above 0x7; a base path of 259 characters is one too
    // long. Negative values are written as "--every=-1h", with the equals sign, so that the dash
    // belongs to the value and is not taken for another option.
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
    // No row has a store or an application to work on, which is deliberate: a command that got
    // past its arguments would end with 1 for the missing store, or, for "app create", make one.
    // Exit code 2 thus shows that the refusal came from the command line alone.
    for (const auto &c : cases) {
        Result r = Kosched(c.args);
        std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(2, r.code) << what << "\n" << r.err;
        // The message may be any part of standard error, so most rows give only the words that
        // matter. The row that repeats --every gives its whole line, newline included.
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << what << "\nstderr: " << r.err;
        // A refused command must leave standard output empty, so that a script reading it never
        // takes an error text for data.
        EXPECT_TRUE(r.out.empty()) << what << "\nstdout: " << r.out;
    }
    // Nothing was stored: not even a store was made.
    EXPECT_FALSE(std::filesystem::exists(store_));
}

// A wrong command line is told in one line that names the word at fault and
// the --help of the command it was given to.
TEST_F(Cli, WrongCommandLinesNameTheCommandsOwnHelp)
{
    // These lines are compared whole, unlike the fragments of the test above. Two of them list the
    // available commands in order, so adding, renaming or moving a command means changing its row
    // here as well.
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
        // The rows leave out the final newline, which is added here. Equality also rules out a
        // second line, such as a usage text after the message.
        EXPECT_EQ(std::string(c.line) + "\n", r.err) << what;
        EXPECT_TRUE(r.out.empty()) << what << "\nstdout: " << r.out;
    }
    // A value the command itself refuses: its own message, on one line, then
    // the command's --help.
    const struct {
        // The item is the text the message must quote back: the bad value alone, or the option
        // with its value, as in "--count x". The help is the command path that the closing hint
        // must name.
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
        // For the first row this is " (see kosched app create --help)" and a newline.
        std::string end = std::string(" (see ") + c.help + " --help)\n";
        EXPECT_EQ(2, r.code) << what << "\n" << r.err;
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means that the text begins with the prefix.
        EXPECT_EQ(0u, r.err.rfind("kosched: ", 0)) << what << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.item)) << what << "\n" << r.err;
        // This has to stop the test, not just record a failure: with a shorter text the unsigned
        // subtraction below would wrap round and substr would throw.
        ASSERT_GE(r.err.size(), end.size()) << what;
        EXPECT_EQ(end, r.err.substr(r.err.size() - end.size())) << what << "\n" << r.err;
        // The first newline must also be the last character, which proves that the message is a
        // single line.
        EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << what << "\n" << r.err;
    }
    // Checked after both tables, since several rows are "app create" commands that would have made
    // a store had they run.
    EXPECT_FALSE(std::filesystem::exists(store_));
}

// Names that do not exist: exit code 1 and the reason on standard error.
TEST_F(Cli, UnknownNamesFailWithTheStatus)
{
    // Creating one application makes the store, without which every row would stop at the missing
    // store before any name was looked up. It also serves the rows where the application exists
    // but the event or menu item does not, and the last row, where the name is already taken.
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
    // These command lines are well formed and fail only on what the store holds, hence exit code 1
    // where a wrong command line gives 2.
    for (const auto &c : cases) {
        Result r = Kosched(c.args);
        std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(1, r.code) << what << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << what << "\nstderr: " << r.err;
        EXPECT_EQ(0u, r.err.rfind("kosched: ", 0)) << r.err;
    }
}

// Reading and writing commands alike must fail, name the file at fault and leave its contents as
// they were.
TEST_F(Cli, AStoreFileThatIsNotADatabaseIsReported)
{
    // The file lies at the path the commands use when no --registry is given, so the rows need no
    // option.
    WriteFile(store_, std::string(4096, 'x'));
    // The import file is well formed on purpose: the import must fail because of the store, not
    // because of its own input.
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
    // The rows include "app create" and "import", so a command that replaced the bad file with a
    // fresh store would show up here.
    EXPECT_EQ(std::string(4096, 'x'), ReadFile(store_));
}

TEST_F(Cli, RegistryOptionPicksTheStore)
{
    // A second store beside the default one. Each gets one application the other lacks, so a
    // listing tells which store was read.
    std::string other = dir_ + "/other.db";
    Ok({"--registry", other, "app", "create", "Elsewhere"});
    Ok({"app", "create", "Here"});
    // The option works before and after the command.
    EXPECT_NE(std::string::npos, Ok({"app", "list", "--registry", other}).out.find("Elsewhere"));
    // The option stands before the command here and after it in the line above, so both places are
    // tried on the same store.
    EXPECT_EQ(std::string::npos, Ok({"--registry", other, "app", "list"}).out.find("Here"));
    // Without the option the default store is read again: the choice holds for one run only.
    EXPECT_EQ(std::string::npos, Ok({"app", "list"}).out.find("Elsewhere"));
}

// Output that cannot be written (a full disk) is an error, for every command.
TEST_F(Cli, FailedWritesOfTheOutputAreErrors)
{
    // On Linux /dev/full opens normally but fails each write with "No space left on device", which
    // imitates a full disk without filling one.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    // The store is filled while output still works. Demo and its event Backup must exist, or the
    // rows that name them would fail for an unknown name instead of a failed write.
    Sample();
    // The last row changes the store and then reports it; losing that report counts as a failure
    // too.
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
    // Only standard output is redirected; standard error is still captured, so the message can be
    // checked.
    How full;
    full.stdoutTo = "/dev/full";
    for (const auto &args : commands) {
        Result r = Finish(Spawn(args, full));
        EXPECT_EQ(1, r.code) << ::testing::PrintToString(args) << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find("standard output: No space left on device"))
            << ::testing::PrintToString(args) << "\n"
            << r.err;
    }
    // Here the export opens the full device itself as its file argument, so the message must name
    // that path and not standard output.
    Result r = Kosched({"export", "/dev/full"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("export: cannot write /dev/full: No space left on device")) << r.err;
}

// A command that only reads, or changes what must exist already, never makes
// a store; a missing one is an error that names it.
TEST_F(Cli, CommandsThatOnlyReadNeverCreateAStore)
{
    // Neither the directory nor the file exists, so even creating just the parent directory would
    // be noticed at the end.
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
    // Each row is copied, not referenced, because the option is put in front of it: {"app",
    // "list"} becomes {"--registry", typo, "app", "list"}.
    for (auto args : commands) {
        args.insert(args.begin(), {"--registry", typo});
        Result r = Kosched(args);
        EXPECT_EQ(1, r.code) << ::testing::PrintToString(args);
        EXPECT_NE(std::string::npos, r.err.find("no registry store at " + typo)) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/typo"));
    // An export to a file must find its store before it creates the output, or an empty file would
    // be left behind.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/tree.reg"));
    // The store named by the environment, too.
    Result r = Kosched({"app", "list"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("no registry store at " + store_)) << r.err;
    EXPECT_FALSE(std::filesystem::exists(store_));
    // A command that writes makes it.
    Ok({"app", "create", "Demo"});
    // The listing that failed above without a store now succeeds with an empty array: the
    // application is there but has no events. Parsing also proves that the output is valid JSON.
    EXPECT_EQ(0u, json::parse(Ok({"event", "list", "--json"}).out).size());
}

// A name is one key: a backslash would make it a path, so the tool refuses it.
TEST_F(Cli, NamesWithABackslashAreRefused)
{
    // "A\\B" in the source is the name A\B. The rows try the backslash inside, at the start and at
    // the end of a name, and in the names of applications, events and menu items. Some, like
    // Demo\Events, are shaped like a path to a key below the application.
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
        // Demo is never created, so exit code 2 instead of 1 shows that the name is refused before
        // any store is looked for.
        EXPECT_EQ(2, r.code) << ::testing::PrintToString(args) << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.err.find("holds a backslash")) << ::testing::PrintToString(args) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(store_));
}

} // namespace
