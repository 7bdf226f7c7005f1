// host_direct_start_test.cpp - a command line run by the real agent gives what
// `/bin/sh -c` gives for it, whether the agent starts it itself (a line of
// plain words) or through the shell: the same output (arguments, environment
// with PWD, working directory, the shell's messages) and the same exit status.
#include "support/host_agent.h"

#include <sys/stat.h>

namespace {

using namespace kstest::agent;

// `/bin/sh -c line` run here as the agent runs a command: in dir, stdin from
// /dev/null, stdout and stderr together, with the three variables of a manual
// run. Its output and exit status (128 + the signal for a signal).
Result Shell(const std::string &line, const std::string &dir, const std::string &app, const std::string &event)
{
    char name[] = "/tmp/kosched-direct-XXXXXX";
    int out = mkstemp(name);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("KOSCHED_APP", app.c_str(), 1);
        setenv("KOSCHED_EVENT", event.c_str(), 1);
        setenv("KOSCHED_TRIGGER", "manual", 1);
        int null = open("/dev/null", O_RDONLY);
        if (chdir(dir.c_str()) != 0 || null < 0)
            _exit(125);
        dup2(null, 0);
        dup2(out, 1);
        dup2(out, 2);
        execl("/bin/sh", "sh", "-c", line.c_str(), (char *)nullptr);
        _exit(125);
    }
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
    Result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadFile(name);
    unlink(name);
    return r;
}

// The lines of text in sorted order (an environment's order is the shell's
// own).
std::string Sorted(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

struct Line {
    const char *line;
    bool sorted = false; // an environment: compared as a set of lines
};

class HostDirectStart : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        if (HasFatalFailure())
            return;
        unsetenv("TZ"); // the agent gives it another spelling when set
        savedPath_ = getenv("PATH") ? getenv("PATH") : "";
        savedPwd_ = getenv("PWD") ? getenv("PWD") : "";
    }
    void TearDown() override
    {
        setenv("PATH", savedPath_.c_str(), 1);
        if (savedPwd_.empty())
            unsetenv("PWD");
        else
            setenv("PWD", savedPwd_.c_str(), 1);
        unsetenv("KOSCHED-TEST-BAD");
        HostTest::TearDown();
    }
    // Makes an event per line in application app (base path dir), starts the
    // agent, runs each through it and through the shell, and compares.
    void Compare(const std::vector<Line> &lines, const std::string &app, const std::string &dir)
    {
        for (size_t i = 0; i < lines.size(); ++i)
            Ok({"event", "create", app, "E" + std::to_string(i), "--type", "Never", "--execute", lines[i].line});
        Start();
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string event = "E" + std::to_string(i);
            Result agent = Kosched({"event", "run", app, event, "--wait", "--output", "--raw"});
            Result shell = Shell(lines[i].line, dir, app, event);
            ASSERT_NE(125, shell.code) << lines[i].line;
            EXPECT_EQ(shell.code, agent.code) << lines[i].line << "\n" << agent.err;
            if (lines[i].sorted)
                EXPECT_EQ(Sorted(shell.out), Sorted(agent.out)) << lines[i].line;
            else
                EXPECT_EQ(shell.out, agent.out) << lines[i].line;
        }
    }
    std::string savedPath_, savedPwd_;
};

void WriteMode(const std::string &path, const std::string &text, mode_t mode)
{
    WriteFile(path, text);
    chmod(path.c_str(), mode);
}

