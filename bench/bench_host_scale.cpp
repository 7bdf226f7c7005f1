// bench_host_scale.cpp - the host agent, `kosched host --no-tray`, over a store
// of many events (100,000 unless given: `kosched_host_scale_bench [N]`), in a
// temporary directory of its own. The events are the listing's records
// (fixture::MakeEvents, applications of 1,000, PresetTime from 2099 on: none
// is ever due), made without a "CurrentSchedule", so that the agent's first
// load creates all of them. Printed, each as a "figure NAME VALUE" line:
//   - the first load: from the agent's start to its "loaded:" line (by the
//     clock, outside the agent), and the agent's own "lastReloadMs" of it;
//   - a reload: from a refresh sent to the agent's "refresh N:" line, the
//     median of five, and the agent's own measure of the same reloads;
//   - the agent's memory after them: VmRSS a second after the last reload's
//     line (what the reload replaced is freed after that line), VmHWM (its
//     peak), and VmRSS at the line;
//   - what the agent did meanwhile: its reloads and firings (from its log).
// Not a test: it prints figures. KOSCHED_BENCH_PERF=FILE runs the agent under
// `perf record --call-graph dwarf` into FILE, to see where its time goes.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KoSched.h"
#include "bench_agent.h"
#include "fixture.h"
#include "kosched_registry.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void Die(const std::string &what)
{
    fprintf(stderr, "kosched_host_scale_bench: %s\n", what.c_str());
    exit(1);
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

long StatusField(const std::string &status, const char *name)
{
    size_t at = status.find(std::string(name) + ":");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(name) + 1);
}

// The agent's log, read as it grows: each look reads only what was added and
// counts the lines the bench waits for, so that a log of many lines costs the
// agent no more than the reading of what is new.
class Log {
public:
    explicit Log(std::string path) : path_(std::move(path)) {}
    // Reads what was added; whole lines only.
    void Read()
    {
        int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        char buf[65536];
        ssize_t n;
        while ((n = pread(fd, buf, sizeof buf, offset_)) > 0) {
            offset_ += n;
            partial_.append(buf, (size_t)n);
            size_t start = 0, end;
            while ((end = partial_.find('\n', start)) != std::string::npos) {
                Line(partial_.substr(start, end - start));
                start = end + 1;
            }
            partial_.erase(0, start);
        }
        close(fd);
    }
    // Waits until a line holding what has been seen since the bench started.
    bool WaitFor(const std::string &what, double seconds)
    {
        auto end = Clock::now() + std::chrono::milliseconds((long)(seconds * 1000));
        while (Clock::now() < end) {
            Read();
            if (Seen(what))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    bool Seen(const std::string &what) const
    {
        return std::find_if(marks_.begin(), marks_.end(), [&](const std::string &line) {
                   return line.find(what) != std::string::npos;
               }) != marks_.end();
    }
    long firings = 0, created = 0, warnings = 0;
    std::string tail; // the last lines, for a failure's message

private:
    void Line(const std::string &line)
    {
        // "... started execute of ..." and "... fired ...": the agent fired something.
        if (line.find(" started ") != std::string::npos || line.find(" fired ") != std::string::npos)
            ++firings;
        if (line.find("created \"CurrentSchedule\"") != std::string::npos)
            ++created;
        if (line.find("loaded:") != std::string::npos || line.find("refresh ") != std::string::npos ||
            line.find("waiting for refreshes") != std::string::npos)
            marks_.push_back(line);
        tail += line + "\n";
        if (tail.size() > 4096)
            tail.erase(0, tail.size() - 4096);
    }
    std::string path_;
    off_t offset_ = 0;
    std::string partial_;
    std::vector<std::string> marks_;
};

std::string Control(const std::string &request)
{
    std::string path = std::string(getenv("KOSCHED_RUNTIME_DIR")) + "/host-control";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    std::string reply;
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) == 0) {
        std::string line = request + "\n";
        if (write(fd, line.data(), line.size()) == (ssize_t)line.size()) {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0)
                reply.append(buf, (size_t)n);
        }
    }
    close(fd);
    return reply;
}

