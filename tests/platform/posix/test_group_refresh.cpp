// test_group_refresh.cpp - refreshes asked for inside a KsRegistryBegin group
// wait for the group's end: a host in another process that writes to the store
// when it is refreshed is never held up by the group's write lock, and hears of
// the whole group once, after it has committed.
#include "support/support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kosched_registry.h"
#include "kosched_window.h"

namespace {

using kstest::SettingsPath;

bool FileExists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct HostLog {
    std::string path;
    int count = 0;
};

// On each refresh the host writes to the store, as a host that records what it
// loaded would, and logs the write's status and how long it took before it
// answers.
LRESULT WriteWhenRefreshed(void *context, UINT message, WPARAM, LPARAM)
{
    HostLog *log = static_cast<HostLog *>(context);
    if (message != KOSCHED_REFRESH_MESSAGE)
        return 0;
    log->count++;
    auto start = std::chrono::steady_clock::now();
    HKEY key = NULL;
    LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, SettingsPath("HostSeen").c_str(), &key);
    if (status == ERROR_SUCCESS) {
        DWORD count = (DWORD)log->count;
        status = RegSetValueExA(key, "Refreshes", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&count), 4);
        RegCloseKey(key);
    }
    long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::ofstream(log->path, std::ios::app) << status << " " << ms << "\n";
    return 1;
}

// A host window in a process of its own: args[0] is created once it listens,
// args[1] is its log, and it stops once the file args[2] exists.
KSTEST_CHILD(WritingHost)
{
    KsHostWindow *window = KsHostWindowCreate(KOSCHED_HOST_CLASS);
    if (window == nullptr)
        return 2;
    HostLog log{args.at(1)};
    std::ofstream(args.at(0)) << "listening";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!FileExists(args.at(2)) && std::chrono::steady_clock::now() < deadline)
        KsHostWindowDispatch(window, WriteWhenRefreshed, &log, 50);
    KsHostWindowDestroy(window);
    return 0;
}

// The host's log: one line per refresh, the status of its write and its time.
std::vector<std::pair<long, long>> ReadLog(const std::string &path)
{
    std::vector<std::pair<long, long>> lines;
    std::ifstream in(path);
    long status, ms;
    while (in >> status >> ms)
        lines.emplace_back(status, ms);
    return lines;
}

class GroupRefreshTest : public kstest::StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        memset(&app_, 0, sizeof app_);
        app_.cbSize = sizeof app_;
        app_.AppName = const_cast<LPSTR>("Grouped");
        memset(&event_, 0, sizeof event_);
        event_.cbSize = sizeof event_;
        event_.DisplayName = const_cast<LPSTR>("Grouped");
        memset(&menu_, 0, sizeof menu_);
        menu_.cbSize = sizeof menu_;
        menu_.ItemCmd = const_cast<LPSTR>("grouped.sh");
        ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateApp("A", &app_)); // no host yet
        ASSERT_EQ(ERROR_SUCCESS, KoSchedScheduleEvent("A", "Gone", &event_));

        log_ = dir_ + "/host.log";
        stop_ = dir_ + "/stop";
        const std::string listening = dir_ + "/listening";
        host_ = kstest::StartChild("WritingHost", {listening, log_, stop_});
        for (int i = 0; i < 3000 && !FileExists(listening); i++)
            usleep(10000);
        ASSERT_TRUE(FileExists(listening)) << "the host never listened";
    }
    void TearDown() override
    {
        std::ofstream(stop_) << "stop";
        EXPECT_EQ(0, kstest::WaitChild(host_));
        StoreTest::TearDown();
    }
    KoSchedAppParams app_;
    KoSchedEvent event_;
    KoSchedMenuParams menu_;
    std::string log_, stop_;
    kstest::Child host_;
};

TEST_F(GroupRefreshTest, AGroupsRefreshesBecomeOneAfterItCommitsAndAWritingHostIsNotHeldUp)
{
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryBegin());
    EXPECT_EQ(ERROR_SUCCESS, KoSchedScheduleEvent("A", "E", &event_));
    EXPECT_EQ(ERROR_SUCCESS, KoSchedSetEvent("A", "E", &event_));
    EXPECT_EQ(ERROR_SUCCESS, KoSchedDeleteEvent("A", "Gone"));
    EXPECT_EQ(ERROR_SUCCESS, KoSchedCreateMenu("A", "M", &menu_));
    EXPECT_EQ(ERROR_SUCCESS, KoSchedCreateApp("B", &app_));
    EXPECT_EQ(0, KoSchedRefreshTessary()) << "a refresh inside the group is sent at its end";
    EXPECT_TRUE(ReadLog(log_).empty()) << "the host was refreshed while the group held the lock";
    EXPECT_EQ(ERROR_SUCCESS, KsRegistryEnd(TRUE));

    // The refresh is synchronous: the host has answered when the group's end
    // returns, and its write went through at once.
    std::vector<std::pair<long, long>> log = ReadLog(log_);
    ASSERT_EQ(1u, log.size()) << "one refresh for the whole group";
    EXPECT_EQ(ERROR_SUCCESS, log[0].first) << "the host's write failed";
    EXPECT_LT(log[0].second, 5000) << "the host's write waited for a lock";
    std::string bytes;
    EXPECT_TRUE(kstest::ReadValue(SettingsPath("HostSeen"), "Refreshes", nullptr, &bytes));
    // And the host saw the group's writes.
    EXPECT_TRUE(kstest::KeyExists(SettingsPath("A\\Events\\E")));
    EXPECT_FALSE(kstest::KeyExists(SettingsPath("A\\Events\\Gone")));
    EXPECT_TRUE(kstest::KeyExists(SettingsPath("B")));
}

TEST_F(GroupRefreshTest, AGroupRolledBackOrWithNothingToRefreshSendsNone)
{
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryBegin());
    EXPECT_EQ(ERROR_SUCCESS, KoSchedSetEvent("A", "Gone", &event_));
    EXPECT_EQ(ERROR_SUCCESS, KsRegistryEnd(FALSE));
    EXPECT_TRUE(ReadLog(log_).empty()) << "a rolled-back group refreshed the host";

    // Calls that never refresh ask for nothing at the group's end either (and the
    // rolled-back group's request did not carry over).
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryBegin());
    EXPECT_EQ(ERROR_SUCCESS, KoSchedSetAppParams("A", &app_));
    EXPECT_EQ(ERROR_SUCCESS, KsRegistryEnd(TRUE));
    EXPECT_TRUE(ReadLog(log_).empty());

    // A committed set does refresh.
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryBegin());
    EXPECT_EQ(ERROR_SUCCESS, KoSchedSetEvent("A", "Gone", &event_));
    EXPECT_EQ(ERROR_SUCCESS, KsRegistryEnd(TRUE));
    EXPECT_EQ(1u, ReadLog(log_).size());

    // Outside a group each call refreshes by itself, as before.
    EXPECT_EQ(ERROR_SUCCESS, KoSchedSetEvent("A", "Gone", &event_));
    std::vector<std::pair<long, long>> log = ReadLog(log_);
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ(ERROR_SUCCESS, log[1].first);
}

} // namespace
