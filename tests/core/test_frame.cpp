// test_frame.cpp - the frame of an exported call (barrier, cleanup of keys and
// blocks, rollback of a created key) and the host refresh, against the real
// store and a real host window.
#include "support/support.h"

#include "store/store.h"

#include <string>

namespace {

using kstest::KeyExists;
using kstest::SettingsPath;

class FrameTest : public kstest::StoreTest {};

volatile int *volatile gBadPointer;

// Record releasers have the exports' calling convention, which a lambda lacks
// on the 32-bit DLL.
DWORD WINAPI FreeNothing(void *)
{
    return 0;
}

int gFreed;
DWORD WINAPI FreeMenuRecord(void *record)
{
    gFreed++;
    ReleaseField(REG_SZ, &static_cast<KoSchedMenuParams *>(record)->ItemCmd);
    return 0;
}

void Fault()
{
    gBadPointer = static_cast<volatile int *>(kstest::UnreadablePointer());
    *gBadPointer = 1;
}

TEST_F(FrameTest, TheBodysStatusIsReturned)
{
    struct Case {
        DWORD status;
    } cases[] = {{ERROR_SUCCESS}, {ERROR_FILE_NOT_FOUND}, {ERROR_INVALID_PARAMETER}, {12345}};
    for (const Case &c : cases) {
        DWORD status = FrameRun([](Frame *, void *args) -> DWORD { return *static_cast<DWORD *>(args); },
                                const_cast<DWORD *>(&c.status));
        EXPECT_EQ(c.status, status);
    }
}

TEST_F(FrameTest, AFaultBecomesItsCodeAndEverythingHeldIsReleased)
{
    kstest::CreateKey(SettingsPath("A\\Events\\E"));
    DWORD status = FrameRun(
        [](Frame *f, void *) -> DWORD {
            HKEY app, event, root;
            EXPECT_EQ(ERROR_SUCCESS, OpenAppKey(f, "A", &app));
            EXPECT_EQ(ERROR_SUCCESS, OpenEventKey(f, "A", "E", &event));
            EXPECT_EQ(ERROR_SUCCESS, FrameOpenKey(f, HKEY_LOCAL_MACHINE, SettingsRoot, &root));
            EXPECT_NE(nullptr, FrameAlloc(f, 100));
            EXPECT_NE(nullptr, FrameAllocRecords(f, 64, 2, FreeNothing));
            Fault();
            return ERROR_SUCCESS;
        },
        nullptr);
    EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, status);
    // StoreTest's TearDown checks that no key stayed open; the sanitizer run that
    // no block leaked.
    EXPECT_EQ(0, SeamOpenKeyCount());
}

struct RollbackLog {
    int calls = 0;
    std::string first, second;
} gRollback;

void RecordRollback(LPCSTR first, LPCSTR second)
{
    gRollback.calls++;
    gRollback.first = first ? first : "";
    gRollback.second = second ? second : "";
}

TEST_F(FrameTest, TheRollbackRunsOnlyWhenTheCallFails)
{
    struct Case {
        DWORD status;
        bool fault;
        int rollbacks;
    } cases[] = {
        {ERROR_SUCCESS, false, 0},
        {ERROR_FILE_NOT_FOUND, false, 1},
        {ERROR_SUCCESS, true, 1},
    };
    for (const Case &c : cases) {
        gRollback = RollbackLog{};
        DWORD status = FrameRun(
            [](Frame *f, void *args) -> DWORD {
                const Case *c = static_cast<const Case *>(args);
                FrameSetRollback(f, RecordRollback, "App", "Event");
                if (c->fault)
                    Fault();
                return c->status;
            },
            const_cast<Case *>(&c));
        EXPECT_EQ(c.fault ? EXCEPTION_ACCESS_VIOLATION : c.status, status);
        EXPECT_EQ(c.rollbacks, gRollback.calls);
        if (c.rollbacks) {
            EXPECT_EQ("App", gRollback.first);
            EXPECT_EQ("Event", gRollback.second);
        }
    }
    // A cleared mark is never rolled back.
    gRollback = RollbackLog{};
    FrameRun(
        [](Frame *f, void *) -> DWORD {
            FrameSetRollback(f, RecordRollback, "App", nullptr);
            FrameClearRollback(f);
            return ERROR_FILE_NOT_FOUND;
        },
        nullptr);
    EXPECT_EQ(0, gRollback.calls);
}

TEST_F(FrameTest, EnumerationRecordsAreFreedWithTheirStrings)
{
    // Each record is stamped and released on its own; the cleanup releases every
    // one the body left, a callback's scribble over cbSize included.
    gFreed = 0;
    DWORD status = FrameRun(
        [](Frame *f, void *) -> DWORD {
            KoSchedMenuParams *records =
                static_cast<KoSchedMenuParams *>(FrameAllocRecords(f, sizeof(KoSchedMenuParams), 3, FreeMenuRecord));
            for (int i = 0; i < 3; i++) {
                EXPECT_EQ(sizeof(KoSchedMenuParams), records[i].cbSize) << i;
                EXPECT_EQ(nullptr, records[i].ItemCmd) << i;
                records[i].ItemCmd = static_cast<LPSTR>(LocalAlloc(LMEM_ZEROINIT, 10));
            }
            FrameReleaseRecord(f, 1);
            EXPECT_EQ(1, gFreed);
            EXPECT_EQ(nullptr, records[1].ItemCmd);
            records[1].ItemCmd = static_cast<LPSTR>(LocalAlloc(LMEM_ZEROINIT, 10));
            records[2].cbSize = 0;
            return 5;
        },
        nullptr);
    EXPECT_EQ(5u, status);
    EXPECT_EQ(4, gFreed);
}

