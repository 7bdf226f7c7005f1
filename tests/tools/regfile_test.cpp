// regfile_test.cpp - .reg files through the real `kosched`: the table of
// tests/support/regfile_cases.h imported by `kosched import` (the same table
// that Wine's `reg import` is held to in the Windows tests), the export of
// part of the tree and in the "Windows Registry Editor Version 5.00" format,
// import --replace and --dry-run, and `kosched edit` through an editor script.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child.h"
#include "support/kosched_run.h"
#include "support/temp_store.h"
#include "support/regfile_cases.h"

namespace {

using kstest::ReadFile;
using kstest::Result;
using kstest::WriteFile;

// Runs the real kosched with args, standard input from `input`.
Result Kosched(const std::vector<std::string> &args, const std::string &input = "")
{
    kstest::How how;
    how.input = input;
    return kstest::Kosched(args, how);
}

// The tree of the store at `store`, as kstest::RegTreeDump reads it, read in
// a child process of its own (the library keeps the first store it opens).
std::string Dump(const std::string &store)
{
    int fds[2];
    if (pipe(fds) != 0)
        abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        setenv("KOSCHED_REGISTRY", store.c_str(), 1);
        std::string tree = kstest::RegTreeDump();
        ssize_t n = write(fds[1], tree.data(), tree.size());
        _exit(n == (ssize_t)tree.size() ? 0 : 1);
    }
    close(fds[1]);
    std::string tree, ignored;
    kstest::ReadToEnd(fds[0], open("/dev/null", O_RDONLY), &tree, &ignored);
    int status = 0;
    waitpid(pid, &status, 0);
    return tree;
}

class RegFile : public kstest::TempStoreTest {
protected:
    RegFile() : TempStoreTest("kosched-regfile") {}
    void SetUp() override
    {
        TempStoreTest::SetUp();
        // Code page 1252, as the Windows tests' Wine has it.
        setenv("LC_ALL", "xx_XX.ISO-8859-1", 1);
        setenv("TZ", "UTC", 1);
        unsetenv("VISUAL");
        unsetenv("EDITOR");
    }
    Result Ok(const std::vector<std::string> &args, const std::string &input = "")
    {
        return kstest::ExpectSuccess(args, Kosched(args, input));
    }
};

// Every case of the table: imported to the tree Windows makes of it, or
// refused naming the line where the bad statement starts, with nothing written.
TEST_F(RegFile, ImportReadsEveryCaseAsWindowsDoes)
{
    std::vector<kstest::RegFileCase> cases = kstest::RegFileCases();
    for (size_t n = 0; n < cases.size(); ++n) {
        const kstest::RegFileCase &c = cases[n];
        std::string file = dir_ + "/case" + std::to_string(n) + ".reg";
        std::string store = dir_ + "/case" + std::to_string(n) + ".db";
        WriteFile(file, kstest::RegCaseFile(c));
        Result r = Kosched({"--registry", store, "import", "--no-refresh", file});
        if (c.line == 0) {
            EXPECT_EQ(0, r.code) << "case " << n << ": " << c.what << "\n" << r.err;
            EXPECT_EQ(c.result, Dump(store)) << "case " << n << ": " << c.what;
        } else {
            EXPECT_EQ(1, r.code) << "case " << n << ": " << c.what;
            std::string where = "kosched: " + file + ":" + std::to_string(c.line) + ": ";
            EXPECT_EQ(0u, r.err.find(where)) << "case " << n << ": " << c.what << "\n" << r.err;
            EXPECT_NE(std::string::npos, r.err.find(c.result)) << "case " << n << ": " << c.what << "\n" << r.err;
            EXPECT_NE(std::string::npos, r.err.find("nothing was imported")) << "case " << n << "\n" << r.err;
            EXPECT_EQ("", Dump(store)) << "case " << n << ": " << c.what;
        }
    }
}

