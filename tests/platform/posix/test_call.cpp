// test_call.cpp - how exported calls meet the POSIX store's transactions: a call
// that only reads never waits for a writer, and a call whose writes cannot be
// committed does not report success.
#include "support/support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "kosched_registry.h"

namespace {

using kstest::SettingsPath;

class CallTest : public kstest::StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        KoSchedAppParams app;
        memset(&app, 0, sizeof app);
        app.cbSize = sizeof app;
        app.AppName = const_cast<LPSTR>("Before");
        ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateApp("A", &app));
        KoSchedEvent event;
        memset(&event, 0, sizeof event);
        event.cbSize = sizeof event;
        event.DisplayName = const_cast<LPSTR>("Before");
        ASSERT_EQ(ERROR_SUCCESS, KoSchedScheduleEvent("A", "E", &event));
    }
};

bool FileExists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Holds the store's write lock in an open transaction, with uncommitted changes,
// until the file args[1] appears; args[0] is created once the lock is held.
KSTEST_CHILD(HoldWriteLock)
{
    if (KsRegistryBegin() != ERROR_SUCCESS)
        return 2;
    HKEY key = NULL;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, SettingsPath("A").c_str(), &key) != ERROR_SUCCESS)
        return 3;
    const char changed[] = "Uncommitted";
    RegSetValueExA(key, "AppName", 0, REG_SZ, reinterpret_cast<const BYTE *>(changed), sizeof changed);
    RegCloseKey(key);
    std::ofstream(args.at(0)) << "held";
    for (int i = 0; i < 3000 && !FileExists(args.at(1)); i++)
        usleep(10000);
    return KsRegistryEnd(FALSE) == ERROR_SUCCESS ? 0 : 4;
}

TEST_F(CallTest, ReadsDoNotWaitForAWriterAndSeeTheLastCommittedState)
{
    const std::string held = dir_ + "/held", release = dir_ + "/release";
    kstest::Child child = kstest::StartChild("HoldWriteLock", {held, release});
    for (int i = 0; i < 3000 && !FileExists(held); i++)
        usleep(10000);
    ASSERT_TRUE(FileExists(held)) << "the writer never took the lock";

    // A writing call would wait for the lock here, until the store's busy
    // time-out failed it; the reads go on at once.
    KoSchedAppParams app;
    memset(&app, 0, sizeof app);
    app.cbSize = sizeof app;
    EXPECT_EQ(ERROR_SUCCESS, KoSchedGetAppParams("A", &app));
    EXPECT_STREQ("Before", app.AppName);
    EXPECT_EQ(ERROR_SUCCESS, KoSchedFreeAppParams(&app));

    KoSchedEvent event;
    memset(&event, 0, sizeof event);
    event.cbSize = sizeof event;
    EXPECT_EQ(ERROR_SUCCESS, KoSchedGetEvent("A", "E", &event));
    EXPECT_STREQ("Before", event.DisplayName);
    EXPECT_EQ(ERROR_SUCCESS, KoSchedFreeEvent(&event));

    std::ofstream(release) << "go";
    EXPECT_EQ(0, kstest::WaitChild(child));
}

TEST_F(CallTest, ACallWhoseCommitFailsReportsItAndLeavesTheStoreAsBefore)
{
    kstest::Host host;
    KoSchedAppParams app;
    memset(&app, 0, sizeof app);
    app.cbSize = sizeof app;
    app.AppName = const_cast<LPSTR>("After");
    SeamFailRegistry("Commit", ERROR_REGISTRY_IO_FAILED, 1, 0);
    EXPECT_EQ(static_cast<DWORD>(ERROR_REGISTRY_IO_FAILED), KoSchedSetAppParams("A", &app));

    KoSchedAppParams read;
    memset(&read, 0, sizeof read);
    read.cbSize = sizeof read;
    ASSERT_EQ(ERROR_SUCCESS, KoSchedGetAppParams("A", &read));
    EXPECT_STREQ("Before", read.AppName) << "the lost write is not reported as made";
    KoSchedFreeAppParams(&read);

    // A call that already failed keeps its own status.
    SeamFailRegistry("Commit", ERROR_REGISTRY_IO_FAILED, 1, 0);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), KoSchedSetAppParams("Nobody", &app));
    SeamFailRegistry(NULL, 0, 0, 0);
    EXPECT_EQ(0, host.refreshes());
}

} // namespace
