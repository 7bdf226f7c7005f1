// bench_firing.cpp - the host agent, `kosched host`, under many due events, on
// the real agent over a store of its own in a temporary directory. Each event
// is due every second and runs kosched_stamp, which appends the time its
// process started; the history says what fired and what was skipped.
// Printed with its target and met/SHORT:
//   - 1,000 events due every second for KOSCHED_BENCH_FIRING_SECONDS (20; 60
//     for the full minute): the share of due firings that ran (>= 99.9 %, the
//     rest recorded as skipped with the reason);
//   - the delay from the due time to the command's first clock reading: p50
//     with 10 events (< 5 ms), p99 with 1,000 (< 50 ms). Due times are whole
//     seconds (the grid of a 1 s interval), so a start's delay is its time past
//     the second;
//   - the agent's CPU time (all its threads, /proc/PID/stat) per firing (< 0.3 ms),
//     over the first half of the window, in which nothing but the firings runs;
//   - `host status` over the control socket (< 100 ms) and a refresh over the
//     host window (< 10 ms), asked again and again during the second half of
//     the window (each refresh makes the agent reload its 1,000 events): the
//     slowest answer and the p99.
// KOSCHED_BENCH_MAX_RUNS runs the agent with --max-runs (its default unless
// set); KOSCHED_BENCH_STRICT=1 makes a figure that falls short exit 1.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KoSched.h"
#include "kosched_registry.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

double WallNow()
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (double)t.tv_sec + t.tv_nsec / 1e9;
}

std::string NewDir()
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kosched-firing-bench-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        exit(1);
    std::string dir = buf.data();
    setenv("KOSCHED_REGISTRY", (dir + "/registry.db").c_str(), 1);
    setenv("KOSCHED_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    return dir;
}

// n events due every second, never fired yet, in one transaction.
void Register(int n, const std::string &command)
{
    KsRegistryBegin();
    KoSchedAppParams app{};
    app.cbSize = sizeof app;
    app.AppName = const_cast<LPSTR>("Bench");
    KoSchedCreateApp("Bench", &app);
    for (int i = 0; i < n; ++i) {
        KoSchedEvent e{};
        e.cbSize = sizeof e;
        e.ExecuteCmd = const_cast<LPSTR>(command.c_str());
        e.AllowFlags = 0x7F;
        e.DefaultSchedule.ScheduleType = KOSCHED_SCHEDULE_INTERVAL;
        e.DefaultSchedule.ScheduleUnits = KOSCHED_UNITS_SECONDS;
        e.DefaultSchedule.ScheduleValue = 1;
        char name[32];
        snprintf(name, sizeof name, "Event%05d", i);
        DWORD status = KoSchedScheduleEvent("Bench", name, &e);
        if (status != 0) {
            fprintf(stderr, "bench: registering %s: status %u\n", name, status);
            exit(1);
        }
    }
    KsRegistryEnd(TRUE);
}

int Connect(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One `host status` request and its whole reply; false when none came.
bool Status()
{
    int fd = Connect(std::string(getenv("KOSCHED_RUNTIME_DIR")) + "/host-control");
    if (fd < 0)
        return false;
    const char line[] = "{\"command\":\"status\"}\n";
    std::string reply;
    if (write(fd, line, sizeof line - 1) == (ssize_t)sizeof line - 1) {
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            reply.append(buf, (size_t)n);
    }
    close(fd);
    return reply.find("\"ok\":true") != std::string::npos;
}

// One refresh message to the host window, as SendMessageA sends it.
bool Refresh()
{
    int fd = Connect(std::string(getenv("KOSCHED_RUNTIME_DIR")) + "/rdtessaryclass");
    if (fd < 0)
        return false;
    unsigned char request[24] = {0x02, 0x06}, reply[8] = {};
    bool ok = write(fd, request, sizeof request) == (ssize_t)sizeof request &&
              read(fd, reply, sizeof reply) == (ssize_t)sizeof reply && reply[0] == 1;
    close(fd);
    return ok;
}

long long CpuTicks(pid_t pid)
{
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14)
            utime = atoll(field.c_str());
        if (i == 15)
            stime = atoll(field.c_str());
    }
    return utime + stime;
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    size_t at = (size_t)std::min<double>((double)v.size() - 1, std::ceil(p / 100 * (double)v.size()) - 1);
    return v[at];
}

