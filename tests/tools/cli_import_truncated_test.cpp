// cli_import_truncated_test.cpp - `kosched import` of a file that another
// process truncates while the import reads it: the import fails with a
// message and exit code 1 instead of dying of SIGBUS, and the store keeps
// what it held, whether the file is cut in the check or while its changes
// are being written.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/cli_fixture.h"

using namespace kstest::cli;

namespace {

// A .reg file of some 6 MB: large enough that the reader passes its middle
// (where the handshake pauses it) with much of the file still ahead.
std::string LargeRegFile()
{
    std::string text = "REGEDIT4\r\n\r\n";
    std::string filler(250, 'x');
    for (int i = 0; i < 20000; ++i)
        text += "[" + Root() + "\\Big\\Key" + std::to_string(i) + "]\r\n\"Text\"=\"" + filler +
                "\"\r\n\"Number\"=dword:" + std::to_string(10000000 + i) + "\r\n\r\n";
    return text;
}

// The test's side of the reader's handshake: waits (up to a minute) on
// pauseFd for the byte that says the reader paused, truncates `file` to
// `length`, then lets the reader go on with a byte on goFd. False when the
// reader never paused.
bool TruncateWhenPaused(int pauseFd, int goFd, const std::string &file, off_t length)
{
    char byte = 0;
    struct pollfd wait = {pauseFd, POLLIN, 0};
    for (;;) {
        if (poll(&wait, 1, 60000) <= 0)
            return false;
        ssize_t n = read(pauseFd, &byte, 1);
        if (n == 1)
            break;
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
    }
    if (truncate(file.c_str(), length) != 0)
        return false;
    return write(goFd, &byte, 1) == 1;
}

struct TruncatedCase {
    const char *name;
    std::vector<std::string> options; // before the file
    const char *sweep;                // the read that is paused: 1 the check, 2 the writing
    off_t keep;                       // bytes left in the file (negative: that many cut off its end)
};

const TruncatedCase kCases[] = {
    // The check that reads the whole file before any write.
    {"in the check, to nothing", {}, "1", 0},
    // The second read, whose changes go into the open transaction as they are read.
    {"while writing, to a mebibyte", {}, "2", 1 << 20},
    // A few bytes off the end: no page is lost, the size says it.
    {"while writing, its last bytes", {}, "2", -7},
    // --replace reads the file once and keeps its changes.
    {"with --replace, to a mebibyte", {"--replace"}, "1", 1 << 20},
};

TEST_F(Cli, ImportOfAFileTruncatedWhileItIsReadFailsAndWritesNothing)
{
    WriteFile(dir_ + "/before.reg", "REGEDIT4\r\n\r\n[" + Root() + "\\Kept]\r\n\"Value\"=\"here before\"\r\n");
    Ok({"import", "--no-refresh", dir_ + "/before.reg"});
    const std::string before = Export();
    const std::string large = LargeRegFile();
    const std::string fifo = dir_ + "/pause";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ASSERT_EQ(0, mkfifo((fifo + ".go").c_str(), 0600));

    for (const TruncatedCase &c : kCases) {
        SCOPED_TRACE(c.name);
        std::string file = dir_ + "/large.reg";
        WriteFile(file, large);
        // Both opened before the import starts and kept until it ended, so
        // that none of its opens waits for this side: its open to write the
        // pause finds a reader, its open to read ".go" a writer (O_RDWR never
        // blocks on a FIFO).
        int pauseFd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(pauseFd, 0);
        int goFd = open((fifo + ".go").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(goFd, 0);
        How how;
        how.env = {{"KOSCHED_TEST_READ_PAUSE_FIFO", fifo}, {"KOSCHED_TEST_READ_PAUSE_SWEEP", c.sweep}};
        std::vector<std::string> args = {"import", "--no-refresh"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(file);
        Proc p = Spawn(args, how);
        off_t keep = c.keep >= 0 ? c.keep : (off_t)large.size() + c.keep;
        bool cut = TruncateWhenPaused(pauseFd, goFd, file, keep);
        Result r = Finish(p);
        close(pauseFd);
        close(goFd);
        ASSERT_TRUE(cut) << "the import never paused; stderr: " << r.err;

        EXPECT_EQ(1, r.code) << r.err;
        EXPECT_EQ("kosched: import: " + file + " changed while it was read; nothing was imported\n", r.err);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(before, Export());
    }
    // The same file, left whole, imports.
    std::string file = dir_ + "/large.reg";
    WriteFile(file, large);
    std::string done = Ok({"import", "--no-refresh", file}).out;
    EXPECT_NE(std::string::npos, done.find("20000 keys, 40000 values")) << done;
}

} // namespace
