// host_wait_test.cpp - `kosched event run --wait [--output]` through the real
// agent: the exit status of each kind of end (an exit, a signal, an abort, a
// run that waited for a slot, one that never started), the output as it comes,
// and a client that notices an agent that goes away or falls silent.
#include "support/host_agent.h"

namespace {

using namespace kstest::agent;

// A kosched run in the background, its output in files; every wait for it is
// bounded.
class Background {
public:
    explicit Background(const std::vector<std::string> &args)
    {
        char outName[] = "/tmp/kosched-wait-out-XXXXXX", errName[] = "/tmp/kosched-wait-err-XXXXXX";
        int out = mkstemp(outName), err = mkstemp(errName);
        out_ = outName;
        err_ = errName;
        pid_ = SpawnKosched(args, out, err);
        close(out);
        close(err);
    }
    ~Background()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(out_.c_str());
        unlink(err_.c_str());
    }
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    // Its exit code once it ended within the time (-1 for a signal, -2 when
    // it did not end: it is killed then).
    Result Finish(double seconds = 20)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds((long)(seconds * 1000));
        int status = 0;
        Result r;
        while (pid_ > 0) {
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                pid_ = -1;
                break;
            }
            if (std::chrono::steady_clock::now() >= end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
                r.code = -2;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        r.out = ReadFile(out_);
        r.err = ReadFile(err_);
        return r;
    }
    std::string Err() const { return ReadFile(err_); }
    std::string Out() const { return ReadFile(out_); }

private:
    pid_t pid_ = -1;
    std::string out_, err_;
};

Result Wait(const std::vector<std::string> &args, double seconds = 20)
{
    Background b(args);
    return b.Finish(seconds);
}

class HostWait : public HostTest {
protected:
    void TearDown() override
    {
        unsetenv("KOSCHED_TEST_WAIT_SILENCE_MS");
        HostTest::TearDown();
    }
};