// The export of one application or event, and the 5.00 format byte for byte
// as Windows' regedit writes the same tree (the Windows tests hold regedit to
// the same text); the 5.00 file imports back to the same tree.
TEST_F(RegFile, ExportWritesPartOfTheTreeAndTheWindows5FormatAsWindowsDoes)
{
    WriteFile(dir_ + "/tree.reg", kstest::Crlf(kstest::RegCaseText(kstest::kRegExportTree)));
    Ok({"import", "--no-refresh", dir_ + "/tree.reg"});
    const std::string windows = kstest::Utf16le(kstest::Crlf(kstest::RegCaseText(kstest::kRegExport5)), true);

    Result r = Ok({"export", "--format", "5", "--app", "T", dir_ + "/t5.reg"});
    EXPECT_EQ("exported 5 keys to " + dir_ + "/t5.reg\n", r.out);
    EXPECT_EQ(windows, ReadFile(dir_ + "/t5.reg"));
    EXPECT_EQ(windows, Ok({"export", "--format", "5", "--app", "T"}).out);

    std::string fresh = dir_ + "/fresh.db";
    Ok({"--registry", fresh, "import", "--no-refresh", dir_ + "/t5.reg"});
    EXPECT_EQ(Dump(store_), Dump(fresh));

    // One event with its schedules, as REGEDIT4; the default format is 4.
    std::string events = std::string("[HKEY_LOCAL_MACHINE\\") + kstest::kRegSettingsRoot + "\\T\\Events\\E";
    EXPECT_EQ("REGEDIT4\r\n\r\n" + events + "]\r\n\"ExecuteCmd\"=\"run\"\r\n\"X\"=dword:00000001\r\n\r\n" + events +
                  "\\DefaultSchedule]\r\n\"ScheduleType\"=\"Interval\"\r\n\r\n",
              Ok({"export", "--app", "T", "--event", "E", "--format", "4"}).out);

    const struct {
        std::vector<std::string> args;
        int code;
        const char *message;
    } errors[] = {
        {{"export", "--event", "E"}, 2, "--event needs --app"},
        {{"export", "--app", "Nope"}, 1, "application \"Nope\" is not registered"},
        {{"export", "--app", "T", "--event", "Nope"}, 1, "event \"Nope\" of \"T\" does not exist"},
        {{"export", "--format", "6"}, 2, "--format"},
        {{"export", "--app", "A\\B"}, 2, "backslash"},
    };
    for (const auto &e : errors) {
        Result bad = Kosched(e.args);
        EXPECT_EQ(e.code, bad.code) << ::testing::PrintToString(e.args) << "\n" << bad.err;
        EXPECT_NE(std::string::npos, bad.err.find(e.message)) << ::testing::PrintToString(e.args) << "\n" << bad.err;
        EXPECT_EQ("", bad.out);
    }
}

// A store byte that the code page does not define cannot be written as
// 5.00 text: the value is left out and named, everything else is written.
TEST_F(RegFile, Windows5ExportLeavesOutTextTheCodePageCannotRead)
{
    setenv("LC_ALL", "C.UTF-8", 1);
    WriteFile(dir_ + "/odd.reg",
              kstest::Crlf(kstest::RegCaseText("REGEDIT4\n\n[%K]\n\"Bad\"=\"caf\xE9\"\n\"Good\"=\"ok\"\n")));
    Ok({"import", "--no-refresh", dir_ + "/odd.reg"});
    Result r = Kosched({"export", "--format", "5"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("left out value \"Bad\" of key")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("not valid text in the store's code page (UTF-8)")) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(kstest::Utf16le("\"Good\"=\"ok\"\r\n", false))) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find(kstest::Utf16le("Bad", false)));
}

// The tree of each step of the replace test.
const char kBeforeReplace[] =
    "REGEDIT4\n\n[%K]\n\"a\"=\"old\"\n\"b\"=\"gone\"\n[%K\\Keep]\n\"k\"=\"0\"\n\"x\"=\"gone\"\n"
    "[%K\\Keep\\Old]\n\"o\"=\"1\"\n[%K\\Gone\\Deep]\n\"d\"=\"1\"\n[HKLM\\%R\\U]\n\"u\"=\"stays\"\n";
const char kReplacement[] =
    "REGEDIT4\n\n[%K]\n\"a\"=\"new\"\n\n[%K\\Keep]\n\"k\"=\"1\"\n\n[%K\\New\\Leaf]\n\"n\"=dword:1\n";

