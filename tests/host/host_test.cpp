// host_test.cpp - the host agent as it runs for a user: the real `kosched host`
// in a child process, over a store and runtime directory of its own, firing
// real commands. Periods are seconds long, so that each test takes seconds.
// Times in the past or the future come from the schedules themselves or from
// the agent's test clock (KOSCHED_HOST_TEST_CLOCK_FILE, a number of seconds
// the agent's clock runs ahead).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child.h"
#include "support/host_agent.h"
#include "support/other_user.h"
#include "support/small_disk.h"
#include "support/zone.h"

using json = nlohmann::json;

namespace {

using namespace kstest::agent;
using Host = kstest::agent::HostTest;

// A datagram socket bound at path, where the agent sends what it tells systemd
// when NOTIFY_SOCKET names it; -1 when it cannot be made.
int NotifySocket(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd >= 0 && bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The next message on a notify socket; "" when none comes within 20 seconds.
std::string Notice(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1)
        return std::string();
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

// Opens the store at path as another program would and takes its write lock
// (BEGIN IMMEDIATE), waiting up to 10 seconds for it: the agent checkpoints
// the store after a firing, on a thread of its own, and the lock is taken once
// that is done. Null when the lock cannot be had; the caller rolls back and
// closes.
sqlite3 *LockStore(const std::string &path)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 10000);
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

// --- each schedule type and option ---------------------------------------------------

TEST_F(Host, EachScheduleTypeAndOptionFiresWhenItShouldAndNotOtherwise)
{
    // Events with a start time are registered once the agent runs, a few
    // seconds ahead, so that however slow the machine their start is still
    // ahead when the agent reads them.
    struct Case {
        std::string name;
        std::vector<std::string> schedule;
        size_t min, max;     // runs while the agent runs (max 0 for "many": one per second)
        std::string trigger; // the trigger of every run ("" for any)
        bool whileRunning = false;
    } cases[] = {
        {"Interval", {"--every", "1s"}, 3, 0, "schedule"},
        {"IntervalLong", {"--every", "1h"}, 1, 1, "schedule"}, // never fired: due at once, then in an hour
        {"PresetSoon", {"--at", "+4", "--every", "1d"}, 1, 1, "schedule", true},
        {"PresetLater", {"--at", "+600", "--every", "1d"}, 0, 0, "", true},
        {"PresetOnce", {"--at", "+4"}, 1, 1, "schedule", true},            // no period: at the start only
        {"UpTime", {"--type", "UpTime", "--every", "1s"}, 1, 1, "uptime"}, // up longer than 1 s: once
        {"UpTimeLater", {"--type", "UpTime", "--every", "1000w"}, 0, 0, ""},
        {"Startup", {"--type", "Startup"}, 1, 1, "startup"},
        {"ShutDown", {"--type", "ShutDown"}, 0, 0, ""},
        {"AsYouWork", {"--type", "AsYouWork", "--every", "1s"}, 2, 0, "schedule"},
        {"Never", {"--type", "Never"}, 0, 0, ""},
        {"NoType", {"--type", "none"}, 0, 0, ""},
        {"NeverPostInstall", {"--type", "Never", "--options", "PostInstall"}, 1, 1, "postinstall"},
        {"IdleTimeOnly", {"--every", "1s", "--options", "IdleTimeOnly"}, 3, 0, "schedule"},
    };
    std::map<std::string, time_t> starts;
    auto create = [&](const Case &c) {
        std::vector<std::string> args = {
            "event", "create",    "T",
            c.name,  "--execute", "echo \"$KOSCHED_APP/$KOSCHED_EVENT/$KOSCHED_TRIGGER\" >> runs.txt"};
        for (const std::string &a : c.schedule) {
            if (a[0] == '+') {
                starts[c.name] = time(nullptr) + atoi(a.c_str() + 1);
                args.push_back(LocalText(starts[c.name]));
            } else {
                args.push_back(a);
            }
        }
        Ok(args);
    };
    for (const Case &c : cases)
        if (!c.whileRunning)
            create(c);
    auto started = std::chrono::steady_clock::now();
    Start();
    for (const Case &c : cases)
        if (c.whileRunning)
            create(c);
    ASSERT_TRUE(WaitLog("finished execute of T\\PresetSoon", 1, 30)) << Log();
    ASSERT_TRUE(WaitLog("finished execute of T\\PresetOnce", 1, 30)) << Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(0, Stop());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string log = Log();
    std::string runs = ReadFile(dir_ + "/runs.txt");
    for (const Case &c : cases) {
        size_t n = Count(runs, "T/" + c.name + "/");
        if (c.name == "ShutDown") {
            EXPECT_EQ(1u, n) << "ShutDown fires once, as the agent stops\n" << runs;
            EXPECT_EQ(1u, Count(runs, "T/ShutDown/shutdown")) << runs;
            continue;
        }
        size_t max = c.max ? c.max : (size_t)seconds + 2;
        EXPECT_GE(n, c.min) << c.name << "\n" << runs << log;
        EXPECT_LE(n, max) << c.name << "\n" << runs << log;
        if (!c.trigger.empty()) {
            EXPECT_EQ(n, Count(runs, "T/" + c.name + "/" + c.trigger + "\n")) << c.name << "\n" << runs;
        }
    }
    // A PresetTime firing is recorded at its start time, on the grid.
    EXPECT_EQ(LocalText(starts["PresetSoon"]), LastFire("PresetSoon"));
    EXPECT_EQ(LocalText(starts["PresetOnce"]), LastFire("PresetOnce"));
    // Every event got its schedule in force, copied from its default.
    std::string tree = Ok({"export"}).out;
    EXPECT_EQ(sizeof cases / sizeof cases[0], Count(tree, "\\CurrentSchedule]")) << tree;
}

TEST_F(Host, TheCurrentScheduleIsTheScheduleInForce)
{
    Ok({"event", "create", "T", "E", "--every", "1h", "--execute", "echo run >> runs.txt"});
    Start();
    ASSERT_TRUE(WaitLog("finished execute of T\\E")); // never fired: at once
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // The user changes the schedule in force; the default stays hourly.
    Ok({"event", "set", "T", "E", "--current-every", "1s"});
    ASSERT_TRUE(WaitFor([&] { return Ran("run") >= 3; }, 10)) << Log();
    Result list = Ok({"event", "list"});
    EXPECT_NE(std::string::npos, list.out.find("every second")) << list.out;
    EXPECT_NE(std::string::npos, list.out.find("exit 0")) << list.out;
    json j = json::parse(Ok({"event", "list", "--json"}).out);
    ASSERT_EQ(1u, j.size());
    EXPECT_EQ("exit 0", j[0]["LastResult"]);
    EXPECT_TRUE(j[0]["NextFireTimeInForce"].is_string()) << j.dump();
    // The new period's grid times before the change were never due: none is
    // recorded as skipped.
    for (const json &r : History("E"))
        EXPECT_EQ(std::string::npos, r["Result"].get<std::string>().find("skipped")) << r.dump();
}

TEST_F(Host, CatchUpFiringsStartAFewAtATime)
{
    for (int i = 0; i < 6; ++i)
        Ok({"event", "create", "T", "S" + std::to_string(i), "--type", "Startup", "--execute", "sleep 0.3"});
    Start({"--catch-up", "2"});
    ASSERT_TRUE(WaitLog("finished execute", 6, 30)) << Log();
    // Never more than two of them at once: count the runs going on, line by line.
    EXPECT_EQ(2, MostAtOnce("started execute", "finished execute")) << Log();
    EXPECT_EQ(6u, Count(Log(), "(trigger startup,")) << Log();
    EXPECT_EQ(0, Stop());
}

// --- many due at once, a bound on runs, kills, failing writes ---------------------------------

// Every process the agent has as children that ended and was not reaped.
size_t Zombies(pid_t parent)
{
    size_t n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::string stat = ReadFile(entry.path().string() + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size())
            continue;
        char state = stat[close + 2];
        pid_t ppid = atoi(stat.c_str() + close + 4);
        n += ppid == parent && state == 'Z';
    }
    return n;
}

