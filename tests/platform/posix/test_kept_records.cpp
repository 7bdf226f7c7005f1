// test_kept_records.cpp - the records a thread keeps between its reads
// (KoSchedGetEvent answered without a transaction while the store is
// unchanged) stay exact: a write by any party, this thread, another thread, a
// second process, a group rolled back, is seen by the next read, and a writer
// killed in the middle of a transaction or of a commit leaves nothing stale.
#include "support/support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kApp[] = "A";
const char kEvent[] = "E";

// An event of one generation: the generation in its display name and its
// default schedule's value, the other strings absent but one.
DWORD SetGeneration(long gen)
{
    std::string name = "gen " + std::to_string(gen);
    std::string command = "/bin/true " + std::to_string(gen);
    KoSchedEvent e{};
    e.cbSize = sizeof e;
    e.DisplayName = name.data();
    e.ExecuteCmd = command.data();
    e.EventType = 1;
    e.DefaultSchedule.ScheduleType = 1;
    e.DefaultSchedule.ScheduleUnits = 2;
    e.DefaultSchedule.ScheduleValue = LONG(gen);
    return KoSchedScheduleEvent(kApp, kEvent, &e);
}

// The generation the event holds as this thread reads it: -2 when it is
// absent, -1 when the record is not one whole generation.
long ReadGeneration()
{
    KoSchedEvent e{};
    e.cbSize = sizeof e;
    DWORD status = KoSchedGetEvent(kApp, kEvent, &e);
    if (status == ERROR_FILE_NOT_FOUND)
        return -2;
    long gen = -1;
    if (status == ERROR_SUCCESS && e.DisplayName != nullptr && e.ExecuteCmd != nullptr && e.Description == nullptr) {
        long shown = atol(e.DisplayName + 4);
        if (std::string(e.DisplayName) == "gen " + std::to_string(shown) &&
            std::string(e.ExecuteCmd) == "/bin/true " + std::to_string(shown) &&
            e.DefaultSchedule.ScheduleValue == LONG(shown))
            gen = shown;
    }
    KoSchedFreeEvent(&e);
    return gen;
}

// The same read on a new thread, which opens a connection of its own.
long ReadGenerationFresh()
{
    long gen = 0;
    std::thread reader([&gen] { gen = ReadGeneration(); });
    reader.join();
    return gen;
}

KSTEST_CHILD(kept_set)
{
    return SetGeneration(atol(args.at(0).c_str())) == ERROR_SUCCESS ? 0 : 1;
}

KSTEST_CHILD(kept_delete)
{
    (void)args;
    return KoSchedDeleteEvent(kApp, kEvent) == ERROR_SUCCESS ? 0 : 1;
}

// Writes the display name alone, with the registry functions, outside any
// KoSched call: one standalone operation.
KSTEST_CHILD(kept_raw_write)
{
    std::string path = kstest::SettingsPath(std::string(kApp) + "\\Events\\" + kEvent);
    HKEY key = NULL;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS)
        return 1;
    const std::string &text = args.at(0);
    LONG status = RegSetValueExA(key, "DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                                 DWORD(text.size() + 1));
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? 0 : 1;
}

// Sets a generation inside a group, says so with the file args[1], and waits
// to be killed with its transaction open.
KSTEST_CHILD(kept_open_group)
{
    if (KsRegistryBegin() != ERROR_SUCCESS || SetGeneration(atol(args.at(0).c_str())) != ERROR_SUCCESS)
        return 1;
    FILE *ready = fopen(args.at(1).c_str(), "w");
    if (ready == nullptr)
        return 2;
    fclose(ready);
    sleep(60);
    return 3;
}

// Sets one generation after another from args[0] on, until it is killed.
KSTEST_CHILD(kept_writer)
{
    for (long gen = atol(args.at(0).c_str());; gen++)
        if (SetGeneration(gen) != ERROR_SUCCESS)
            return 1;
}

class KeptRecords : public kstest::StoreTest {
protected:
    void SetUp() override
    {
        kstest::StoreTest::SetUp();
        kstest::CreateKey(kstest::SettingsPath(kApp));
        ASSERT_EQ(ERROR_SUCCESS, SetGeneration(1));
    }
};

TEST_F(KeptRecords, AReadAgainGivesTheSameRecordWithStringsOfItsOwn)
{
    KoSchedEvent first{}, again{};
    first.cbSize = again.cbSize = sizeof first;
    ASSERT_EQ(ERROR_SUCCESS, KoSchedGetEvent(kApp, kEvent, &first));
    ASSERT_EQ(ERROR_SUCCESS, KoSchedGetEvent(kApp, "e", &again)) << "names compare as key names do";
    ASSERT_NE(nullptr, again.DisplayName);
    EXPECT_NE(first.DisplayName, again.DisplayName) << "each read hands out blocks of its own";
    EXPECT_STREQ(first.DisplayName, again.DisplayName);
    EXPECT_STREQ(first.ExecuteCmd, again.ExecuteCmd);
    EXPECT_EQ(nullptr, again.Description);
    EXPECT_EQ(nullptr, again.ProgressCmd);
    KoSchedEvent a = first, b = again;
    a.DisplayName = b.DisplayName = a.ExecuteCmd = b.ExecuteCmd = nullptr;
    a.NextFireTime = b.NextFireTime = SYSTEMTIME{};
    EXPECT_EQ(0, memcmp(&a, &b, sizeof a)) << "numbers, times and schedules as read";
    KoSchedFreeEvent(&first);
    KoSchedFreeEvent(&again);
}

