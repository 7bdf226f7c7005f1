// test_wal.cpp - the store's -wal file, with real processes on one real SQLite
// file:
//  - no caller's commit checkpoints: the -wal file grows past what SQLite's own
//    automatic checkpoint would keep, until KsRegistryCheckpoint starts the log
//    over;
//  - KsRegistryCheckpoint finishes while other processes read all the time;
//  - eight busy processes keep the -wal file bounded, with a host that
//    checkpoints and without one (a commit past the fallback size checkpoints);
//  - once every process exited, no -wal file is left (or an empty one).
#include "support/support.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kosched_registry.h"
#include "platform/posix/registry/checkpoint.h"
#include "platform/posix/registry/state.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string WalPath()
{
    return std::string(getenv("KOSCHED_REGISTRY")) + "-wal";
}

// The size of the -wal file; -1 when there is none.
long long WalSize()
{
    struct stat info;
    if (stat(WalPath().c_str(), &info) != 0)
        return -1;
    return static_cast<long long>(info.st_size);
}

long long RealtimeMillis()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// An event whose stored strings differ from one generation to the next.
struct Event {
    KoSchedEvent ev{};
    std::string display, command;
    explicit Event(unsigned gen)
    {
        ev.cbSize = sizeof ev;
        display = "Event " + std::to_string(gen);
        command = "/usr/bin/true --generation " + std::to_string(gen);
        ev.DisplayName = display.data();
        ev.ExecuteCmd = command.data();
        ev.EventType = KOSCHED_EVENT_PUBLIC;
        ev.AllowFlags = EF_AllowInterval;
        ev.DefaultSchedule.ScheduleType = KOSCHED_SCHEDULE_INTERVAL;
        ev.DefaultSchedule.ScheduleUnits = KOSCHED_UNITS_HOURS;
        ev.DefaultSchedule.ScheduleValue = static_cast<LONG>(1 + gen % 50);
    }
};

DWORD WINAPI CountEvent(LPCSTR, LPCSTR, KoSchedEvent *, KOSCHED_CONTEXT context)
{
    ++*reinterpret_cast<long *>(context);
    return ERROR_SUCCESS;
}

bool CreateEvents(const std::string &app, int count)
{
    KoSchedAppParams params{};
    params.cbSize = sizeof params;
    std::string name = app;
    params.AppName = name.data();
    if (KoSchedCreateApp(app.c_str(), &params) != ERROR_SUCCESS)
        return false;
    for (int e = 0; e < count; e++) {
        Event event(static_cast<unsigned>(e));
        if (KoSchedScheduleEvent(app.c_str(), ("E" + std::to_string(e)).c_str(), &event.ev) != ERROR_SUCCESS)
            return false;
    }
    return true;
}

constexpr int kEventsPerWorker = 4;

// A busy process: sets, reads and enumerates its own events until the end,
// looking at the -wal file after every call. args: index, milliseconds to run
// (or "until:" a CLOCK_REALTIME time in milliseconds), the report file, the
// fallback size in bytes (0: the built-in one). Reports "max BYTES calls N".
KSTEST_CHILD(wal_worker)
{
    if (args.size() < 4)
        return 2;
    int index = std::atoi(args[0].c_str());
    const std::string &until = args[1];
    ksreg::SetWalFallbackForTests(static_cast<size_t>(std::atoll(args[3].c_str())));
    std::string app = "WalApp" + std::to_string(index);
    if (!CreateEvents(app, kEventsPerWorker))
        return 3;
    auto start = Clock::now();
    long long endRealtime = until.rfind("until:", 0) == 0 ? std::atoll(until.c_str() + 6) : 0;
    auto end = start + std::chrono::milliseconds(endRealtime ? 60000 : std::atoi(until.c_str()));
    std::mt19937 rng(static_cast<unsigned>(index * 7919 + getpid()));
    long long largest = 0;
    long calls = 0, failures = 0;
    unsigned gen = 1000;
    while (endRealtime ? RealtimeMillis() < endRealtime : Clock::now() < end) {
        std::string name = "E" + std::to_string(rng() % kEventsPerWorker);
        int dice = static_cast<int>(rng() % 100);
        DWORD status;
        if (dice < 50) {
            Event event(++gen);
            status = KoSchedSetEvent(app.c_str(), name.c_str(), &event.ev);
        } else if (dice < 85) {
            KoSchedEvent ev{};
            ev.cbSize = sizeof ev;
            status = KoSchedGetEvent(app.c_str(), name.c_str(), &ev);
            KoSchedFreeEvent(&ev);
        } else {
            long count = 0;
            status = KoSchedEnumEvents(app.c_str(), CountEvent, reinterpret_cast<KOSCHED_CONTEXT>(&count));
            if (status == ERROR_SUCCESS && count != kEventsPerWorker)
                status = 0xBAD;
        }
        if (status != ERROR_SUCCESS && failures++ < 5)
            fprintf(stderr, "worker %d: call failed with %lu\n", index, static_cast<unsigned long>(status));
        calls++;
        largest = std::max(largest, WalSize());
    }
    std::ofstream(args[2]) << "max " << largest << " calls " << calls << "\n";
    return failures == 0 ? 0 : 1;
}

