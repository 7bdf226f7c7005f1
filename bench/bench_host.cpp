// bench_host.cpp - figures of the host agent, `kosched host`, measured on the
// real agent over a store of its own in a temporary directory:
//   - reload time with 1,000 and 10,000 events (the agent's own measure,
//     "lastReloadMs" of its status: the first load, which also creates every
//     "CurrentSchedule", and the median of five later reloads);
//   - the agent's wake-ups per minute with 1,000 events and nothing due (the
//     context switches of all its threads in /proc/PID/task/*/status);
//   - the agent's memory (VmRSS, VmHWM) with 10,000 events;
//   - its memory over 10,000 runs (event run, through the control socket).
// Not a test: it prints figures. KOSCHED_BENCH_IDLE_SECONDS (60) sets how long
// the idle agent is watched, KOSCHED_BENCH_RUNS (10000) the number of runs.
#include <algorithm>
#include <chrono>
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
#include "kosched_registry.h"

namespace {

// Reads to end of stream instead of sizing the file first, because files under /proc report a size
// of 0. A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Finds the first "name:" in the text and lets atol skip the blanks and stop at the unit: "VmRSS:
// 5120 kB" gives 5120. A missing field gives -1.
long StatusField(const std::string &status, const char *name)
{
    size_t at = status.find(std::string(name) + ":");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(name) + 1);
}

// Context switches of every thread of the process.
long Switches(pid_t pid)
{
    long total = 0;
    // The status file directly under /proc/PID counts the switches of the main thread only, hence
    // the walk over task/.
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::string s = ReadFile(task.path().string() + "/status");
        // The first name is also the tail of the second. The search still hits the right line
        // because the kernel prints the voluntary count before the nonvoluntary one.
        total += StatusField(s, "voluntary_ctxt_switches") + StatusField(s, "nonvoluntary_ctxt_switches");
    }
    return total;
}

struct Agent {
    pid_t pid = -1;
    std::string log;
};