TEST_F(FrameTest, AFailedVersionStampIsIgnored)
{
    SeamFailRegistry("RegSetValueExA", ERROR_ACCESS_DENIED, 1, 0);
    BOOL created = FALSE;
    DWORD status = FrameRun(
        [](Frame *f, void *args) -> DWORD {
            HKEY key;
            return CreateAppKey(f, "A", &key, static_cast<BOOL *>(args));
        },
        &created);
    EXPECT_EQ(ERROR_SUCCESS, status);
    EXPECT_TRUE(created);
    EXPECT_TRUE(KeyExists(SettingsPath("A")));
    EXPECT_FALSE(kstest::ReadValue(SettingsPath("A"), "Version", nullptr, nullptr));
}

TEST_F(FrameTest, AFailedCallDeletesTheApplicationKeyItCreated)
{
    // The rollback that CreateAppKey's caller sets up (here: delete the path)
    // runs after the keys are closed.
    DWORD status = FrameRun(
        [](Frame *f, void *) -> DWORD {
            HKEY key;
            BOOL created;
            LONG s = CreateAppKey(f, "A", &key, &created);
            if (s != ERROR_SUCCESS)
                return s;
            FrameSetRollback(
                f,
                [](LPCSTR app, LPCSTR) {
                    EXPECT_EQ(0, SeamOpenKeyCount()) << "keys are closed before the rollback";
                    char path[MAX_PATH];
                    FormAppPath(path, app);
                    RegDeleteKeyA(HKEY_LOCAL_MACHINE, path);
                },
                "A", nullptr);
            Fault();
            return ERROR_SUCCESS;
        },
        nullptr);
    EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, status);
    EXPECT_FALSE(KeyExists(SettingsPath("A")));
}

TEST_F(FrameTest, NamesAreCheckedForNullEmptyAndUnreadable)
{
    EXPECT_TRUE(FrameNameOk("a"));
    EXPECT_FALSE(FrameNameOk(""));
    EXPECT_FALSE(FrameNameOk(nullptr));
    EXPECT_FALSE(FrameNameOk(static_cast<LPCSTR>(kstest::UnreadablePointer())));
    // Backslashes are path separators: a name needs something besides them.
    EXPECT_FALSE(FrameNameOk("\\"));
    EXPECT_FALSE(FrameNameOk("\\\\\\"));
    EXPECT_TRUE(FrameNameOk("\\A"));
    EXPECT_TRUE(FrameNameOk("A\\B"));
    EXPECT_TRUE(FrameNameOk(".."));
}

// Names of backslashes alone would stand for the keys above them: a delete of
// one must not take every application, event or menu item with it.
TEST_F(FrameTest, NamesOfBackslashesAloneAreRefused)
{
    KoSchedAppParams app = {sizeof app, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0};
    ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateApp("A", &app));
    KoSchedEvent event;
    memset(&event, 0, sizeof event);
    event.cbSize = sizeof event;
    ASSERT_EQ(ERROR_SUCCESS, KoSchedScheduleEvent("A", "E", &event));
    KoSchedMenuParams menu = {sizeof menu, nullptr, nullptr};
    ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateMenu("A", "M", &menu));

    EXPECT_EQ(ERROR_INVALID_PARAMETER, KoSchedDeleteApp("\\"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, KoSchedDeleteEvent("A", "\\\\"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, KoSchedDeleteMenu("A", "\\"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, KoSchedCreateApp("\\", &app));
    EXPECT_TRUE(KeyExists(SettingsPath("A\\Events\\E")));
    EXPECT_TRUE(KeyExists(SettingsPath("A\\Menus\\A\\M")));
    EXPECT_EQ(ERROR_SUCCESS, KoSchedDeleteApp("A"));
}

TEST_F(FrameTest, RefreshWithoutAHostSendsNothingAndGivesZero)
{
    EXPECT_EQ(0, KoSchedRefreshTessary());
}

TEST_F(FrameTest, RefreshReturnsTheHostsReply)
{
    kstest::Host host(42);
    EXPECT_EQ(42, KoSchedRefreshTessary());
    EXPECT_EQ(42, KoSchedRefreshTessary());
    EXPECT_EQ(2, host.refreshes());
    EXPECT_EQ(2, host.messages());
}

// A second process writes through the store and refreshes this process's host.
KSTEST_CHILD(WriteAndRefresh)
{
    HKEY key = nullptr;
    if (RegCreateKeyA(HKEY_LOCAL_MACHINE, (std::string(KOSCHED_SETTINGS_ROOT) + args.at(0)).c_str(), &key) !=
        ERROR_SUCCESS)
        return 2;
    LONG status = WriteRegValue(key, "AppName", REG_SZ, args.at(1).c_str());
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return 3;
    return KoSchedRefreshTessary() == 1 ? 0 : 4;
}

TEST_F(FrameTest, ASecondProcessSeesTheStoreAndReachesTheHost)
{
    static std::string seen;
    seen.clear();
    kstest::Host host;
    // When the refresh arrives the child's write is already visible.
    host.onRefresh = [](int) {
        DWORD type;
        std::string bytes;
        if (kstest::ReadValue(SettingsPath("FromChild"), "AppName", &type, &bytes))
            seen = bytes.c_str();
    };
    ASSERT_EQ(0, kstest::RunChild("WriteAndRefresh", {"FromChild", "written by a child"}));
    EXPECT_EQ(1, host.refreshes());
    EXPECT_EQ("written by a child", seen);
}

} // namespace