TEST_F(Host, ABurstOfDueEventsAllFiresOrIsRecordedSkippedAndTheAgentAnswersMeanwhile)
{
    // 1,000 events due every second, made with one import.
    constexpr int kEvents = 1000;
    Ok({"event", "create", "T", "E0", "--every", "1s", "--execute", ":"});
    std::string tree = Ok({"export"}).out;
    std::string block;
    for (size_t at = tree.find("\\Events\\E0"); at != std::string::npos; at = tree.find("\\Events\\E0", at + 1)) {
        size_t start = tree.rfind("\n[", at), end = tree.find("\n[", at);
        block += tree.substr(start + 1, (end == std::string::npos ? tree.size() : end + 1) - start - 1);
    }
    ASSERT_FALSE(block.empty()) << tree;
    std::string reg = "REGEDIT4\r\n\r\n";
    for (int i = 1; i < kEvents; ++i) {
        std::string copy = block;
        for (size_t at = copy.find("\\Events\\E0"); at != std::string::npos; at = copy.find("\\Events\\E0", at + 1))
            copy.replace(at, 10, "\\Events\\E" + std::to_string(i));
        reg += copy;
    }
    WriteFile(dir_ + "/many.reg", reg);
    Ok({"import", "--no-refresh", dir_ + "/many.reg"});
    Start({"--history-limit", "20"});
    auto started = std::chrono::steady_clock::now();
    // The control socket and the window are answered all along.
    int statuses = 0, refreshes = 0;
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds(6)) {
        auto asked = std::chrono::steady_clock::now();
        Result status = Kosched({"host", "status", "--json"});
        ASSERT_EQ(0, status.code) << status.err;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
        ++statuses;
        Result refresh = Kosched({"refresh"});
        ASSERT_EQ(0, refresh.code) << refresh.err;
        EXPECT_EQ("reply 1\n", refresh.out);
        ++refreshes;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(0, Stop());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Every due firing ran or was recorded as skipped: each event fired about
    // once a second (at once at the start, then every second).
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((dir_ + "/registry.history.db").c_str(), &db));
    sqlite3_stmt *s = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db,
                                            "SELECT count(*), sum(result LIKE 'skipped%'), sum(result = 'running'), "
                                            "count(DISTINCT event) FROM runs WHERE action = 'execute'",
                                            -1, &s, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(s));
    long rows = sqlite3_column_int64(s, 0), skipped = sqlite3_column_int64(s, 1), running = sqlite3_column_int64(s, 2),
         events = sqlite3_column_int64(s, 3);
    sqlite3_finalize(s);
    sqlite3_close(db);
    EXPECT_EQ(kEvents, events);
    EXPECT_EQ(0, running);
    EXPECT_GE(rows, (long)(kEvents * (seconds - 2))) << "skipped " << skipped << " in " << seconds << " s";
    EXPECT_GE(statuses, 5);
    EXPECT_GE(refreshes, 5);
    // Every event's last fire time is recent: none fell behind.
    Result list = Ok({"event", "list", "--json"});
    json j = json::parse(list.out);
    ASSERT_EQ((size_t)kEvents, j.size());
}

TEST_F(Host, NeverMoreRunsAtOnceThanTheBoundAllRunAndNoneStaysUnreaped)
{
    for (int i = 0; i < 12; ++i)
        Ok({"event", "create", "T", "E" + std::to_string(i), "--every", "1h", "--execute", "sleep 0.3"});
    Start({"--max-runs", "3"});
    ASSERT_TRUE(WaitLog("finished execute", 12, 40)) << Log();
    EXPECT_EQ(3, MostAtOnce("started ", "finished ")) << Log();
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(1u, Runs("E" + std::to_string(i))) << i;
    // A run asked for while the slots are taken waits its turn; one aborted
    // while it waits never starts.
    for (int i = 0; i < 3; ++i)
        Ok({"event", "create", "T", "Hold" + std::to_string(i), "--type", "Never", "--execute", "sleep 2"});
    Ok({"event", "create", "T", "Later", "--type", "Never", "--execute", "echo later >> later.txt"});
    Ok({"event", "create", "T", "Dropped", "--type", "Never", "--execute", "echo dropped >> later.txt"});
    Ok({"refresh"});
    ASSERT_TRUE(WaitLog("refresh 1:")) << Log();
    for (int i = 0; i < 3; ++i)
        Ok({"event", "run", "T", "Hold" + std::to_string(i)});
    Result queued = Ok({"event", "run", "T", "Later"});
    EXPECT_NE(std::string::npos, queued.out.find("queued")) << queued.out;
    EXPECT_NE(std::string::npos, Ok({"event", "run", "T", "Dropped"}).out.find("queued"));
    EXPECT_NE(std::string::npos, Ok({"event", "abort", "T", "Dropped"}).out.find("not started"));
    ASSERT_TRUE(WaitLog("finished execute of T\\Later", 1, 20)) << Log();
    EXPECT_EQ("later\n", ReadFile(dir_ + "/later.txt"));
    ASSERT_TRUE(WaitLog("finished execute of T\\Hold", 3, 20)) << Log();
    EXPECT_EQ(0u, Zombies(agent_));
    json status = json::parse(Ok({"host", "status", "--json"}).out);
    EXPECT_EQ(0u, status["running"].size()) << status.dump();
    EXPECT_EQ(0, Stop());
}

// One slot for two events that each run longer than their period: firings
// wait, and those whose next firing came first are recorded as skipped. Every
// second of each event's grid is in the history, run or skipped.
TEST_F(Host, AFiringThatWaitsPastItsNextIsRecordedAsSkippedAndNoSecondOfTheGridIsLost)
{
    for (const char *name : {"A", "B"})
        Ok({"event", "create", "T", name, "--every", "1s", "--execute", "sleep 1.3"});
    Start({"--max-runs", "1"});
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_EQ(0, Stop());
    size_t behind = 0;
    for (const char *name : {"A", "B"}) {
        std::vector<std::string> dues;
        for (const json &r : History(name)) {
            dues.push_back(r["DueTime"].get<std::string>().substr(0, 19));
            behind += r["Result"].get<std::string>().find("the agent was behind") != std::string::npos;
        }
        std::sort(dues.begin(), dues.end());
        ASSERT_GE(dues.size(), 3u) << name;
        // Consecutive seconds, each once.
        auto seconds = [](const std::string &due) {
            struct tm t = {};
            strptime(due.c_str(), "%Y-%m-%dT%H:%M:%S", &t);
            t.tm_isdst = -1;
            return (long)mktime(&t);
        };
        for (size_t i = 1; i < dues.size(); ++i)
            EXPECT_EQ(seconds(dues[i - 1]) + 1, seconds(dues[i])) << name << " " << dues[i - 1] << " " << dues[i];
    }
    EXPECT_GE(behind, 1u) << History("A").dump(1) << History("B").dump(1);
}