// The agent's own measure of its last reload, from its status.
long AgentReloadMs()
{
    std::string reply = Control("{\"command\":\"status\"}");
    size_t at = reply.find("\"lastReloadMs\":");
    return at == std::string::npos ? -1 : atol(reply.c_str() + at + 15);
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    long events = argc > 1 ? atol(argv[1]) : 100000;
    const int kReloads = 5;
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kosched-host-scale-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        Die("mkdtemp failed");
    std::string dir = buf.data();
    setenv("KOSCHED_REGISTRY", (dir + "/registry.db").c_str(), 1);
    setenv("KOSCHED_RUNTIME_DIR", (dir + "/run").c_str(), 1);

    // The store: applications of 1,000 events, each in one transaction.
    auto made = Clock::now();
    for (long done = 0, app = 0; done < events; ++app) {
        char name[32];
        snprintf(name, sizeof name, "Scale%03ld", app);
        int count = (int)std::min<long>(1000, events - done);
        KsRegistryBegin();
        DWORD status = fixture::MakeEvents(name, count);
        LONG committed = KsRegistryEnd(TRUE);
        if (status || committed)
            Die("making the store: status " + std::to_string(status ? (long)status : (long)committed));
        done += count;
    }
    KsRegistryCheckpoint();
    printf("made %ld events without \"CurrentSchedule\" in %.0f ms (%s)\n", events, MsSince(made), dir.c_str());
    fflush(stdout);

    // The first load: the agent starts, reads the tree and creates every
    // "CurrentSchedule" before it logs "loaded:".
    std::string logPath = dir + "/host.log";
    Log log(logPath);
    auto started = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        // KOSCHED_BENCH_PERF=FILE: the agent runs under perf record (its
        // memory figures are then perf's).
        if (const char *perf = getenv("KOSCHED_BENCH_PERF"); perf && *perf)
            execlp("perf", "perf", "record", "-F", "250", "--call-graph", "dwarf,16384", "-o", perf, "--", KOSCHED_BIN,
                   "host", "--no-tray", (char *)nullptr);
        execl(KOSCHED_BIN, "kosched", "host", "--no-tray", (char *)nullptr);
        _exit(127);
    }
    if (!log.WaitFor("loaded:", 600))
        Die("the agent did not load:\n" + log.tail);
    double firstMs = MsSince(started);
    if (!log.WaitFor("waiting for refreshes", 600))
        Die("the agent did not start:\n" + log.tail);
    long firstAgentMs = AgentReloadMs();
    long createdLines = log.created;
    // The log's starts over are counted from here: an empty log (after a
    // checkpoint that truncated it) is counted from the first salt it gets.
    uint32_t restarts = benchagent::WalRestarts(dir + "/registry.db");

    // Reloads: each refresh is answered at once, and its reload logs
    // "refresh N:" when it is in force.
    std::vector<double> reloads;
    std::vector<double> agentReloads;
    for (int k = 1; k <= kReloads; ++k) {
        auto sent = Clock::now();
        KoSchedRefreshTessary();
        if (!log.WaitFor("refresh " + std::to_string(k) + ":", 600))
            Die("no reload line for refresh " + std::to_string(k) + ":\n" + log.tail);
        reloads.push_back(MsSince(sent));
        agentReloads.push_back((double)AgentReloadMs());
        if (restarts == 0)
            restarts = benchagent::WalRestarts(dir + "/registry.db");
        if (getenv("KOSCHED_BENCH_VERBOSE"))
            printf("  after refresh %d: the log's first salt %u\n", k, benchagent::WalRestarts(dir + "/registry.db"));
    }
    std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    long rss = StatusField(status, "VmRSS"), hwm = StatusField(status, "VmHWM");
    // The agent frees what the last reload replaced on its reload thread,
    // after the reload's line: its memory once that is done, a second later.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long settled = StatusField(ReadFile("/proc/" + std::to_string(pid) + "/status"), "VmRSS");
    uint32_t startsOver = restarts ? benchagent::WalRestarts(dir + "/registry.db") - restarts : 0;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    log.Read();

    printf("first load of %ld events: %.0f ms from the agent's start to its \"loaded:\" line (the agent's own "
           "measure of its reading and writing: %ld ms), %ld \"created\" lines\n",
           events, firstMs, firstAgentMs, createdLines);
    printf("reloads of %ld events, from the refresh to the \"refresh N:\" line:", events);
    for (double r : reloads)
        printf(" %.0f", r);
    printf(" ms (the agent's own measure:");
    for (double r : agentReloads)
        printf(" %.0f", r);
    printf(" ms)\n");
    printf("the agent after them: VmRSS %ld KiB, VmHWM %ld KiB; a second later VmRSS %ld KiB\n", rss, hwm, settled);
    // Times in ns and memory in KB, as scripts/bench.sh reads its figures.
    printf("figure host_first_load_%ld %.0f\n", events, firstMs * 1e6);
    printf("figure host_reload_%ld %.0f\n", events, Median(reloads) * 1e6);
    printf("figure host_rss_%ld_kb %ld\n", events, settled);
    printf("figure host_hwm_%ld_kb %ld\n", events, hwm);
    printf("figure host_rss_at_line_%ld_kb %ld\n", events, rss);
    // What the agent did meanwhile: its reloads (the first load and the
    // refreshes'), its firings, the starts of the store's log over during the
    // reloads.
    printf("agent host_%ld %d %ld %u\n", events, kReloads + 1, log.firings, startsOver);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