// A host agent's part: KsRegistryCheckpoint every 20 ms until the file named
// by args[0] exists. Reports "checkpoints N failures K".
KSTEST_CHILD(wal_host)
{
    if (args.size() < 2)
        return 2;
    long checkpoints = 0, failures = 0;
    struct stat info;
    while (stat(args[0].c_str(), &info) != 0) {
        LONG status = KsRegistryCheckpoint();
        checkpoints++;
        if (status != ERROR_SUCCESS && failures++ < 5)
            fprintf(stderr, "host: checkpoint failed with %ld\n", static_cast<long>(status));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ofstream(args[1]) << "checkpoints " << checkpoints << " failures " << failures << "\n";
    return failures == 0 ? 0 : 1;
}

// Reads one event over and over for the given milliseconds.
KSTEST_CHILD(wal_reader)
{
    if (args.empty())
        return 2;
    auto end = Clock::now() + std::chrono::milliseconds(std::atoi(args[0].c_str()));
    while (Clock::now() < end) {
        KoSchedEvent ev{};
        ev.cbSize = sizeof ev;
        DWORD status = KoSchedGetEvent("WalApp", "E0", &ev);
        KoSchedFreeEvent(&ev);
        if (status != ERROR_SUCCESS)
            return 1;
    }
    return 0;
}

class WalTest : public kstest::StoreTest {
protected:
    // Runs the workers (and the host, when asked) and returns the largest -wal
    // size any of them saw.
    long long RunWorkers(int workers, int millis, size_t fallback, bool host)
    {
        std::string stop = dir_ + "/stop";
        kstest::Child hostChild;
        if (host)
            hostChild = kstest::StartChild("wal_host", {stop, dir_ + "/host.txt"});
        std::vector<kstest::Child> children;
        for (int i = 0; i < workers; i++)
            children.push_back(kstest::StartChild(
                "wal_worker", {std::to_string(i), std::to_string(millis), Report(i), std::to_string(fallback)}));
        for (int i = 0; i < workers; i++)
            EXPECT_EQ(0, kstest::WaitChild(children[i])) << "worker " << i;
        if (host) {
            std::ofstream(stop) << "stop\n";
            EXPECT_EQ(0, kstest::WaitChild(hostChild)) << "the host's checkpoints failed";
            std::ifstream report(dir_ + "/host.txt");
            std::string word;
            long checkpoints = 0, failures = 0;
            report >> word >> checkpoints >> word >> failures;
            printf("host: %ld checkpoints, %ld failed\n", checkpoints, failures);
            EXPECT_GT(checkpoints, 0);
        }
        long long largest = 0;
        long calls = 0;
        for (int i = 0; i < workers; i++) {
            std::ifstream report(Report(i));
            std::string word;
            long long max = -2;
            long n = 0;
            report >> word >> max >> word >> n;
            EXPECT_GE(max, -1) << "worker " << i << " left no report";
            EXPECT_GT(n, 0) << "worker " << i;
            largest = std::max(largest, max);
            calls += n;
        }
        printf("%d processes, %ld calls in all: largest -wal file %lld bytes (%.1f MiB)\n", workers, calls, largest,
               largest / 1048576.0);
        return largest;
    }
    std::string Report(int i) const { return dir_ + "/worker" + std::to_string(i) + ".txt"; }
};

// The page size, from SQLite's own header field of the file.
long long PageSize()
{
    std::ifstream db(getenv("KOSCHED_REGISTRY"), std::ios::binary);
    unsigned char header[18] = {};
    db.read(reinterpret_cast<char *>(header), sizeof header);
    return header[16] << 8 | header[17];
}

// Each SetEvent below writes one new frame of the log. SQLite's own automatic
// checkpoint would have started the -wal file over after 1,000 frames.
TEST_F(WalTest, CallsNeverCheckpointAndKsRegistryCheckpointStartsTheLogOver)
{
    ASSERT_TRUE(CreateEvents("WalApp", 1));
    long long pageSize = PageSize();
    ASSERT_GT(pageSize, 0);
    const int kCalls = 5000;
    for (int i = 0; i < kCalls; i++) {
        Event event(static_cast<unsigned>(i));
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KoSchedSetEvent("WalApp", "E0", &event.ev));
    }
    EXPECT_GT(WalSize(), (kCalls - 100) * pageSize) << "a commit checkpointed";

    // Inside a group, and inside a transaction of its own, it refuses.
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryBegin());
    EXPECT_EQ(KSREG_ERROR_INVALID_FUNCTION, KsRegistryCheckpoint());
    EXPECT_EQ(ERROR_SUCCESS, KsRegistryEnd(TRUE));

    long long grown = WalSize();
    EXPECT_EQ(ERROR_SUCCESS, KsRegistryCheckpoint());
    // The log starts over at the beginning of the file: what follows writes
    // over it, and the file grows no more.
    for (int i = 0; i < 100; i++) {
        Event event(static_cast<unsigned>(kCalls + i));
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KoSchedSetEvent("WalApp", "E0", &event.ev));
    }
    EXPECT_EQ(grown, WalSize());
    Event last(kCalls - 1);
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KoSchedSetEvent("WalApp", "E0", &last.ev));
    KoSchedEvent ev{};
    ev.cbSize = sizeof ev;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KoSchedGetEvent("WalApp", "E0", &ev));
    EXPECT_STREQ(("Event " + std::to_string(kCalls - 1)).c_str(), ev.DisplayName);
    KoSchedFreeEvent(&ev);
}