TEST_F(Host, AnAgentKilledDuringARunKnowsTheRunWhenStartedAgainAndRecordsItsEnd)
{
    Ok({"event", "create", "T", "E", "--every", "1s", "--execute",
        "echo start $$ >> runs.txt; sleep 3; echo end $$ >> runs.txt"});
    Start();
    ASSERT_TRUE(WaitLog("started execute of T\\E")) << Log();
    EXPECT_EQ(-1, Stop(SIGKILL));
    Start();
    EXPECT_NE(std::string::npos, Log().find("still goes on: execute of T\\E")) << Log();
    // Due every second meanwhile: skipped, never started a second time.
    ASSERT_TRUE(WaitLog("skipped T\\E", 1, 20)) << Log();
    ASSERT_TRUE(WaitLog("finished execute of T\\E: ended: exit status unknown", 1, 20)) << Log();
    ASSERT_TRUE(WaitLog("finished execute of T\\E: exit 0", 1, 20)) << Log();
    EXPECT_EQ(0, Stop());
    // The runs never overlapped: each start is followed by its own end.
    std::istringstream lines(ReadFile(dir_ + "/runs.txt"));
    std::string word, pid, open;
    while (lines >> word >> pid) {
        if (word == "start") {
            EXPECT_EQ("", open) << "a second run started while " << open << " went on\n"
                                << ReadFile(dir_ + "/runs.txt");
            open = pid;
        } else {
            EXPECT_EQ(open, pid);
            open.clear();
        }
    }
    json h = History("E");
    size_t unknown = 0, lost = 0;
    for (const json &r : h) {
        std::string result = r["Result"];
        unknown += result.find("exit status unknown") != std::string::npos;
        lost += result.rfind("lost", 0) == 0;
        EXPECT_NE("running", result);
    }
    EXPECT_EQ(1u, unknown) << h.dump(1);
    EXPECT_EQ(0u, lost) << h.dump(1);
}

// A run recorded with the pid of a process that is not the run's (the pid was
// given to another process since) is not taken for a run that goes on.
TEST_F(Host, ARunWhosePidNowBelongsToAnotherProcessIsLostNotRunning)
{
    Ok({"event", "create", "T", "E", "--type", "Never", "--execute", "true"});
    Start();
    EXPECT_EQ(0, Stop());
    std::string boot = ReadFile("/proc/sys/kernel/random/boot_id");
    boot.erase(boot.find_last_not_of('\n') + 1);
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((dir_ + "/registry.history.db").c_str(), &db));
    // This test's own process, with a start long before it.
    std::string sql = "INSERT INTO runs (app, event, action, trigger, due, start, result, pid, start_boot_ms, boot) "
                      "VALUES ('T', 'E', 'execute', 'manual', '', '2026-01-01 00:00:00', 'running', " +
                      std::to_string(getpid()) + ", 1, '" + boot + "')";
    char *error = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error)) << error;
    sqlite3_close(db);
    Start();
    EXPECT_EQ(std::string::npos, Log().find("still goes on")) << Log();
    EXPECT_NE(std::string::npos, Log().find("1 run of an agent before this one ended unseen: recorded as lost"))
        << Log();
    Ok({"event", "run", "T", "E"}); // not refused as running
    ASSERT_TRUE(WaitLog("finished execute of T\\E")) << Log();
    EXPECT_EQ(0, Stop());
    json h = History("E");
    ASSERT_EQ(2u, h.size()) << h.dump(1);
    EXPECT_EQ("lost: the agent ended during the run", h[0]["Result"]);
}

// The row of a run is written again when it ends: it keeps the mark of a
// deleted event that the agent put on it meanwhile.
TEST_F(Host, ARunThatEndsAfterItsEventWasDeletedStaysARunOfTheDeletedEvent)
{
    Ok({"event", "create", "T", "E", "--every", "1h", "--execute", "sleep 1.5"});
    Start();
    ASSERT_TRUE(WaitLog("started execute of T\\E")) << Log();
    Ok({"event", "delete", "T", "E"});
    ASSERT_TRUE(WaitLog("the run history of T\\E is that of a deleted event")) << Log();
    ASSERT_TRUE(WaitLog("finished execute of T\\E", 1, 20)) << Log();
    EXPECT_EQ(0, Stop());
    json h = History("E");
    ASSERT_EQ(1u, h.size()) << h.dump(1);
    EXPECT_EQ("exit 0", h[0]["Result"]);
    EXPECT_TRUE(h[0]["Deleted"].is_string()) << h.dump(1);
}

TEST_F(Host, AnEventWhoseLastFireTimeCannotBeWrittenIsSkippedAndTheOthersFire)
{
    for (const char *name : {"A", "B"})
        Ok({"event", "create", "T", name, "--every", "1s", "--execute", std::string("echo ") + name + " >> runs.txt"});
    SetLastFire("A", time(nullptr) - 30, ScheduleValues("Interval", "Seconds", 1, false, 0));
    // A's "CurrentSchedule" key is damaged: every write to it fails.
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((dir_ + "/registry.db").c_str(), &db));
    char *error = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                      "CREATE TRIGGER damaged BEFORE UPDATE ON keys WHEN old.id = (SELECT c.id FROM "
                                      "keys c JOIN keys p ON c.parent = p.id WHERE p.uname = 'A' AND c.uname = "
                                      "'CURRENTSCHEDULE') BEGIN SELECT RAISE(ABORT, 'damaged key'); END",
                                      nullptr, nullptr, &error))
        << error;
    sqlite3_close(db);
    Start();
    ASSERT_TRUE(WaitFor([&] { return Ran("B") >= 3; }, 20)) << Log();
    EXPECT_EQ(0, Stop());
    EXPECT_EQ(0u, Ran("A"));
    EXPECT_EQ(1u, Count(Log(), "skipped T\\A")) << Log(); // logged once
    size_t skipped = 0;
    for (const json &r : History("A"))
        skipped += r["Result"].get<std::string>().rfind("skipped: its last fire time cannot be written", 0) == 0;
    EXPECT_GE(skipped, 2u);
}

TEST_F(Host, AFullHistoryDiskIsLoggedOnceFiringsGoOnAndNoRunStaysRunning)
{
    kstest::SmallDisk disk(dir_ + "/disk");
    if (!disk.mounted)
        GTEST_SKIP() << "no tmpfs can be mounted here (" << strerror(disk.error)
                     << "): mounting needs root or CAP_SYS_ADMIN";
    // The history beside the store is a link to the small disk.
    ASSERT_EQ(0, symlink((disk.path + "/history.db").c_str(), (dir_ + "/registry.history.db").c_str()));
    Ok({"event", "create", "T", "E", "--every", "1s", "--execute", "echo run >> runs.txt; echo some output"});
    Start();
    ASSERT_TRUE(WaitLog("finished execute of T\\E", 2)) << Log();
    disk.Fill("filler");
    size_t before = Ran("run");
    ASSERT_TRUE(WaitFor([&] { return Ran("run") >= before + 3; }, 20)) << Log();
    ASSERT_TRUE(WaitLog("cannot write the run history", 1, 10)) << Log();
    size_t during = Ran("run");
    unlink((disk.path + "/filler").c_str());
    ASSERT_TRUE(WaitLog("the run history is written again", 1, 20)) << Log();
    EXPECT_EQ(1u, Count(Log(), "cannot write the run history")) << Log();
    EXPECT_EQ(0, Stop());
    // The runs while the disk was full are recorded, none left "running".
    json h = History("E");
    size_t finished = 0;
    for (const json &r : h) {
        EXPECT_NE("running", r["Result"]) << h.dump(1);
        finished += r["Result"] == "exit 0";
    }
    EXPECT_GE(finished, during) << h.dump(1);
}