TEST_F(KeptRecords, AWriteOfAnyPartyIsSeenByTheNextRead)
{
    struct Case {
        const char *writer;
        long expected; // the generation read after the write
        void (*write)();
    } cases[] = {
        {"this thread", 2, [] { ASSERT_EQ(ERROR_SUCCESS, SetGeneration(2)); }},
        {"another thread", 3,
         [] {
             std::thread writer([] { EXPECT_EQ(ERROR_SUCCESS, SetGeneration(3)); });
             writer.join();
         }},
        {"a second process", 4, [] { ASSERT_EQ(0, kstest::RunChild("kept_set", {"4"})); }},
        {"a second process, one value outside a call", -1,
         [] { ASSERT_EQ(0, kstest::RunChild("kept_raw_write", {"changed"})); }},
        {"a second process, set again", 5, [] { ASSERT_EQ(0, kstest::RunChild("kept_set", {"5"})); }},
        {"a second process, deleted", -2, [] { ASSERT_EQ(0, kstest::RunChild("kept_delete")); }},
        {"a second process, made again", 6, [] { ASSERT_EQ(0, kstest::RunChild("kept_set", {"6"})); }},
        {"a group that set and rolled back", 6,
         [] {
             ASSERT_EQ(ERROR_SUCCESS, KsRegistryBegin());
             EXPECT_EQ(6, ReadGeneration());
             EXPECT_EQ(ERROR_SUCCESS, SetGeneration(7));
             EXPECT_EQ(7, ReadGeneration()) << "the group reads its own write";
             ASSERT_EQ(ERROR_SUCCESS, KsRegistryEnd(FALSE));
         }},
        {"a group that set and committed", 8,
         [] {
             ASSERT_EQ(ERROR_SUCCESS, KsRegistryBegin());
             EXPECT_EQ(ERROR_SUCCESS, SetGeneration(8));
             ASSERT_EQ(ERROR_SUCCESS, KsRegistryEnd(TRUE));
         }},
    };
    long before = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.writer);
        // Read twice, so that the second read is answered from what is kept.
        EXPECT_EQ(before, ReadGeneration());
        EXPECT_EQ(before, ReadGeneration());
        c.write();
        EXPECT_EQ(c.expected, ReadGeneration());
        EXPECT_EQ(c.expected, ReadGenerationFresh());
        before = c.expected;
    }
}

TEST_F(KeptRecords, AWriterKilledWithItsTransactionOpenLeavesNothingStale)
{
    EXPECT_EQ(1, ReadGeneration());
    std::string ready = dir_ + "/ready";
    kstest::Child child = kstest::StartChild("kept_open_group", {"2", ready});
    ASSERT_GT(child.id, 0);
    struct stat info;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (stat(ready.c_str(), &info) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(0, stat(ready.c_str(), &info)) << "the writer never opened its group";
    EXPECT_EQ(1, ReadGeneration()) << "an open transaction's write is not seen";
    EXPECT_EQ(1, ReadGeneration());
    kstest::KillChild(child);
    kstest::WaitChild(child);
    EXPECT_EQ(1, ReadGeneration());
    EXPECT_EQ(1, ReadGenerationFresh());
    ASSERT_EQ(ERROR_SUCCESS, SetGeneration(3));
    EXPECT_EQ(3, ReadGeneration());
}

TEST_F(KeptRecords, AWriterKilledAtAnyMomentLeavesNothingStale)
{
    std::mt19937 rng(4242);
    long from = 100;
    for (int round = 0; round < 40; round++, from += 1000000) {
        SCOPED_TRACE("round " + std::to_string(round));
        kstest::Child child = kstest::StartChild("kept_writer", {std::to_string(from)});
        ASSERT_GT(child.id, 0);
        // Reads while the writer writes, each seeing one whole generation.
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(2000 + rng() % 8000);
        while (std::chrono::steady_clock::now() < until) {
            long gen = ReadGeneration();
            ASSERT_NE(-1, gen);
        }
        kstest::KillChild(child);
        kstest::WaitChild(child);
        long kept = ReadGeneration();
        EXPECT_EQ(ReadGenerationFresh(), kept);
        EXPECT_EQ(kept, ReadGeneration());
    }
}

} // namespace