std::string LocalSecond(time_t t)
{
    struct tm local;
    localtime_r(&t, &local);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

struct Round {
    long due = 0, ran = 0, skipped = 0;
    std::map<std::string, long> skipReasons;
    std::vector<double> delaysMs;
    double cpuMsPerFiring = NAN;
    std::vector<double> statusMs, refreshMs;
    long statusFailed = 0, refreshFailed = 0;
    long agentFirings = 0;
};

// n events for the given seconds, after a second or two to settle.
Round Measure(int n, int seconds, bool probe)
{
    Round r;
    std::string dir = NewDir();
    std::string starts = dir + "/starts";
    Register(n, std::string(KOSCHED_STAMP) + " " + starts);
    std::string log = dir + "/host.log";
    pid_t agent = fork();
    if (agent == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        const char *maxRuns = getenv("KOSCHED_BENCH_MAX_RUNS");
        if (maxRuns && *maxRuns)
            execl(KOSCHED_BIN, "kosched", "host", "--no-tray", "--max-runs", maxRuns, (char *)nullptr);
        else
            execl(KOSCHED_BIN, "kosched", "host", "--no-tray", (char *)nullptr);
        _exit(127);
    }
    for (auto end = Clock::now() + std::chrono::seconds(120);
         ReadFile(log).find("waiting for refreshes") == std::string::npos;) {
        if (Clock::now() > end) {
            fprintf(stderr, "bench: the agent did not start:\n%s", ReadFile(log).c_str());
            exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The window: whole seconds, from the second after next.
    time_t from = (time_t)WallNow() + 2, to = from + seconds;
    while (WallNow() < (double)from)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The first half of the window measures the agent's CPU with nothing but
    // the firings to do; the probes (whose refreshes each make a reload) ask
    // during the second half.
    time_t half = from + seconds / 2;
    long long cpuFrom = CpuTicks(agent);
    while (WallNow() < (double)half)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    long long cpuTo = CpuTicks(agent);
    std::atomic<bool> done{false};
    std::thread statusProbe, refreshProbe;
    if (probe) {
        statusProbe = std::thread([&] {
            while (!done) {
                auto t = Clock::now();
                bool ok = Status();
                r.statusMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
                r.statusFailed += !ok;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        refreshProbe = std::thread([&] {
            while (!done) {
                auto t = Clock::now();
                bool ok = Refresh();
                r.refreshMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
                r.refreshFailed += !ok;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    while (WallNow() < (double)to)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done = true;
    if (probe) {
        statusProbe.join();
        refreshProbe.join();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the last runs end
    kill(agent, SIGTERM);
    waitpid(agent, nullptr, 0);

    // Starts in the window; their delay past the whole second they were due at.
    std::istringstream lines(ReadFile(starts));
    std::string event;
    double at;
    long startsInWindow = 0, startsInFirstHalf = 0;
    while (lines >> event >> at) {
        if (at < (double)from || at >= (double)to)
            continue;
        ++startsInWindow;
        startsInFirstHalf += at < (double)half;
        r.delaysMs.push_back((at - std::floor(at)) * 1000);
    }
    // The history's rows of the firings due in the window.
    sqlite3 *db = nullptr;
    sqlite3_stmt *s = nullptr;
    std::string sql = "SELECT result FROM runs WHERE action = 'execute' AND due >= ? AND due < ?";
    if (sqlite3_open_v2((dir + "/registry.history.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
        std::string a = LocalSecond(from), b = LocalSecond(to);
        sqlite3_bind_text(s, 1, a.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, b.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::string result = (const char *)sqlite3_column_text(s, 0);
            if (result.rfind("skipped", 0) == 0) {
                ++r.skipped;
                ++r.skipReasons[result.substr(0, result.find(" (pid"))];
            } else {
                ++r.ran;
            }
        }
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    r.due = (long)n * seconds;
    r.agentFirings = startsInFirstHalf;
    double cpuMs = (double)(cpuTo - cpuFrom) * 1000.0 / (double)sysconf(_SC_CLK_TCK);
    r.cpuMsPerFiring = r.agentFirings > 0 ? cpuMs / (double)r.agentFirings : NAN;
    printf("%d events for %d s: %ld firings due, %ld ran, %ld skipped, %ld starts stamped; in the first %d s, "
           "without probes: %ld starts, agent CPU %.0f ms; then %zu status requests and %zu refreshes (each a "
           "reload)\n",
           n, seconds, r.due, r.ran, r.skipped, startsInWindow, seconds / 2, startsInFirstHalf, cpuMs,
           r.statusMs.size(), r.refreshMs.size());
    for (const auto &[why, count] : r.skipReasons)
        printf("  %ld %s\n", count, why.c_str());
    if (getenv("KOSCHED_BENCH_KEEP"))
        printf("  kept %s\n", dir.c_str());
    else {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    return r;
}

int g_short = 0;

void Verdict(bool ok, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Verdict(bool ok, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf(": %s)\n", ok ? "met" : "SHORT");
    g_short += !ok;
}

} // namespace

int main()
{
    const char *text = getenv("KOSCHED_BENCH_FIRING_SECONDS");
    int seconds = text && *text ? atoi(text) : 20;
    if (seconds < 3)
        seconds = 3;
    printf("== the host agent firing: 10 events for 10 s, then 1,000 events for %d s, all due every second\n", seconds);
    Round few = Measure(10, 10, false);
    Round many = Measure(1000, seconds, true);
    printf("\n");
    double fired = many.due > 0 ? 100.0 * (double)many.ran / (double)many.due : 0;
    Verdict(fired >= 99.9 && many.ran + many.skipped >= many.due,
            "1,000 events due every second for %d s: %.2f %% of %ld due firings ran, %ld recorded as skipped, %ld "
            "neither (target >= 99.9 %% ran, the rest skipped",
            seconds, fired, many.due, many.skipped, std::max(0L, many.due - many.ran - many.skipped));
    double p50 = Percentile(few.delaysMs, 50);
    Verdict(p50 < 5, "due-to-start delay with 10 events: p50 %.2f ms, p99 %.2f ms (target p50 < 5 ms", p50,
            Percentile(few.delaysMs, 99));
    double p99 = Percentile(many.delaysMs, 99);
    Verdict(p99 < 50, "due-to-start delay with 1,000 events: p50 %.2f ms, p99 %.2f ms, max %.2f ms (target p99 < 50 ms",
            Percentile(many.delaysMs, 50), p99, Percentile(many.delaysMs, 100));
    Verdict(many.cpuMsPerFiring < 0.3, "agent CPU per firing with 1,000 events: %.3f ms (target < 0.3 ms",
            many.cpuMsPerFiring);
    double statusMax = Percentile(many.statusMs, 100);
    Verdict(statusMax < 100 && many.statusFailed == 0,
            "host status during the burst: %zu asked, %ld unanswered, p99 %.2f ms, max %.2f ms (target < 100 ms",
            many.statusMs.size(), many.statusFailed, Percentile(many.statusMs, 99), statusMax);
    double refreshMax = Percentile(many.refreshMs, 100);
    Verdict(refreshMax < 10 && many.refreshFailed == 0,
            "refresh during the burst: %zu sent, %ld unanswered, p50 %.3f ms, p99 %.3f ms, max %.3f ms (target < 10 ms",
            many.refreshMs.size(), many.refreshFailed, Percentile(many.refreshMs, 50), Percentile(many.refreshMs, 99),
            refreshMax);
    const char *strict = getenv("KOSCHED_BENCH_STRICT");
    return strict && strcmp(strict, "1") == 0 && g_short > 0 ? 1 : 0;
}
