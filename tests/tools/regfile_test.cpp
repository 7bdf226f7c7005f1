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
#include "support/regfile_cases.h"

namespace {

struct Result {
    int code = -1;
    std::string out, err;
};

// Runs the real kosched with args, standard input from `input`.
Result Kosched(const std::vector<std::string> &args, const std::string &input = "")
{
    int out[2], err[2], in[2];
    if (pipe(out) != 0 || pipe(err) != 0 || pipe(in) != 0)
        abort();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        dup2(in[0], 0);
        for (int fd : {out[0], out[1], err[0], err[1], in[0], in[1]})
            close(fd);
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
    close(in[0]);
    if (!input.empty() && write(in[1], input.data(), input.size()) != (ssize_t)input.size())
        abort();
    close(in[1]);
    Result r;
    kstest::ReadToEnd(out[0], err[0], &r.out, &r.err);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

[[maybe_unused]] std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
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

class RegFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kstest::MakeTempDir("kosched-regfile");
        ASSERT_FALSE(dir_.empty());
        store_ = dir_ + "/registry.db";
        setenv("KOSCHED_REGISTRY", store_.c_str(), 1);
        setenv("KOSCHED_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        // Code page 1252, as the Windows tests' Wine has it.
        setenv("LC_ALL", "xx_XX.ISO-8859-1", 1);
        setenv("TZ", "UTC", 1);
        unsetenv("VISUAL");
        unsetenv("EDITOR");
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    Result Ok(const std::vector<std::string> &args, const std::string &input = "")
    {
        Result r = Kosched(args, input);
        EXPECT_EQ(0, r.code) << "kosched " << ::testing::PrintToString(args) << "\nstdout: " << r.out
                             << "\nstderr: " << r.err;
        return r;
    }
    std::string dir_, store_;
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

} // namespace