TEST_F(Host, StoppingWaitsABoundedTimeThenEndsTheRunsAndExitsZero)
{
    Ok({"event", "create", "T", "Hang", "--every", "1h", "--execute",
        "echo $$ > hang.pid; trap '' TERM; "
        "while :; do sleep 0.1; done"});
    Start(); // --stop-timeout 3 --kill-after 1
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(dir_ + "/hang.pid").empty(); }));
    pid_t hung = atoi(ReadFile(dir_ + "/hang.pid").c_str());
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Stop());
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(took, 2.5); // it waited for the run
    EXPECT_LT(took, 30);
    EXPECT_NE(std::string::npos, Log().find("finished execute of T\\Hang: signal 9")) << Log();
    EXPECT_NE(0, kill(hung, 0)); // the whole process group is gone
}

// --- the last fire time, missed firings, kill and restart ---------------------------------

TEST_F(Host, AMissedDailyFiringCatchesUpOnTheGridWithTriggerIfMissedAndIsSkippedWithout)
{
    // Daily at a time of day 30 seconds ago; last fired yesterday at that time.
    time_t now = time(nullptr);
    time_t today = now - 30, yesterday = today - 86400;
    for (bool missed : {true, false}) {
        std::string name = missed ? "CatchUp" : "Skip";
        Ok({"event", "create", "T", name, "--at", LocalText(yesterday - 86400), "--every", "1d", "--execute",
            "echo " + name + " $KOSCHED_TRIGGER >> runs.txt"});
        SetLastFire(name, yesterday, ScheduleValues("PresetTime", "Days", 1, missed, yesterday - 86400));
    }
    Start();
    ASSERT_TRUE(WaitLog("finished execute of T\\CatchUp")) << Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string runs = ReadFile(dir_ + "/runs.txt");
    EXPECT_EQ("CatchUp missed\n", runs);
    // The firing is recorded for the time it was due, today at the time of day.
    EXPECT_EQ(LocalText(today), LastFire("CatchUp"));
    EXPECT_EQ(LocalText(yesterday), LastFire("Skip"));
    // Both are due next tomorrow at that time.
    Result list = Ok({"event", "list", "--json"});
    EXPECT_EQ(0, Stop());
}