TEST_F(WalTest, KsRegistryCheckpointFinishesUnderConstantReaders)
{
    ASSERT_TRUE(CreateEvents("WalApp", 1));
    for (int i = 0; i < 5000; i++) {
        Event event(static_cast<unsigned>(i));
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KoSchedSetEvent("WalApp", "E0", &event.ev));
    }
    ASSERT_GT(WalSize(), 16LL << 20);
    long long grown = WalSize();
    std::vector<kstest::Child> readers;
    for (int i = 0; i < 4; i++)
        readers.push_back(kstest::StartChild("wal_reader", {"3000"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = Clock::now();
    EXPECT_EQ(ERROR_SUCCESS, KsRegistryCheckpoint());
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    printf("checkpoint under 4 readers: %.1f ms\n", ms);
    // The log started over: new commits write over the file.
    for (int i = 0; i < 100; i++) {
        Event event(static_cast<unsigned>(i));
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KoSchedSetEvent("WalApp", "E0", &event.ev));
    }
    EXPECT_EQ(grown, WalSize());
    for (auto &reader : readers)
        EXPECT_EQ(0, kstest::WaitChild(reader)) << "a reader failed";
}

// Without a host: the commit that finds the -wal file past the fallback size
// (1 MiB here) checkpoints. The file itself is cut back to 4 MiB after a
// checkpoint (journal_size_limit); the bound leaves room for what the other
// seven processes commit while a checkpoint waits its turn.
TEST_F(WalTest, EightBusyProcessesWithoutAHostKeepTheWalBounded)
{
    const size_t kFallback = 1 << 20;
    long long largest = RunWorkers(8, 3000, kFallback, false);
    EXPECT_LE(largest, 16LL << 20);
}

// With a host that checkpoints every 20 ms, at the built-in fallback size: the
// host's checkpoints keep the file below the 64 MiB where callers would. The
// host starts the log over past 40 MiB at the latest even while writers go
// on; the bound leaves room for what eight processes commit between two of its
// checkpoints on a slow machine (about 4 MiB on two processors).
TEST_F(WalTest, EightBusyProcessesWithAHostKeepTheWalSmall)
{
    long long largest = RunWorkers(8, 3000, 0, true);
    EXPECT_LE(largest, 56LL << 20);
}

// Processes that end at the same moment each see the others still there when
// they close; none of them may leave the log behind.
TEST_F(WalTest, NoWalIsLeftOnceEveryProcessExited)
{
    const int kRounds = 12, kWorkers = 8;
    for (int round = 0; round < kRounds; round++) {
        long long until = RealtimeMillis() + 500;
        std::vector<kstest::Child> children;
        for (int i = 0; i < kWorkers; i++)
            children.push_back(kstest::StartChild("wal_worker", {std::to_string(round * kWorkers + i),
                                                                 "until:" + std::to_string(until), Report(i), "0"}));
        for (int i = 0; i < kWorkers; i++)
            ASSERT_EQ(0, kstest::WaitChild(children[i])) << "round " << round << ", worker " << i;
        long long size = WalSize();
        EXPECT_LE(size, 0) << "round " << round << ": a -wal file of " << size << " bytes was left";
    }
}

} // namespace