// import --replace makes the file's keys exactly what it says, in one
// transaction; --dry-run prints the difference and writes nothing.
TEST_F(RegFile, ImportReplaceMakesTheFilesKeysExactlyWhatItSays)
{
    WriteFile(dir_ + "/before.reg", kstest::Crlf(kstest::RegCaseText(kBeforeReplace)));
    Ok({"import", "--no-refresh", dir_ + "/before.reg"});
    const std::string before = Dump(store_);
    WriteFile(dir_ + "/new.reg", kstest::Crlf(kstest::RegCaseText(kReplacement)));

    Result dry = Ok({"import", "--dry-run", "--replace", dir_ + "/new.reg"});
    EXPECT_EQ("- [T\\Gone]\n"
              "- [T\\Keep\\Old]\n"
              "- [T] \"b\"\n"
              "~ [T] \"a\"=\"new\" (was \"old\")\n"
              "- [T\\Keep] \"x\"\n"
              "~ [T\\Keep] \"k\"=\"1\" (was \"0\")\n"
              "+ [T\\New]\n"
              "+ [T\\New\\Leaf]\n"
              "+ [T\\New\\Leaf] \"n\"=dword:00000001\n"
              "import --dry-run " +
                  dir_ + "/new.reg: 9 changes would be made; nothing was written\n",
              dry.out);
    EXPECT_EQ(before, Dump(store_));

    // Without --replace the file only adds and changes.
    Result plain = Ok({"import", "--dry-run", dir_ + "/new.reg"});
    EXPECT_NE(std::string::npos, plain.out.find("5 changes would be made")) << plain.out;
    EXPECT_EQ(std::string::npos, plain.out.find("- [")) << plain.out;
    EXPECT_EQ(before, Dump(store_));

    Result r = Ok({"import", "--replace", "--no-refresh", dir_ + "/new.reg"});
    EXPECT_NE(std::string::npos, r.out.find("keys replaced")) << r.out;
    EXPECT_EQ("[T]\n\"a\"=\"new\"\n[T\\Keep]\n\"k\"=\"1\"\n[T\\New]\n[T\\New\\Leaf]\n\"n\"=dword:00000001\n[U]\n"
              "\"u\"=\"stays\"\n",
              Dump(store_));

    // A change the store refuses, after the pruning was planned: nothing at all.
    Ok({"import", "--no-refresh", dir_ + "/before.reg"});
    const std::string again = Dump(store_);
    WriteFile(dir_ + "/late.reg",
              kstest::Crlf(kstest::RegCaseText(std::string(kReplacement) + "[%K\\" + std::string(300, 'k') + "]\n")));
    Result late = Kosched({"import", "--replace", "--no-refresh", dir_ + "/late.reg"});
    EXPECT_EQ(1, late.code);
    EXPECT_NE(std::string::npos, late.err.find("late.reg:11: creating key")) << late.err;
    EXPECT_EQ(again, Dump(store_));
}