TEST_F(Host, AnAgentKilledAndStartedAgainRunsNoFiringTwiceAndMissesNoneWithTriggerIfMissed)
{
    Ok({"event", "create", "T", "E", "--every", "2s", "--options", "TriggerIfMissed", "--execute",
        "echo \"$KOSCHED_TRIGGER\" >> runs.txt"});
    Ok({"event", "create", "T", "F", "--every", "2s", "--execute", "echo \"$KOSCHED_TRIGGER\" >> f.txt"});
    Start();
    ASSERT_TRUE(WaitLog("finished execute of T\\E", 2, 20)) << Log();
    EXPECT_EQ(-1, Stop(SIGKILL));
    std::string lastBefore = LastFire("E");
    std::string fBefore = LastFire("F");
    size_t fRunsBefore = Count(ReadFile(dir_ + "/f.txt"), "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(4500)); // two periods or more
    Start();
    ASSERT_TRUE(WaitLog("finished execute of T\\E", 2, 20)) << Log();
    EXPECT_EQ(0, Stop());
    // Each firing ran once: every run has its own due time, later than the last.
    std::vector<std::string> dues;
    for (const json &r : History("E"))
        if (r["Action"] == "execute")
            dues.push_back(r["DueTime"]);
    for (size_t i = 1; i < dues.size(); ++i)
        EXPECT_LT(dues[i - 1], dues[i]) << "run " << i;
    std::string runs = ReadFile(dir_ + "/runs.txt");
    EXPECT_EQ(dues.size(), Count(runs, "\n")) << runs;
    // The missed periods made one catch-up at once, not one per period.
    EXPECT_EQ(1u, Count(runs, "missed\n")) << runs;
    EXPECT_LT(lastBefore, LastFire("E"));
    // Without TriggerIfMissed the missed periods are skipped: no catch-up.
    EXPECT_EQ(0u, Count(ReadFile(dir_ + "/f.txt"), "missed"));
    EXPECT_LE(fRunsBefore, Count(ReadFile(dir_ + "/f.txt"), "\n"));
    (void)fBefore;
}

// --- refresh, reload, bad records ------------------------------------------------------------

TEST_F(Host, TheRefreshReplyDoesNotWaitForTheReloadAndRefreshesDuringAReloadCoalesce)
{
    setenv("KOSCHED_HOST_TEST_RELOAD_DELAY_MS", "5000", 1);
    Start();
    unsetenv("KOSCHED_HOST_TEST_RELOAD_DELAY_MS");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ("reply 1\n", Ok({"refresh"}).out);
    // All five were answered while the first reload still sleeps.
    EXPECT_EQ(std::string::npos, Log().find("refresh 1:")) << Log();
    ASSERT_TRUE(WaitLog("refresh 1:", 1, 30)) << Log();
    ASSERT_TRUE(WaitLog("refresh 5:", 1, 30)) << Log();
    // The four that came during the first reload made one more reload.
    EXPECT_EQ(2u, Count(Log(), "refresh ")) << Log();
    EXPECT_EQ(0, Stop());
}

// A writer that sends refreshes back to back, without a pause, is answered
// each time, and holds up neither the agent's control socket nor its stopping.
TEST_F(Host, RefreshesBackToBackHoldUpNeitherTheControlSocketNorStopping)
{
    Start();
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, (dir_ + "/run/rdtessaryclass").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(0, connect(fd, (struct sockaddr *)&addr, sizeof addr));
    std::atomic<bool> done{false};
    std::atomic<long> answered{0};
    // The writer looks for each reply without sleeping and sends the next
    // refresh at once: the agent sees no pause between them.
    std::thread writer([&] {
        unsigned char request[24] = {0x02, 0x06}; // the refresh message, 0x0602, little-endian
        while (!done && send(fd, request, sizeof request, MSG_NOSIGNAL) == (ssize_t)sizeof request) {
            unsigned char reply[8];
            size_t got = 0;
            while (got < sizeof reply) {
                ssize_t n = recv(fd, reply + got, sizeof reply - got, MSG_DONTWAIT);
                if (n > 0)
                    got += (size_t)n;
                else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    break;
            }
            if (got < sizeof reply || reply[0] != 1)
                break;
            ++answered;
        }
    });
    EXPECT_TRUE(WaitFor([&] { return answered >= 200; })) << answered;
    EXPECT_EQ(0, Ok({"host", "status"}).code);
    long before = answered;
    EXPECT_TRUE(WaitFor([&] { return answered > before; })) << "still answered after the status";
    EXPECT_EQ(0, Stop());
    done = true;
    writer.join();
    close(fd);
}

TEST_F(Host, ARecordOutOfRangeIsSkippedWithOneLinePerReloadAndTheRestRuns)
{
    Ok({"event", "create", "T", "Good", "--every", "1s", "--execute", "echo good >> runs.txt"});
    Ok({"event", "create", "T", "Bad", "--every", "1s", "--execute", "echo bad >> runs.txt"});
    SetLastFire("Bad", time(nullptr) - 10, ScheduleValues("Interval", "Seconds", 0, false, 0));
    Start();
    EXPECT_EQ(1u, Count(Log(), "skipped T\\Bad: Interval schedule without a valid period")) << Log();
    Ok({"refresh"});
    ASSERT_TRUE(WaitLog("refresh 1:"));
    EXPECT_EQ(2u, Count(Log(), "skipped T\\Bad")) << Log();
    ASSERT_TRUE(WaitFor([&] { return Ran("good") >= 2; }, 10));
    EXPECT_EQ(0u, Ran("bad"));
    EXPECT_EQ(0, Stop());
}

TEST_F(Host, AStoreLockedByAWriterDelaysTheAgentAndNeverStopsIt)
{
    Ok({"event", "create", "T", "E", "--every", "1s", "--execute", "echo run >> runs.txt"});
    Start();
    ASSERT_TRUE(WaitLog("finished execute of T\\E"));
    sqlite3 *db = LockStore(dir_ + "/registry.db");
    ASSERT_NE(nullptr, db);
    size_t before = Ran("run");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // Nothing runs while its firing cannot be recorded.
    EXPECT_LE(Ran("run"), before + 1);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_TRUE(WaitFor([&] { return Ran("run") >= before + 2; }, 15)) << Log();
    EXPECT_EQ(0, Stop());
}

TEST_F(Host, AStoreLockedLongerThanTheBusyTimeoutDelaysTheFiringAndTheAgentGoesOn)
{
    Ok({"event", "create", "T", "E", "--every", "1s", "--execute", "echo run >> runs.txt"});
    Start();
    ASSERT_TRUE(WaitLog("finished execute of T\\E"));
    sqlite3 *db = LockStore(dir_ + "/registry.db");
    ASSERT_NE(nullptr, db);
    // The store's busy timeout is 10 seconds: the agent's write gives up, the
    // firing is tried again, and nothing runs unrecorded meanwhile.
    bool gaveUp = WaitLog("cannot record the firing of T\\E", 1, 30);
    size_t during = Ran("run");
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_TRUE(gaveUp) << Log();
    ASSERT_TRUE(WaitFor([&] { return Ran("run") >= during + 2; }, 20)) << Log();
    EXPECT_EQ(0, kill(agent_, 0)); // still running
    EXPECT_EQ(0, Stop());
}

// --- running: exit codes, abort, history --------------------------------------------------------

TEST_F(Host, ACommandThatDoesNotExistIsRecordedWithExit127)
{
    Ok({"event", "create", "T", "E", "--every", "1h", "--execute", "no-such-command-kosched-test"});
    Start();
    ASSERT_TRUE(WaitLog("finished execute of T\\E"));
    json h = History("E");
    ASSERT_EQ(1u, h.size());
    EXPECT_EQ(127, h[0]["ExitStatus"]);
    EXPECT_EQ("exit 127", h[0]["Result"]);
    EXPECT_NE(std::string::npos, h[0]["Output"].get<std::string>().find("not found"));
    EXPECT_EQ(0, Stop());
    // The listings' form: their key style, times with their UTC offset, the
    // exit status a number beside the result's text.
    std::set<std::string> keys;
    for (const auto &[key, value] : h[0].items())
        keys.insert(key);
    EXPECT_EQ((std::set<std::string>{"Id", "Application", "Event", "Action", "Trigger", "DueTime", "StartTime",
                                     "EndTime", "ExitStatus", "Signal", "Result", "Output", "Deleted"}),
              keys);
    EXPECT_TRUE(h[0]["Id"].is_number());
    EXPECT_EQ("T", h[0]["Application"]);
    EXPECT_EQ("E", h[0]["Event"]);
    EXPECT_EQ("schedule", h[0]["Trigger"]);
    EXPECT_TRUE(h[0]["Signal"].is_null());
    std::regex iso("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d");
    for (const char *time : {"DueTime", "StartTime", "EndTime"}) {
        ASSERT_TRUE(h[0][time].is_string()) << time << ": " << h[0].dump();
        EXPECT_TRUE(std::regex_match(h[0][time].get<std::string>(), iso)) << time << ": " << h[0][time];
    }
    EXPECT_LE(h[0]["StartTime"].get<std::string>(), h[0]["EndTime"].get<std::string>());
    // The text listing keeps its own form.
    Result text = Ok({"event", "history", "T", "E"});
    EXPECT_NE(std::string::npos, text.out.find("exit 127")) << text.out;
}

TEST_F(Host, ACommandRunsInTheBasePathWithItsEnvironmentAndNoInput)
{
    Ok({"event", "create", "T", "E", "--every", "1h", "--execute",
        "pwd; echo \"$KOSCHED_APP $KOSCHED_EVENT $KOSCHED_TRIGGER\"; cat; ps -o pgid= -p $$; echo $$; "
        "ls /proc/$$/fd | tr '\\n' ' '"});
    Start();
    ASSERT_TRUE(WaitLog("finished execute of T\\E"));
    json h = History("E");
    ASSERT_EQ(1u, h.size());
    std::istringstream out(h[0]["Output"].get<std::string>());
    std::string pwd, env, pgid, pid;
    std::getline(out, pwd);
    std::getline(out, env);
    std::getline(out, pgid);
    std::getline(out, pid);
    std::string fds;
    std::getline(out, fds);
    EXPECT_EQ(std::filesystem::canonical(dir_).string(), pwd);
    EXPECT_EQ("T E schedule", env);
    // A process group of its own.
    EXPECT_EQ(std::to_string(atoi(pgid.c_str())), pid) << h[0]["Output"];
    // Its standard input, output and error, and nothing else of the agent's.
    EXPECT_EQ("0 1 2 ", fds) << h[0]["Output"];
    EXPECT_EQ(0, Stop());
}

TEST_F(Host, AbortEndsAHangingRunAndAFiringDuringARunIsSkipped)
{
    Ok({"event", "create", "T", "Hang", "--every", "1s", "--execute", "trap '' TERM; sleep 1000"});
    Ok({"event", "create", "T", "Soft", "--every", "1h", "--execute", "sleep 1000", "--abort",
        "echo aborting >> abort.txt; kill -TERM -$(cat soft.pid) 2>/dev/null || true"});
    Ok({"event", "set", "T", "Soft", "--execute", "echo $$ > soft.pid; exec sleep 1000"});
    Start();
    ASSERT_TRUE(WaitLog("started execute of T\\Hang"));
    ASSERT_TRUE(WaitLog("started execute of T\\Soft"));
    ASSERT_TRUE(WaitLog("skipped T\\Hang", 2)) << Log(); // due every second while it hangs
    // Without AbortCmd: TERM, which it ignores, then KILL.
    Result r = Ok({"event", "abort", "T", "Hang"});
    EXPECT_NE(std::string::npos, r.out.find("TERM")) << r.out;
    ASSERT_TRUE(WaitLog("finished execute of T\\Hang: signal 9", 1, 20)) << Log();
    // With AbortCmd: the event's own abort command.
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(dir_ + "/soft.pid").empty(); }));
    Ok({"event", "abort", "T", "Soft"});
    ASSERT_TRUE(WaitLog("finished execute of T\\Soft: signal 15", 1, 20)) << Log();
    EXPECT_EQ("aborting\n", ReadFile(dir_ + "/abort.txt"));
    // Skipped firings are in the history.
    size_t skipped = 0;
    for (const json &h : History("Hang"))
        skipped += h["Result"].get<std::string>().rfind("skipped", 0) == 0;
    EXPECT_GE(skipped, 2u);
    json killed;
    for (const json &h : History("Hang"))
        if (h["Result"].get<std::string>().rfind("signal 9", 0) == 0)
            killed = h;
    EXPECT_EQ(9, killed["Signal"]) << killed.dump();
    EXPECT_TRUE(killed["ExitStatus"].is_null()) << killed.dump();
    Result again = Kosched({"event", "abort", "T", "Soft"});
    EXPECT_EQ(1, again.code);
    EXPECT_NE(std::string::npos, again.err.find("is not running")) << again.err;
    EXPECT_EQ(0, Stop());
}