// Polls every 5 ms, rereading the whole log and counting from its start, so lines written before
// the call count too. False means the time ran out first.
bool WaitLog(const Agent &a, const std::string &what, size_t times, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds((long)(seconds * 1000));
    while (std::chrono::steady_clock::now() < end) {
        std::string text = ReadFile(a.log);
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        if (n >= times)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The child inherits the environment, so NewDir must have set the store and Register filled it
// before this call. Output and errors both go to the log, which WaitLog then reads.
Agent StartAgent(const std::string &dir)
{
    Agent a;
    a.log = dir + "/host.log";
    a.pid = fork();
    if (a.pid == 0) {
        int fd = open(a.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(KOSCHED_BIN, "kosched", "host", (char *)nullptr);
        // Reached only when execl fails. _exit skips the stdio flush, which would print a second
        // time whatever the parent still had buffered.
        _exit(127);
    }
    if (!WaitLog(a, "waiting for refreshes", 1, 600)) {
        fprintf(stderr, "bench: the agent did not start:\n%s", ReadFile(a.log).c_str());
        exit(1);
    }
    return a;
}

void StopAgent(Agent &a)
{
    kill(a.pid, SIGTERM);
    // Blocks until the agent is gone, so main does not delete a directory that its agent still
    // uses.
    waitpid(a.pid, nullptr, 0);
}

std::string Control(const std::string &request);

// How long the agent's last reload took, from its status.
long ReadMs()
{
    std::string reply = Control("{\"command\":\"status\"}");
    size_t at = reply.find("\"lastReloadMs\":");
    // 15 is the length of the searched text: 12 letters, two quotes and the colon. An empty reply,
    // as after a failed connection, gives -1.
    return at == std::string::npos ? -1 : atol(reply.c_str() + at + 15);
}

// Switches the whole bench to a fresh store: Control reads the runtime directory from the
// environment, and an agent started later inherits both variables. An agent of an earlier
// directory can no longer be reached through Control.
std::string NewDir()
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kosched-host-bench-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer ending in a zero
    // byte.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        exit(1);
    std::string dir = buf.data();
    setenv("KOSCHED_REGISTRY", (dir + "/registry.db").c_str(), 1);
    setenv("KOSCHED_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    return dir;
}

// n events of one application, nothing due before 2030, in one transaction.
void Register(int n, DWORD type)
{
    KsRegistryBegin();
    KoSchedAppParams app{};
    app.cbSize = sizeof app;
    app.AppName = const_cast<LPSTR>("Bench");
    KoSchedCreateApp("Bench", &app);
    for (int i = 0; i < n; ++i) {
        KoSchedEvent e{};
        e.cbSize = sizeof e;
        e.ExecuteCmd = const_cast<LPSTR>("true");
        e.AllowFlags = 0x7F;
        e.DefaultSchedule.ScheduleType = type;
        e.DefaultSchedule.ScheduleUnits = 4;
        e.DefaultSchedule.ScheduleValue = 1;
        // The third field is the day of the week, so this reads 1 January 2030, 09:00.
        e.DefaultSchedule.StartTime = SYSTEMTIME{2030, 1, 0, 1, 9, 0, 0, 0};
        char name[32];
        // The first name is Event00000, which the run request in main spells out; change both
        // together.
        snprintf(name, sizeof name, "Event%05d", i);
        DWORD status = KoSchedScheduleEvent("Bench", name, &e);
        if (status != 0) {
            fprintf(stderr, "bench: registering %s: status %u\n", name, status);
            exit(1);
        }
    }
    KsRegistryEnd(TRUE);
}

// Opens one connection per request, sends one line and reads until the agent closes its end. A
// failed connection or short write gives an empty string.
std::string Control(const std::string &request)
{
    std::string path = std::string(getenv("KOSCHED_RUNTIME_DIR")) + "/host-control";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the field holds keeps the last zero from the initialisation as
    // terminator.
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

void Refresh(const Agent &a, int k)
{
    KoSchedRefreshTessary();
    // The log numbers its refreshes, so k must start at 1 for each agent and rise by one. The
    // colon keeps "refresh 1" from matching "refresh 10:".
    if (!WaitLog(a, "refresh " + std::to_string(k) + ":", 1, 600)) {
        fprintf(stderr, "bench: no reload line for refresh %d\n", k);
        exit(1);
    }
}

} // namespace

int main()
{
    int idleSeconds = getenv("KOSCHED_BENCH_IDLE_SECONDS") ? atoi(getenv("KOSCHED_BENCH_IDLE_SECONDS")) : 60;
    int runs = getenv("KOSCHED_BENCH_RUNS") ? atoi(getenv("KOSCHED_BENCH_RUNS")) : 10000;
    std::vector<std::string> dirs;

    for (int n : {1000, 10000}) {
        std::string dir = NewDir();
        dirs.push_back(dir);
        Register(n, 3 /* PresetTime */);
        Agent a = StartAgent(dir);
        // Must come before the first Refresh, since the status tells only of the latest reload.
        long first = ReadMs();
        std::vector<long> later;
        for (int k = 1; k <= 5; ++k) {
            Refresh(a, k);
            later.push_back(ReadMs());
        }
        std::sort(later.begin(), later.end());
        std::string status = ReadFile("/proc/" + std::to_string(a.pid) + "/status");
        printf("figure host_reload_first_%d_ms %ld\n", n, first);
        // Index 5 / 2 = 2 is the middle of the sorted five: 11, 12, 13, 15, 30 gives 13.
        printf("figure host_reload_%d_ms %ld\n", n, later[later.size() / 2]);
        printf("figure host_rss_%d_events_kib %ld\n", n, StatusField(status, "VmRSS"));
        printf("figure host_hwm_%d_events_kib %ld\n", n, StatusField(status, "VmHWM"));
        fflush(stdout);
        if (n == 1000) {
            // Lets the work left over from the last reload die down before the first count is
            // taken.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            long before = Switches(a.pid), last = before;
            for (int s = 0; s < idleSeconds; ++s) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                long now = Switches(a.pid);
                if (now != last && getenv("KOSCHED_BENCH_VERBOSE"))
                    printf("  second %d: %ld context switches\n", s + 1, now - last);
                last = now;
            }
            long after = Switches(a.pid);
            // Scales to a minute: 30 switches in 120 s print as 15.0.
            printf("figure host_wakeups_per_minute_1000_events_idle %.1f (%ld in %d s)\n",
                   (after - before) * 60.0 / idleSeconds, after - before, idleSeconds);
            fflush(stdout);
        }
        StopAgent(a);
    }

    // Memory over many runs: one event run by hand again and again.
    std::string dir = NewDir();
    dirs.push_back(dir);
    // With this type the runs come from the requests below, not from a schedule.
    Register(1, 7 /* Never */);
    Agent a = StartAgent(dir);
    long rssAt1000 = 0;
    auto start = std::chrono::steady_clock::now();
    // i moves on only when the agent accepts a run; a refused request is sent again, so refusals
    // do not count towards the total.
    for (int i = 1; i <= runs;) {
        std::string reply = Control("{\"command\":\"run\",\"app\":\"Bench\",\"event\":\"Event00000\"}");
        if (reply.find("\"ok\":true") == std::string::npos) {
            std::this_thread::sleep_for(std::chrono::microseconds(200)); // the last run still goes on
            continue;
        }
        // Sampled once, as the base for the final figure; with fewer than 1,000 runs it stays 0.
        if (i == 1000)
            rssAt1000 = StatusField(ReadFile("/proc/" + std::to_string(a.pid) + "/status"), "VmRSS");
        ++i;
    }
    // An accepted run may still be going on, so the clock stops only after this wait. The rate
    // therefore covers the runs themselves and the pauses between retries, not just the requests.
    WaitLog(a, "finished execute", (size_t)runs, 60);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string status = ReadFile("/proc/" + std::to_string(a.pid) + "/status");
    printf("figure host_rss_after_1000_runs_kib %ld\n", rssAt1000);
    printf("figure host_rss_after_%d_runs_kib %ld\n", runs, StatusField(status, "VmRSS"));
    printf("figure host_runs_per_second %.0f\n", runs / seconds);
    StopAgent(a);

    for (const std::string &d : dirs) {
        // Passing an error_code makes remove_all report a failure there instead of throwing, so
        // the remaining directories still get their turn.
        std::error_code ignored;
        std::filesystem::remove_all(d, ignored);
    }
    return 0;
}