// An editor as a script: $EDITOR "$1" runs it on the file.
class Edit : public RegFile {
protected:
    void SetUp() override
    {
        RegFile::SetUp();
        const char *tmp = getenv("TMPDIR");
        tmpdir_ = tmp != nullptr ? tmp : "";
        setenv("TMPDIR", dir_.c_str(), 1);
        WriteFile(dir_ + "/before.reg", kstest::Crlf(kstest::RegCaseText(kBeforeReplace)));
        Ok({"import", "--no-refresh", dir_ + "/before.reg"});
        before_ = Dump(store_);
    }
    // Makes the editor a shell script with this body ($1 is the file).
    void Editor(const std::string &body)
    {
        WriteFile(dir_ + "/editor.sh", "set -e\n" + body + "\n");
        setenv("EDITOR", ("sh " + dir_ + "/editor.sh").c_str(), 1);
    }
    // The edit files left in the test's directory.
    std::vector<std::string> Kept()
    {
        std::vector<std::string> files;
        for (const auto &e : std::filesystem::directory_iterator(dir_))
            if (e.path().filename().string().rfind("kosched-edit-", 0) == 0)
                files.push_back(e.path().string());
        return files;
    }
    void TearDown() override
    {
        if (tmpdir_.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", tmpdir_.c_str(), 1);
        RegFile::TearDown();
    }
    std::string before_, tmpdir_;
};

TEST_F(Edit, DeletedAndChangedLinesAreAppliedAfterASummary)
{
    // Deletes the value "b", changes "k" and removes the section of T\Keep\Old.
    Editor("sed -i -e '/^\"b\"=/d' -e 's/^\"k\"=\"0\"/\"k\"=\"9\"/' -e '/Keep.Old]/,/^.$/d' \"$1\"");
    Result dry = Ok({"edit", "--dry-run"});
    EXPECT_EQ(0u, dry.out.find("- [T\\Keep\\Old]\n- [T] \"b\"\n~ [T\\Keep] \"k\"=\"9\" (was \"0\")\n"
                               "edit --dry-run: 3 changes would be made; nothing was written; your text is kept in "))
        << dry.out;
    EXPECT_EQ(before_, Dump(store_));
    ASSERT_EQ(1u, Kept().size());
    std::filesystem::remove(Kept()[0]);

    Result r = Ok({"edit", "--no-refresh"});
    EXPECT_EQ("- [T\\Keep\\Old]\n- [T] \"b\"\n~ [T\\Keep] \"k\"=\"9\" (was \"0\")\nedit: 3 changes applied\n", r.out);
    EXPECT_EQ(
        "[T]\n\"a\"=\"old\"\n[T\\Gone]\n[T\\Gone\\Deep]\n\"d\"=\"1\"\n[T\\Keep]\n\"k\"=\"9\"\n\"x\"=\"gone\"\n[U]\n"
        "\"u\"=\"stays\"\n",
        Dump(store_));
    EXPECT_TRUE(Kept().empty());

    // One application: removing its whole text deletes it; the others stay.
    Editor("printf 'REGEDIT4\\r\\n\\r\\n' > \"$1\"");
    r = Ok({"edit", "T", "--no-refresh"});
    EXPECT_NE(std::string::npos, r.out.find("- [T]\n")) << r.out;
    EXPECT_EQ("[U]\n\"u\"=\"stays\"\n", Dump(store_));

    // An editor that saves nothing new changes nothing.
    Editor("true");
    r = Ok({"edit"});
    EXPECT_EQ("edit: no changes\n", r.out);
    EXPECT_TRUE(Kept().empty());
}

TEST_F(Edit, ATextThatDoesNotParseIsRefusedWithItsLine)
{
    // Breaks a string on the first run; the second run (after "r") mends it.
    Editor("n=$(cat " + dir_ + "/runs 2>/dev/null || echo 0); echo $((n + 1)) > " + dir_ +
           "/runs\n"
           "if [ $n = 0 ]; then sed -i 's/^\"a\"=\"old\"/\"a\"=\"broken/' \"$1\";"
           " else sed -i 's/^\"a\"=\"broken/\"a\"=\"mended\"/' \"$1\"; fi");
    Result r = Kosched({"edit", "--no-refresh"}, "a\n");
    EXPECT_EQ(1, r.code);
    ASSERT_EQ(1u, Kept().size());
    std::string kept = Kept()[0];
    EXPECT_NE(std::string::npos, r.err.find("kosched: edit: " + kept + ":6: string not closed")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("(r)eopen the editor or (a)bort?")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("edit: aborted; nothing was changed; your text is kept in " + kept))
        << r.err;
    EXPECT_NE(std::string::npos, ReadFile(kept).find("\"a\"=\"broken\r\n"));
    EXPECT_EQ(before_, Dump(store_));
    std::filesystem::remove(kept);
    std::filesystem::remove(dir_ + "/runs");

    // Reopened, the mended text is applied; without an answer it is aborted.
    r = Ok({"edit", "--no-refresh"}, "r\n");
    EXPECT_NE(std::string::npos, r.out.find("~ [T] \"a\"=\"mended\" (was \"old\")\nedit: 1 change applied\n")) << r.out;
    EXPECT_TRUE(Kept().empty());

    // A key outside the application being edited is refused the same way.
    Editor("printf '[HKEY_LOCAL_MACHINE\\\\%s\\\\U]\\r\\n\"u\"=\"x\"\\r\\n' '" + std::string(kstest::kRegSettingsRoot) +
           "' >> \"$1\"");
    r = Kosched({"edit", "T"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("lies outside")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("nothing was changed")) << r.err;

    // An editor that fails changes nothing either.
    Editor("sed -i '/^\"a\"=/d' \"$1\"; exit 3");
    r = Kosched({"edit"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("exited with status 3; nothing was changed; your text is kept in"))
        << r.err;
}

TEST_F(Edit, ATreeChangedMeanwhileIsNotOverwritten)
{
    // While the editor runs, another program changes the tree.
    WriteFile(dir_ + "/other.reg", kstest::Crlf(kstest::RegCaseText("REGEDIT4\n\n[HKLM\\%R\\U]\n\"u\"=\"changed\"\n")));
    Editor(std::string(KOSCHED_BIN) + " import --no-refresh " + dir_ + "/other.reg >/dev/null\n" +
           "sed -i 's/^\"a\"=\"old\"/\"a\"=\"mine\"/' \"$1\"");
    Result r = Kosched({"edit", "--no-refresh"});
    EXPECT_EQ(1, r.code);
    ASSERT_EQ(1u, Kept().size());
    EXPECT_NE(std::string::npos,
              r.err.find("edit: the tree changed while you edited it; nothing was changed; your text is kept in " +
                         Kept()[0]))
        << r.err;
    EXPECT_NE(std::string::npos, ReadFile(Kept()[0]).find("\"a\"=\"mine\""));
    std::string tree = Dump(store_);
    EXPECT_NE(std::string::npos, tree.find("\"u\"=\"changed\"")) << tree;
    EXPECT_NE(std::string::npos, tree.find("\"a\"=\"old\"")) << tree;
}

} // namespace