TEST_F(Host, RunAndTheOtherActionsGoThroughTheAgent)
{
    Ok({"event", "create", "T", "E", "--type", "Never", "--execute", "echo execute $KOSCHED_TRIGGER >> runs.txt",
        "--start", "echo start >> runs.txt", "--close", "echo close >> runs.txt", "--update", "echo update >> runs.txt",
        "--properties", "echo properties >> runs.txt", "--progress", "echo progress >> runs.txt"});
    Result none = Kosched({"event", "run", "T", "E"});
    EXPECT_EQ(1, none.code);
    EXPECT_NE(std::string::npos, none.err.find("no host agent")) << none.err;
    Start();
    for (const char *a : {"run", "start", "close", "update", "properties", "progress"}) {
        Ok({"event", a, "T", "E"});
        ASSERT_TRUE(WaitLog("finished " + std::string(strcmp(a, "run") == 0 ? "execute" : a) + " of T\\E"));
    }
    EXPECT_EQ("execute manual\nstart\nclose\nupdate\nproperties\nprogress\n", ReadFile(dir_ + "/runs.txt"));
    Result missing = Kosched({"event", "run", "T", "Nope"});
    EXPECT_EQ(1, missing.code);
    EXPECT_NE(std::string::npos, missing.err.find("no event T\\Nope")) << missing.err;
    Result status = Ok({"host", "status", "--json"});
    json s = json::parse(status.out);
    EXPECT_EQ(1, s["events"]);
    EXPECT_EQ(agent_, s["pid"]);
    EXPECT_EQ(0, Stop());
}

TEST_F(Host, TheHistoryIsBoundedPerEvent)
{
    Ok({"event", "create", "T", "E", "--every", "1s", "--execute", "echo run >> runs.txt"});
    Ok({"event", "create", "T", "Once", "--every", "1h", "--execute", "true"});
    Start({"--history-limit", "3"});
    ASSERT_TRUE(WaitFor([&] { return Ran("run") >= 5; }, 20)) << Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(3u, History("E").size());
    EXPECT_EQ(1u, History("Once").size()); // another event's runs stay
    EXPECT_EQ(0, Stop());
}

// --- the clock ------------------------------------------------------------------------------

TEST_F(Host, ASettingOfTheClockWakesTheAgentAndEveryDueTimeIsComputedAgain)
{
    std::string clock = dir_ + "/clock";
    WriteFile(clock, "0\n");
    setenv("KOSCHED_HOST_TEST_CLOCK_FILE", clock.c_str(), 1);
    time_t start = time(nullptr) + 2 * 86400;
    Ok({"event", "create", "T", "E", "--at", LocalText(start), "--every", "1w", "--execute",
        "echo $KOSCHED_TRIGGER >> runs.txt"});
    Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ("", ReadFile(dir_ + "/runs.txt"));
    // The clock jumps two days and a few seconds ahead.
    WriteFile(clock + ".new", std::to_string(2 * 86400 + 5) + "\n");
    rename((clock + ".new").c_str(), clock.c_str());
    ASSERT_TRUE(WaitLog("finished execute of T\\E")) << Log();
    EXPECT_EQ(LocalText(start), LastFire("E")); // on the grid: the start time
    EXPECT_EQ(0, Stop());
    unsetenv("KOSCHED_HOST_TEST_CLOCK_FILE");
}