TEST_F(HostWait, ExitsWithTheStatusOfTheRun)
{
    struct Case {
        const char *command;
        int code;
        const char *result;
    } cases[] = {
        {"true", 0, "exit 0"},
        {"exit 3", 3, "exit 3"},
        {"exit 255", 255, "exit 255"},
        {"no-such-command-here", 127, "exit 127"},
        {"kill -TERM $$", 128 + SIGTERM, "signal 15"},
        {"kill -KILL $$", 128 + SIGKILL, "signal 9"},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        Ok({"event", "create", "T", "E" + std::to_string(i), "--type", "Never", "--execute", cases[i].command});
    Start();
    for (size_t i = 0; i < std::size(cases); ++i) {
        Result r = Wait({"event", "run", "T", "E" + std::to_string(i), "--wait"});
        EXPECT_EQ(cases[i].code, r.code) << cases[i].command << "\n" << r.err;
        // What the agent says goes to standard error; standard output stays the run's.
        EXPECT_EQ("", r.out) << cases[i].command;
        EXPECT_NE(std::string::npos, r.err.find("started ExecuteCmd of T\\E" + std::to_string(i))) << r.err;
        EXPECT_NE(std::string::npos,
                  r.err.find("finished ExecuteCmd of T\\E" + std::to_string(i) + ": " + cases[i].result))
            << r.err;
        // The history has the same end.
        json h = History("E" + std::to_string(i));
        ASSERT_EQ(1u, h.size()) << h.dump();
        EXPECT_EQ(0u, h[0]["Result"].get<std::string>().rfind(cases[i].result, 0)) << h.dump();
        EXPECT_NE(std::string::npos, r.err.find("(run " + std::to_string(h[0]["Id"].get<int>()) + ")")) << r.err;
    }
}

TEST_F(HostWait, PrintsTheOutputAsItComesEscapedUnlessRaw)
{
    // The second line comes only once the first was seen by the waiting client.
    Ok({"event", "create", "T", "E", "--type", "Never", "--execute",
        "echo first; while [ ! -e " + dir_ +
            "/go ]; do sleep 0.05; done; printf '\\033[31mred\\tcol\\n'; "
            "printf 'caf\\303\\251 \\377 end\\n'; echo to-stderr >&2"});
    Start();
    {
        Background b({"event", "run", "T", "E", "--wait", "--output"});
        EXPECT_TRUE(WaitFor([&] { return b.Out() == "first\n"; }, 20)) << b.Out() << b.Err();
        WriteFile(dir_ + "/go", "");
        Result r = b.Finish();
        EXPECT_EQ(0, r.code) << r.err;
        EXPECT_EQ("first\n\\x1b[31mred\tcol\ncaf\xc3\xa9 \\xff end\nto-stderr\n", r.out);
    }
    std::filesystem::remove(dir_ + "/go");
    WriteFile(dir_ + "/go", "");
    Result raw = Wait({"event", "run", "T", "E", "--wait", "--output", "--raw"});
    EXPECT_EQ(0, raw.code) << raw.err;
    EXPECT_EQ("first\n\033[31mred\tcol\ncaf\xc3\xa9 \xff end\nto-stderr\n", raw.out);
    // Without --output nothing of it is printed.
    Result quiet = Wait({"event", "run", "T", "E", "--wait"});
    EXPECT_EQ(0, quiet.code) << quiet.err;
    EXPECT_EQ("", quiet.out);
}

TEST_F(HostWait, ARunThatWaitsForASlotIsWaitedForToo)
{
    Ok({"event", "create", "T", "Busy", "--type", "Never", "--execute",
        "while [ ! -e " + dir_ + "/go ]; do sleep 0.05; done"});
    Ok({"event", "create", "T", "E", "--type", "Never", "--execute", "echo queued run; exit 4"});
    Start({"--max-runs", "1"});
    Ok({"event", "run", "T", "Busy"});
    Background b({"event", "run", "T", "E", "--wait", "--output"});
    ASSERT_TRUE(WaitFor([&] { return b.Err().find("queued ExecuteCmd of T\\E") != std::string::npos; })) << b.Err();
    EXPECT_EQ("", b.Out());
    WriteFile(dir_ + "/go", "");
    Result r = b.Finish();
    EXPECT_EQ(4, r.code) << r.err;
    EXPECT_EQ("queued run\n", r.out);
    EXPECT_NE(std::string::npos, r.err.find("started ExecuteCmd of T\\E: pid ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("finished ExecuteCmd of T\\E: exit 4")) << r.err;
}

TEST_F(HostWait, AnAbortedRunAndOneThatNeverStartedHaveTheirOwnCodes)
{
    Ok({"event", "create", "T", "Busy", "--type", "Never", "--execute",
        "while [ ! -e " + dir_ + "/go ]; do sleep 0.05; done"});
    Ok({"event", "create", "T", "E", "--type", "Never", "--execute", "sleep 30"});
    Ok({"event", "create", "T", "Soft", "--type", "Never", "--execute",
        "trap 'exit 0' TERM; while :; do sleep 0.05; done"});
    Start({"--max-runs", "2"});
    // An abort while it runs: the code says so, whatever the end (a signal, or
    // an exit 0 of a command that catches TERM).
    for (const char *event : {"E", "Soft"}) {
        Background b({"event", "run", "T", event, "--wait"});
        ASSERT_TRUE(WaitFor([&] { return b.Err().find("started ExecuteCmd") != std::string::npos; })) << b.Err();
        Ok({"event", "abort", "T", event});
        Result r = b.Finish();
        EXPECT_EQ(120, r.code) << event << ": " << r.err;
        EXPECT_NE(std::string::npos, r.err.find(", aborted")) << r.err;
    }
    // Taken off the queue before it started.
    Ok({"event", "run", "T", "Busy"});
    Ok({"event", "run", "T", "Soft"});
    Background b({"event", "run", "T", "E", "--wait"});
    ASSERT_TRUE(WaitFor([&] { return b.Err().find("queued ExecuteCmd of T\\E") != std::string::npos; })) << b.Err();
    Ok({"event", "abort", "T", "E"});
    Result r = b.Finish();
    EXPECT_EQ(122, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("the run of T\\E did not start: not started: aborted")) << r.err;
    Ok({"event", "abort", "T", "Soft"});
    WriteFile(dir_ + "/go", "");
    // Refused at once: no such event, and a run that goes on already.
    Result unknown = Wait({"event", "run", "T", "Nope", "--wait"});
    EXPECT_EQ(122, unknown.code) << unknown.err;
    EXPECT_NE(std::string::npos, unknown.err.find("has no event T\\Nope")) << unknown.err;
    Ok({"event", "run", "T", "E"});
    Result twice = Wait({"event", "run", "T", "E", "--wait"});
    EXPECT_EQ(122, twice.code) << twice.err;
    EXPECT_NE(std::string::npos, twice.err.find("is running already")) << twice.err;
    Ok({"event", "abort", "T", "E"});
}

TEST_F(HostWait, NoAgentAndAWrongCommandLine)
{
    Ok({"event", "create", "T", "E", "--type", "Never", "--execute", "true"});
    Result none = Wait({"event", "run", "T", "E", "--wait"});
    EXPECT_EQ(123, none.code) << none.err;
    EXPECT_NE(std::string::npos, none.err.find("no host agent is running")) << none.err;
    for (const std::vector<std::string> &args : {std::vector<std::string>{"event", "run", "T", "E", "--output"},
                                                 {"event", "run", "T", "E", "--raw"},
                                                 {"event", "run", "T", "E", "--wait", "--raw"}}) {
        Result r = Wait(args);
        EXPECT_EQ(2, r.code) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("needs --")) << r.err;
    }
}

TEST_F(HostWait, TheClientNoticesAnAgentThatGoesAwayOrFallsSilent)
{
    Ok({"event", "create", "T", "E", "--type", "Never", "--execute", "sleep 2"});
    Ok({"event", "create", "T", "Long", "--type", "Never", "--execute", "sleep 30"});
    // Killed: the connection closes.
    Start();
    {
        Background b({"event", "run", "T", "E", "--wait"});
        ASSERT_TRUE(WaitFor([&] { return b.Err().find("started ExecuteCmd") != std::string::npos; })) << b.Err();
        Stop(SIGKILL);
        Result r = b.Finish(10);
        EXPECT_EQ(121, r.code) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("the host agent went away before the run of T\\E ended")) << r.err;
    }
    // Stopped (SIGSTOP): it sends no sign of life, and the client's bound
    // (shortened here) ends the wait. (The next agent sees the last run end
    // first.)
    Start();
    ASSERT_TRUE(WaitFor([&] { return Runs("E") >= 1; }, 20)) << Log();
    setenv("KOSCHED_TEST_WAIT_SILENCE_MS", "1500", 1);
    {
        Background b({"event", "run", "T", "E", "--wait"});
        ASSERT_TRUE(WaitFor([&] { return b.Err().find("started ExecuteCmd") != std::string::npos; })) << b.Err();
        kill(agent_, SIGSTOP);
        Result r = b.Finish(10);
        kill(agent_, SIGCONT);
        EXPECT_EQ(121, r.code) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("gave no sign of life for 1.5 seconds")) << r.err;
    }
    unsetenv("KOSCHED_TEST_WAIT_SILENCE_MS");
    // Stopped by TERM while a waited-for run goes on past the stop's bound
    // (3 s): the agent's TERM ends the run, and the client has its end.
    Background b({"event", "run", "T", "Long", "--wait"});
    ASSERT_TRUE(WaitFor([&] { return b.Err().find("started ExecuteCmd") != std::string::npos; })) << b.Err();
    kill(agent_, SIGTERM);
    Result r = b.Finish(20);
    EXPECT_EQ(128 + SIGTERM, r.code) << r.err;
    EXPECT_EQ(0, Stop());
}