TEST_F(HostDirectStart, EachLineGivesWhatTheShellGives)
{
    // On PATH: a directory whose "tool" cannot be executed before one whose
    // "tool" can, and an empty entry (the working directory).
    std::filesystem::create_directories(dir_ + "/bin1");
    std::filesystem::create_directories(dir_ + "/bin2");
    std::filesystem::create_directories(dir_ + "/sub");
    WriteMode(dir_ + "/bin1/tool", "#!/bin/sh\necho first tool\n", 0644);
    WriteMode(dir_ + "/bin2/tool", "#!/bin/sh\necho second tool \"$0\" \"$@\"\n", 0755);
    WriteMode(dir_ + "/here", "#!/bin/sh\necho here \"$0\"\n", 0755);
    WriteMode(dir_ + "/noshebang", "echo from a script \"$0\" \"$1\"; exit 5\n", 0755);
    WriteMode(dir_ + "/plain.txt", "not a program\n", 0644);
    WriteFile(dir_ + "/a.txt", "");
    WriteFile(dir_ + "/b.txt", "");
    setenv("PATH", (dir_ + "/bin1:" + dir_ + "/bin2::" + savedPath_).c_str(), 1);
    // A variable whose name the shell does not take: it passes none on.
    setenv("KOSCHED-TEST-BAD", "1", 1);
    std::vector<Line> lines = {
        // Plain words.
        {"env", true},
        {"/usr/bin/env", true},
        {" \t/usr/bin/printf %s: a b,c d+e f@g ^h i%j k.l/m n_o-p \t"},
        {"/bin/pwd -L"},
        {"/bin/pwd -P"},
        {"tool x y"},
        {"here"},
        {"./noshebang x"},
        {"no-such-command-here a b"},
        {"./no-such-file"},
        {"./plain.txt"},
        {"./sub"},
        {"sub"},
        {"ls /no-such-dir-here"},
        // Builtins and reserved words.
        {"echo -e a"},
        {"echo a\\tb"},
        {"false"},
        {"test -d sub"},
        {"pwd"},
        {"printf %s: a b"},
        {"type tool"},
        {"if /bin/true; then /usr/bin/printf yes; fi"},
        {"! /bin/true"},
        // Shell syntax.
        {"/usr/bin/printf %s: $KOSCHED_EVENT $KOSCHED_TRIGGER ${HOME}"},
        {"/usr/bin/printf %s: 'a b' \"c d\" e\\ f"},
        {"/usr/bin/printf x; /usr/bin/printf y"},
        {"/bin/true && /usr/bin/printf ok"},
        {"/usr/bin/printf to-file >out.txt; /bin/cat out.txt"},
        {"/usr/bin/printf %s: *.txt ?.txt [ab].txt"},
        {"FOO=bar env", true},
        {"/usr/bin/printf %s: ~ ~/x"},
        {"~/no-such-command-here a"},
        {"/usr/bin/printf %s: a #b"},
        {"/usr/bin/printf %s: `echo sub`"},
        {"exit 7"},
    };
    Compare(lines, "T", dir_);
    // The shell's own words for what it could not run.
    Result missing = Kosched({"event", "run", "T", "E8", "--wait", "--output", "--raw"});
    EXPECT_EQ(127, missing.code);
    EXPECT_EQ("sh: 1: no-such-command-here: not found\n", missing.out);
    Result denied = Kosched({"event", "run", "T", "E10", "--wait", "--output", "--raw"});
    EXPECT_EQ(126, denied.code);
    EXPECT_EQ("sh: 1: ./plain.txt: Permission denied\n", denied.out);
}

TEST_F(HostDirectStart, PwdIsTheShellsInEachDirectory)
{
    // An inherited PWD that names the directory a command runs in stays as it
    // is (a symbolic link's path); one that does not gives the physical path.
    std::filesystem::create_directories(dir_ + "/real");
    std::filesystem::create_symlink(dir_ + "/real", dir_ + "/link");
    setenv("PWD", (dir_ + "/link").c_str(), 1);
    Ok({"app", "create", "L", "--base-path", dir_ + "/link"});
    Ok({"app", "create", "P", "--base-path", dir_});
    std::vector<Line> lines = {{"env", true}, {"/bin/pwd -L"}, {"/bin/pwd -P"}, {"pwd"}};
    for (size_t i = 0; i < lines.size(); ++i)
        Ok({"event", "create", "P", "E" + std::to_string(i), "--type", "Never", "--execute", lines[i].line});
    Compare(lines, "L", dir_ + "/link");
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string event = "E" + std::to_string(i);
        Result agent = Kosched({"event", "run", "P", event, "--wait", "--output", "--raw"});
        Result shell = Shell(lines[i].line, dir_, "P", event);
        EXPECT_EQ(shell.code, agent.code) << lines[i].line;
        EXPECT_EQ(lines[i].sorted ? Sorted(shell.out) : shell.out, lines[i].sorted ? Sorted(agent.out) : agent.out)
            << lines[i].line;
    }
    Result pwd = Kosched({"event", "run", "L", "E1", "--wait", "--output", "--raw"});
    EXPECT_EQ(dir_ + "/link\n", pwd.out);
}

} // namespace
