// test_thread_close.cpp - a thread's connection closing with its thread, on a
// real SQLite store: while another connection of the process is open the log
// is left as it is (no copy into the store, no cut of the -wal file under the
// process's writers); the process's last connection still empties it.
#include "support/support.h"

#include <sys/stat.h>

#include <string>
#include <thread>

#include "kosched_registry.h"

namespace {

// The size of the store's -wal file; -1 when there is none.
long long WalSize()
{
    struct stat info;
    std::string wal = std::string(getenv("KOSCHED_REGISTRY")) + "-wal";
    if (stat(wal.c_str(), &info) != 0)
        return -1;
    return static_cast<long long>(info.st_size);
}

// Writes count values below the key "Writes" on the calling thread.
void Write(int count)
{
    HKEY key = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, "Writes", &key));
    for (int i = 0; i < count; i++) {
        DWORD value = static_cast<DWORD>(i);
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, ("V" + std::to_string(i % 16)).c_str(), 0, REG_DWORD,
                                                reinterpret_cast<BYTE *>(&value), sizeof value));
    }
    RegCloseKey(key);
}

class ThreadCloseTest : public kstest::StoreTest {};

TEST_F(ThreadCloseTest, AThreadThatEndsLeavesTheLogToTheOthersOfItsProcess)
{
    Write(200); // this thread's connection stays open
    long long before = WalSize();
    ASSERT_GT(before, 0);
    std::thread([] { Write(50); }).join();
    long long after = WalSize();
    // The log only grew by the thread's commits: not copied and cut to nothing.
    EXPECT_GE(after, before);
    // What the thread wrote is there for the others.
    HKEY key = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "Writes", &key));
    DWORD value = 0, size = sizeof value;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "V1", NULL, NULL, reinterpret_cast<BYTE *>(&value), &size));
    EXPECT_EQ(49u, value);
    RegCloseKey(key);
}

TEST_F(ThreadCloseTest, TheLastConnectionOfTheProcessStillEmptiesTheLog)
{
    // This thread never opens the store: the writing thread's connection is
    // the process's only one, and its close folds and empties the log.
    std::thread([] { Write(200); }).join();
    EXPECT_LE(WalSize(), 0);
    std::thread([] {
        HKEY key = NULL;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "Writes", &key));
        DWORD value = 0, size = sizeof value;
        EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "V7", NULL, NULL, reinterpret_cast<BYTE *>(&value), &size));
        EXPECT_EQ(199u, value);
        RegCloseKey(key);
    }).join();
}

} // namespace