TEST_F(HostWait, OutputThatAClientDoesNotTakeIsSkippedBeyondABound)
{
    // 8 MB at once, to a client whose standard output nobody reads until the
    // run has ended: the agent holds no more than its bound for it.
    Ok({"event", "create", "T", "E", "--type", "Never", "--execute", "head -c 8000000 /dev/zero | tr '\\0' a"});
    Start();
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    std::string errName = dir_ + "/wait.err";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        int err = open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        close(pipeFds[0]);
        std::string bin = KOSCHED_BIN;
        execl(bin.c_str(), bin.c_str(), "event", "run", "T", "E", "--wait", "--output", "--raw", (char *)nullptr);
        _exit(127);
    }
    close(pipeFds[1]);
    EXPECT_TRUE(WaitLog("finished execute of T\\E: exit 0", 1, 30)) << Log();
    std::string out, err;
    kstest::ReadToEnd(pipeFds[0], open("/dev/null", O_RDONLY), &out, &err, 20000);
    int status = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, WNOHANG);
    err = ReadFile(errName);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
    EXPECT_LT(out.size(), 8000000u);
    EXPECT_EQ(std::string(out.size(), 'a'), out);
    // What was not shown is counted, and adds up.
    size_t at = err.find("kosched: ");
    ASSERT_NE(std::string::npos, at) << err;
    unsigned long long skipped = 0;
    for (size_t p = err.find("kosched: "); p != std::string::npos; p = err.find("kosched: ", p + 1))
        skipped += std::stoull(err.substr(p + 9));
    EXPECT_EQ(8000000u, out.size() + skipped) << err;
    EXPECT_NE(std::string::npos, err.find("bytes of the output were not shown")) << err;
}

TEST_F(HostWait, AClientThatStopsWaitingLeavesTheRunGoing)
{
    Ok({"event", "create", "T", "E", "--type", "Never", "--execute",
        "while [ ! -e " + dir_ + "/go ]; do sleep 0.05; done; echo done"});
    Start();
    {
        Background b({"event", "run", "T", "E", "--wait", "--output"});
        ASSERT_TRUE(WaitFor([&] { return b.Err().find("started ExecuteCmd") != std::string::npos; })) << b.Err();
    } // killed
    WriteFile(dir_ + "/go", "");
    ASSERT_TRUE(WaitLog("finished execute of T\\E: exit 0")) << Log();
    // The agent goes on serving.
    Result again = Wait({"event", "run", "T", "E", "--wait", "--output"});
    EXPECT_EQ(0, again.code) << again.err;
    EXPECT_EQ("done\n", again.out);
}

} // namespace