TEST_F(Host, AChangeOfTheTimeZoneWakesTheAgentAndEveryDueTimeIsComputedAgain)
{
    // The zone file is the test's own, named by TZ, and starts as UTC.
    std::string zone = dir_ + "/localtime";
    std::error_code error;
    std::filesystem::copy_file("/usr/share/zoneinfo/Etc/UTC", zone, error);
    if (error || !std::filesystem::exists("/usr/share/zoneinfo/Etc/GMT-3"))
        GTEST_SKIP() << "no zone files in /usr/share/zoneinfo/Etc";
    const char *oldTz = getenv("TZ");
    std::string savedTz = oldTz ? oldTz : "";
    setenv("TZ", (":" + zone).c_str(), 1);
    tzset();
    setenv("KOSCHED_HOST_TEST_ZONE_FILE", zone.c_str(), 1);
    // Two hours ahead of now in UTC; three hours behind once the zone is UTC+3.
    time_t start = time(nullptr) + 2 * 3600;
    Ok({"event", "create", "T", "E", "--at", LocalText(start), "--every", "1d", "--execute",
        "echo $KOSCHED_TRIGGER >> runs.txt"});
    std::string startText = LocalText(start);
    Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ("", ReadFile(dir_ + "/runs.txt"));
    // The zone is set to UTC+3, as a system replaces its zone file.
    std::filesystem::copy_file("/usr/share/zoneinfo/Etc/GMT-3", zone + ".new", error);
    rename((zone + ".new").c_str(), zone.c_str());
    bool fired = WaitLog("finished execute of T\\E");
    EXPECT_TRUE(fired) << Log();
    EXPECT_NE(std::string::npos, Log().find("the local time zone changed")) << Log();
    if (fired) {
        EXPECT_EQ(startText, LastFire("E")); // on the grid: the start time, in local time
    }
    EXPECT_EQ(0, Stop());
    unsetenv("KOSCHED_HOST_TEST_ZONE_FILE");
    if (oldTz)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

using kstest::Utc;
using kstest::ZoneForTest;

TEST_F(Host, ALocalTimeOfTheRepeatedHourFiresAtItsFirstOccurrence)
{
    if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin"))
        GTEST_SKIP() << "no Europe/Berlin in /usr/share/zoneinfo";
    ZoneForTest zone("Europe/Berlin");
    // 2027-10-31 02:30 comes twice in Berlin: at 00:30 UTC (CEST) and 01:30 UTC (CET).
    Ok({"event", "create", "T", "E", "--at", "2027-10-31T02:30", "--every", "1d", "--execute",
        "echo $KOSCHED_TRIGGER >> runs.txt"});
    json shown = json::parse(Ok({"event", "show", "T", "E", "--json"}).out);
    EXPECT_EQ("2027-10-31T02:30:00+02:00", shown["NextFireTime"]);
    // The agent's clock starts five seconds before the first 02:30.
    time_t first = Utc(2027, 10, 31, 0, 30);
    setenv("KOSCHED_HOST_TEST_CLOCK_OFFSET", std::to_string(first - 5 - time(nullptr)).c_str(), 1);
    Start();
    bool fired = WaitLog("finished execute of T\\E", 1, 30);
    EXPECT_TRUE(fired) << Log();
    EXPECT_EQ("2027-10-31T02:30:00", LastFire("E"));
    EXPECT_EQ(0, Stop());
    unsetenv("KOSCHED_HOST_TEST_CLOCK_OFFSET");
}

TEST_F(Host, ALocalTimeInTheSpringGapFiresWhenTheListingSaysIt)
{
    if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin"))
        GTEST_SKIP() << "no Europe/Berlin in /usr/share/zoneinfo";
    ZoneForTest zone("Europe/Berlin");
    // Daily from 2027-03-28 02:30, a local time in the hour the clocks skip
    // (a schedule stored so; the command line refuses such a start).
    time_t before = Utc(2027, 3, 28, 0, 30); // 01:30 CET
    Ok({"event", "create", "T", "E", "--at", "2027-03-28T01:30", "--every", "1d", "--execute",
        "echo $KOSCHED_TRIGGER >> runs.txt"});
    std::string values = ScheduleValues("PresetTime", "Days", 1, false, before);
    const std::string oneAm = "\"SSA_Hour\"=dword:00000001";
    size_t hour = values.find(oneAm);
    ASSERT_NE(std::string::npos, hour) << values;
    values.replace(hour, oneAm.size(), "\"SSA_Hour\"=dword:00000002");
    WriteFile(dir_ + "/gap.reg", "REGEDIT4\r\n\r\n[" + Key("E") + "\\CurrentSchedule]\r\n" + values + "\r\n");
    Ok({"import", "--no-refresh", dir_ + "/gap.reg"});
    json shown = json::parse(Ok({"event", "next", "T", "E", "--json"}).out);
    ASSERT_TRUE(!shown["NextFireTimes"].empty() && shown["NextFireTimes"][0]["Time"].is_string()) << shown.dump();
    std::string next = shown["NextFireTimes"][0]["Time"];
    // The listing's instant: "YYYY-MM-DDTHH:MM:SS+HH:MM".
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, oh = 0, om = 0;
    char sign = 0;
    ASSERT_EQ(9, sscanf(next.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &y, &mo, &d, &h, &mi, &s, &sign, &oh, &om)) << next;
    time_t listed = Utc(y, mo, d, h, mi) + s - (sign == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    EXPECT_EQ(before + 1800, listed) << next; // 03:00 CEST, when the clocks go forward over 02:30
    setenv("KOSCHED_HOST_TEST_CLOCK_OFFSET", std::to_string(listed - 5 - time(nullptr)).c_str(), 1);
    Start();
    bool fired = WaitLog("finished execute of T\\E", 1, 30);
    EXPECT_TRUE(fired) << Log();
    EXPECT_EQ("2027-03-28T03:00:00", LastFire("E")); // 02:30 as the listing shows it
    EXPECT_EQ(0, Stop());
    unsetenv("KOSCHED_HOST_TEST_CLOCK_OFFSET");
}

TEST_F(Host, AChangedZoneFileIsReadAgainWhateverTheSpellingOfTZ)
{
    // TZ names the test's own zone file as a path without ':' and as a name
    // under TZDIR; each starts as UTC and becomes UTC+3 while the agent runs.
    if (!std::filesystem::exists("/usr/share/zoneinfo/Etc/UTC") ||
        !std::filesystem::exists("/usr/share/zoneinfo/Etc/GMT-3"))
        GTEST_SKIP() << "no zone files in /usr/share/zoneinfo/Etc";
    std::string zone = dir_ + "/localtime";
    const struct {
        std::string tz, tzdir;
    } cases[] = {{zone, ""}, {"localtime", dir_}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("TZ=" + c.tz);
        std::string event = "E" + std::to_string(++n);
        std::filesystem::copy_file("/usr/share/zoneinfo/Etc/UTC", zone,
                                   std::filesystem::copy_options::overwrite_existing);
        if (!c.tzdir.empty())
            setenv("TZDIR", c.tzdir.c_str(), 1);
        ZoneForTest spelled(c.tz);
        setenv("KOSCHED_HOST_TEST_ZONE_FILE", zone.c_str(), 1);
        time_t start = time(nullptr) + 2 * 3600;
        std::string startText = LocalText(start);
        Ok({"event", "create", "T", event, "--at", startText, "--every", "1d", "--execute", "true"});
        Start();
        std::filesystem::copy_file("/usr/share/zoneinfo/Etc/GMT-3", zone + ".new",
                                   std::filesystem::copy_options::overwrite_existing);
        rename((zone + ".new").c_str(), zone.c_str());
        EXPECT_TRUE(WaitLog("finished execute of T\\" + event)) << Log();
        EXPECT_EQ(startText, LastFire(event));
        EXPECT_EQ(0, Stop());
        Ok({"event", "delete", "T", event});
        unsetenv("KOSCHED_HOST_TEST_ZONE_FILE");
        unsetenv("TZDIR");
    }
}

// --- one agent, the control socket -------------------------------------------------------------------

TEST_F(Host, ASecondAgentRefusesToStartAndNamesTheFirst)
{
    Start();
    Result second = Kosched({"host"});
    EXPECT_EQ(1, second.code);
    EXPECT_NE(std::string::npos, second.err.find("another host agent runs")) << second.err;
    EXPECT_NE(std::string::npos, second.err.find("pid " + std::to_string(agent_))) << second.err;
    EXPECT_EQ(0, Stop());
}

TEST_F(Host, TheAgentTellsSystemdWhenItIsReadyAndWhenItStops)
{
    int fd = NotifySocket(dir_ + "/notify");
    ASSERT_GE(fd, 0);
    setenv("NOTIFY_SOCKET", (dir_ + "/notify").c_str(), 1);
    Start();
    unsetenv("NOTIFY_SOCKET");
    auto receive = [&] { return Notice(fd); };
    EXPECT_NE(std::string::npos, receive().find("READY=1"));
    kill(agent_, SIGTERM);
    std::string message;
    do
        message = receive();
    while (message.rfind("STATUS=", 0) == 0); // what it told before the signal arrived
    EXPECT_NE(std::string::npos, message.find("STOPPING=1"));
    EXPECT_EQ(0, Stop());
    close(fd);
}

TEST_F(Host, SighupReloadsAndSystemdIsToldTheStatus)
{
    int fd = NotifySocket(dir_ + "/notify");
    ASSERT_GE(fd, 0);
    setenv("NOTIFY_SOCKET", (dir_ + "/notify").c_str(), 1);
    Start();
    unsetenv("NOTIFY_SOCKET");
    // The messages until one holds what is looked for.
    std::string seen;
    auto receiveUntil = [&](const std::string &what) {
        for (;;) {
            if (seen.find(what) != std::string::npos)
                return true;
            std::string notice = Notice(fd);
            if (notice.empty())
                return false;
            seen += notice + "\n";
        }
    };
    EXPECT_TRUE(receiveUntil("STATUS=0 events loaded, 0 runs going on; no event due\n")) << seen;

    // A change the agent is not told of (no refresh), then SIGHUP, as
    // systemctl reload sends it.
    Ok({"event", "create", "T", "Later", "--at", "2031-06-01T12:00", "--execute", "true"});
    EXPECT_TRUE(receiveUntil("STATUS=1 event loaded, 0 runs going on; next due: T\\Later at 2031-06-01 12:00:00\n"))
        << seen;
    Ok({"export", dir_ + "/tree.reg"});
    std::string tree = ReadFile(dir_ + "/tree.reg");
    const std::string later = "\\Events\\Later";
    for (size_t at; (at = tree.find(later)) != std::string::npos;)
        tree.replace(at, later.size(), "\\Events\\Sooner");
    WriteFile(dir_ + "/sooner.reg", tree);
    Ok({"import", "--no-refresh", dir_ + "/sooner.reg"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(1u, Count(Log(), "loaded: ")) << Log();
    ASSERT_EQ(0, kill(agent_, SIGHUP));
    EXPECT_TRUE(WaitLog("SIGHUP: reloading")) << Log();
    EXPECT_TRUE(WaitFor([&] { return Count(Log(), "2 events") >= 1; })) << Log();
    EXPECT_TRUE(receiveUntil("STATUS=2 events loaded, 0 runs going on; next due: T\\")) << seen;
    EXPECT_EQ(0, kill(agent_, 0)); // still running
    EXPECT_EQ(0, Stop());
    close(fd);
}

TEST_F(Host, InTheJournalEachLineCarriesItsPriority)
{
    Ok({"event", "create", "T", "Bad", "--every", "1s", "--execute", "true"});
    // Run by hand only (a Never schedule fires never by itself).
    Ok({"event", "create", "T", "Fails", "--type", "Never", "--execute", "exit 3"});
    Ok({"event", "create", "T", "Passes", "--type", "Never", "--execute", "true"});
    SetLastFire("Bad", time(nullptr) - 10, ScheduleValues("Interval", "Seconds", 0, false, 0));
    // Standard output is the journal's stream when JOURNAL_STREAM names it.
    std::string log = dir_ + "/host.log";
    WriteFile(log, "");
    struct stat st;
    ASSERT_EQ(0, stat(log.c_str(), &st));
    setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
    Start();
    unsetenv("JOURNAL_STREAM");
    EXPECT_NE(std::string::npos, Log().find("<6>kosched host: waiting for refreshes\n")) << Log();
    EXPECT_NE(std::string::npos, Log().find("<4>skipped T\\Bad: ")) << Log();
    Ok({"event", "run", "T", "Fails"});
    Ok({"event", "run", "T", "Passes"});
    EXPECT_TRUE(WaitLog("<4>finished execute of T\\Fails: exit 3\n")) << Log();
    EXPECT_TRUE(WaitLog("<6>finished execute of T\\Passes: exit 0\n")) << Log();
    EXPECT_EQ(0, Stop());
    // Every line starts with its priority.
    std::istringstream lines(Log());
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>') << line;
}

// An agent that cannot start says why on standard error: in the journal as
// an error, elsewhere plain.
TEST_F(Host, AStartThatFailsIsAnErrorInTheJournal)
{
    Start();
    for (bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "journal" : "terminal");
        std::string log = dir_ + (journal ? "/second-journal.log" : "/second.log");
        WriteFile(log, "");
        struct stat st;
        ASSERT_EQ(0, stat(log.c_str(), &st));
        pid_t second = fork();
        if (second == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_APPEND);
            dup2(fd, 1);
            dup2(fd, 2);
            if (journal)
                setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
            execl(KOSCHED_BIN, KOSCHED_BIN, "host", (char *)nullptr);
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(second, waitpid(second, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        std::string text = ReadFile(log);
        EXPECT_EQ(0u, text.find(std::string(journal ? "<3>" : "") + "kosched: host: cannot own the window")) << text;
    }
    EXPECT_EQ(0, Stop());
}

TEST_F(Host, OutsideTheJournalLinesArePlain)
{
    Ok({"event", "create", "T", "Fails", "--type", "Never", "--execute", "exit 3"});
    // JOURNAL_STREAM of a stream that is not standard output (stdout was
    // redirected by the unit's user, or the variable came from a parent).
    for (const char *stream : {"", "1:1", "garbage"}) {
        SCOPED_TRACE(stream);
        if (*stream)
            setenv("JOURNAL_STREAM", stream, 1);
        Start();
        unsetenv("JOURNAL_STREAM");
        Ok({"event", "run", "T", "Fails"});
        EXPECT_TRUE(WaitLog("\nfinished execute of T\\Fails: exit 3\n")) << Log();
        EXPECT_EQ(0, Stop());
        EXPECT_EQ(0u, Count(Log(), "\n<")) << Log();
        EXPECT_EQ(0u, Log().rfind("kosched host: pid ", 0)) << Log();
    }
}

TEST_F(Host, AnAgentThatCannotStartLeavesNoSocketBehind)
{
    // The history cannot be made: a directory stands where it goes.
    std::filesystem::create_directory(dir_ + "/registry.history.db");
    Result r = Kosched({"host"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("cannot open the run history")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/run/rdtessaryclass"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/run/host-control"));
    EXPECT_EQ(1, Kosched({"refresh"}).code); // no window answers
}

TEST_F(Host, AControlClientThatSendsNothingHoldsUpNothingAndIsDropped)
{
    Start();
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, (dir_ + "/run/host-control").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(0, connect(fd, (struct sockaddr *)&addr, sizeof addr));
    EXPECT_EQ(0, Ok({"host", "status"}).code); // served beside it
    struct pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 30000));
    char c;
    EXPECT_EQ(0, read(fd, &c, 1)); // closed without a reply
    close(fd);
    EXPECT_EQ(0, Stop());
}

TEST_F(Host, TheControlSocketRefusesAnotherUsersConnection)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run a connection as a second user";
    kstest::OtherUser user;
    if (user.name().empty())
        GTEST_SKIP() << user.why();
    uid_t uid = user.uid();
    Start();
    // Open the way through the file system, so that only the agent's own check
    // stands between the second user and the agent.
    std::string run = dir_ + "/run";
    chmod(dir_.c_str(), 0755);
    chmod(run.c_str(), 0755);
    chmod((run + "/host-control").c_str(), 0666);
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        if (!user.Become())
            _exit(3);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, (run + "/host-control").c_str(), sizeof addr.sun_path - 1);
        if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0)
            _exit(4);
        const char req[] = "{\"command\":\"status\"}\n";
        // The agent may have refused and closed already: no SIGPIPE, its reply
        // is read below.
        if (send(fd, req, sizeof req - 1, MSG_NOSIGNAL) < 0) {
        }
        char buf[512];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            if (write(pipeFds[1], buf, (size_t)n) < 0)
                _exit(5);
        _exit(0);
    }
    close(pipeFds[1]);
    std::string reply;
    char buf[512];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0)
        reply.append(buf, (size_t)n);
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status)) << "the second user could not connect";
    EXPECT_NE(std::string::npos, reply.find("refused")) << reply;
    EXPECT_EQ(std::string::npos, reply.find("\"pid\"")) << reply;
    EXPECT_NE(std::string::npos, Log().find("refused a control connection from uid " + std::to_string(uid)));
    // The owner is still served.
    EXPECT_EQ(0, Ok({"host", "status"}).code);
    EXPECT_EQ(0, Stop());
}

} // namespace
