// test_commit.cpp - a write whose commit fails: every writing function returns
// the commit's status, the store keeps what it held before, and the host hears
// nothing (it would reload the old state). The commit is made to fail through the
// store's "Commit" seam, and once for real, on a full disk.
#include "support/support.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kosched_registry.h"
#include "support/small_disk.h"

namespace {

using kstest::SettingsPath;

// The whole settings tree as text: every key, and every value with its type and
// bytes, in the registry's order.
std::string Dump(const std::string &path)
{
    std::string out = "[" + path + "]\n";
    for (const std::string &name : kstest::ValueNames(path)) {
        DWORD type = 0;
        std::string bytes;
        kstest::ReadValue(path, name, &type, &bytes);
        out += name + " " + std::to_string(type) + " " + bytes + "\n";
    }
    for (const std::string &sub : kstest::SubkeyNames(path))
        out += Dump(path + "\\" + sub);
    return out;
}

std::string DumpSettings()
{
    return Dump(SettingsPath("").substr(0, SettingsPath("").size() - 1));
}

KoSchedAppParams App(const char *name)
{
    KoSchedAppParams app;
    memset(&app, 0, sizeof app);
    app.cbSize = sizeof app;
    app.AppName = const_cast<LPSTR>(name);
    return app;
}

KoSchedEvent Event(const char *name)
{
    KoSchedEvent event;
    memset(&event, 0, sizeof event);
    event.cbSize = sizeof event;
    event.DisplayName = const_cast<LPSTR>(name);
    return event;
}

KoSchedMenuParams Menu(const char *command)
{
    KoSchedMenuParams menu;
    memset(&menu, 0, sizeof menu);
    menu.cbSize = sizeof menu;
    menu.ItemCmd = const_cast<LPSTR>(command);
    return menu;
}

// The status the seam gives the failing commit (ERROR_DISK_FULL).
const LONG kCommitFailure = 112;

class CommitTest : public kstest::StoreTest {
protected:
    // Application A with event E and menu item M, all committed.
    void SetUp() override
    {
        StoreTest::SetUp();
        KoSchedAppParams app = App("Before");
        ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateApp("A", &app));
        KoSchedEvent event = Event("Before");
        ASSERT_EQ(ERROR_SUCCESS, KoSchedScheduleEvent("A", "E", &event));
        KoSchedMenuParams menu = Menu("before.sh");
        ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateMenu("A", "M", &menu));
    }
};

struct WriteCase {
    const char *what;
    DWORD (*call)();
};

const WriteCase kWrites[] = {
    {"SetEvent",
     [] {
         KoSchedEvent event = Event("After");
         return KoSchedSetEvent("A", "E", &event);
     }},
    {"ScheduleEvent of an existing event",
     [] {
         KoSchedEvent event = Event("After");
         return KoSchedScheduleEvent("A", "E", &event);
     }},
    {"ScheduleEvent of a new event",
     [] {
         KoSchedEvent event = Event("After");
         return KoSchedScheduleEvent("A", "New", &event);
     }},
    {"DeleteEvent", [] { return KoSchedDeleteEvent("A", "E"); }},
    {"CreateApp of an existing application",
     [] {
         KoSchedAppParams app = App("After");
         return KoSchedCreateApp("A", &app);
     }},
    {"CreateApp of a new application",
     [] {
         KoSchedAppParams app = App("After");
         return KoSchedCreateApp("New", &app);
     }},
    {"DeleteApp", [] { return KoSchedDeleteApp("A"); }},
    {"SetAppParams",
     [] {
         KoSchedAppParams app = App("After");
         return KoSchedSetAppParams("A", &app);
     }},
    {"CreateMenu of an existing item",
     [] {
         KoSchedMenuParams menu = Menu("after.sh");
         return KoSchedCreateMenu("A", "M", &menu);
     }},
    {"CreateMenu of a new item",
     [] {
         KoSchedMenuParams menu = Menu("after.sh");
         return KoSchedCreateMenu("A", "New", &menu);
     }},
    {"DeleteMenu", [] { return KoSchedDeleteMenu("A", "M"); }},
    {"SetMenuParams",
     [] {
         KoSchedMenuParams menu = Menu("after.sh");
         return KoSchedSetMenuParams("A", "M", &menu);
     }},
};

TEST_F(CommitTest, EveryWriteWhoseCommitFailsReturnsItsStatusWritesNothingAndSendsNoRefresh)
{
    const std::string before = DumpSettings();
    kstest::Host host;
    // "once": only the commit of the call fails; "always": every commit from
    // then on (a rollback's too).
    for (bool always : {false, true}) {
        for (const WriteCase &write : kWrites) {
            const std::string what = std::string(write.what) + (always ? " (every commit fails)" : "");
            SeamFailRegistry("Commit", kCommitFailure, 1, always ? 1 : 0);
            DWORD status = write.call();
            SeamFailRegistry(NULL, 0, 0, 0);
            EXPECT_EQ(static_cast<DWORD>(kCommitFailure), status) << what;
            EXPECT_EQ(before, DumpSettings()) << what << ": the store changed";
            EXPECT_EQ(0, host.refreshes()) << what << ": the host was refreshed";
        }
    }
    // The same calls, committed, do refresh (the host is reachable).
    KoSchedEvent event = Event("After");
    EXPECT_EQ(ERROR_SUCCESS, KoSchedSetEvent("A", "E", &event));
    EXPECT_EQ(1, host.refreshes());
}

TEST_F(CommitTest, AGroupWhoseCommitFailsReturnsItsStatusWritesNothingAndSendsNoRefresh)
{
    const std::string before = DumpSettings();
    kstest::Host host;
    for (const WriteCase &write : kWrites) {
        ASSERT_EQ(ERROR_SUCCESS, KsRegistryBegin()) << write.what;
        // Inside the group the call's writes wait for the group's commit.
        EXPECT_EQ(ERROR_SUCCESS, write.call()) << write.what;
        SeamFailRegistry("Commit", kCommitFailure, 1, 0);
        EXPECT_EQ(kCommitFailure, KsRegistryEnd(TRUE)) << write.what;
        SeamFailRegistry(NULL, 0, 0, 0);
        EXPECT_EQ(before, DumpSettings()) << write.what << ": the store changed";
        EXPECT_EQ(0, host.refreshes()) << write.what << ": the host was refreshed";
    }
}

// A callback that writes through the registry functions: its writes belong to
// the enumeration's call and are committed before the next callback. Here that
// commit fails. Each callback logs the status of its write.
struct CallbackLog {
    std::vector<LONG> writes;
};

DWORD WINAPI WriteThenFailTheNextCommit(LPCSTR appName, KoSchedAppParams *, KOSCHED_CONTEXT context)
{
    CallbackLog *log = reinterpret_cast<CallbackLog *>(context);
    HKEY key = NULL;
    LONG status = RegOpenKeyA(HKEY_LOCAL_MACHINE, SettingsPath(appName).c_str(), &key);
    if (status == ERROR_SUCCESS) {
        const char text[] = "From a callback";
        status = RegSetValueExA(key, "ToolTip", 0, REG_SZ, reinterpret_cast<const BYTE *>(text), sizeof text);
        RegCloseKey(key);
    }
    if (log->writes.empty())
        SeamFailRegistry("Commit", kCommitFailure, 1, 0);
    log->writes.push_back(status);
    return ERROR_SUCCESS;
}

TEST_F(CommitTest, AnEnumerationWhoseCommitBeforeACallbackFailsReturnsItsStatusAndWritesNoMore)
{
    KoSchedAppParams app = App("Second");
    ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateApp("B", &app));
    ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateApp("C", &app));
    const std::string before = DumpSettings();
    CallbackLog log;
    EXPECT_EQ(static_cast<DWORD>(kCommitFailure),
              KoSchedEnumApps(WriteThenFailTheNextCommit, reinterpret_cast<KOSCHED_CONTEXT>(&log)));
    SeamFailRegistry(NULL, 0, 0, 0);
    // The first write was lost at the flush before the second callback; the
    // second is refused, so the call never commits half of its work.
    EXPECT_EQ((std::vector<LONG>{ERROR_SUCCESS, kCommitFailure}), log.writes);
    EXPECT_EQ(before, DumpSettings()) << "the callbacks' writes";
}

// ---- a real full disk ----

// libkosched.so as an application loads it.
struct Library {
    void *handle = nullptr;
    DWORD(WINAPI *CreateApp)(LPCSTR, const KoSchedAppParams *) = nullptr;
    DWORD(WINAPI *ScheduleEvent)(LPCSTR, LPCSTR, const KoSchedEvent *) = nullptr;
    DWORD(WINAPI *SetEvent)(LPCSTR, LPCSTR, const KoSchedEvent *) = nullptr;
    DWORD(WINAPI *GetEvent)(LPCSTR, LPCSTR, KoSchedEvent *) = nullptr;
    DWORD(WINAPI *FreeEvent)(KoSchedEvent *) = nullptr;

    Library()
    {
        handle = dlopen(KOSCHED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return;
        Find(CreateApp, "KoSchedCreateApp");
        Find(ScheduleEvent, "KoSchedScheduleEvent");
        Find(SetEvent, "KoSchedSetEvent");
        Find(GetEvent, "KoSchedGetEvent");
        Find(FreeEvent, "KoSchedFreeEvent");
    }
    template <typename F> void Find(F &function, const char *name)
    {
        function = reinterpret_cast<F>(dlsym(handle, name));
    }
    bool ok() const { return handle && CreateApp && ScheduleEvent && SetEvent && GetEvent && FreeEvent; }

    std::string DisplayName(const char *app, const char *event)
    {
        KoSchedEvent record;
        memset(&record, 0, sizeof record);
        record.cbSize = sizeof record;
        if (GetEvent(app, event, &record) != ERROR_SUCCESS)
            return "(unreadable)";
        std::string name = record.DisplayName ? record.DisplayName : "(none)";
        FreeEvent(&record);
        return name;
    }
};

using kstest::SmallDisk;

TEST_F(CommitTest, OnAFullDiskASetEventFailsWritesNothingAndSendsNoRefresh)
{
    SmallDisk disk(dir_ + "/disk");
    if (!disk.mounted)
        GTEST_SKIP() << "no tmpfs can be mounted here (" << strerror(disk.error)
                     << "): mounting needs root or CAP_SYS_ADMIN";
    Library library;
    ASSERT_TRUE(library.ok()) << dlerror();
    const std::string store = disk.path + "/registry.db";
    setenv("KOSCHED_REGISTRY", store.c_str(), 1);

    kstest::Host host;
    KoSchedAppParams app = App("On a small disk");
    ASSERT_EQ(ERROR_SUCCESS, library.CreateApp("Full", &app));
    KoSchedEvent event = Event("Before");
    ASSERT_EQ(ERROR_SUCCESS, library.ScheduleEvent("Full", "E", &event));
    const int refreshed = host.refreshes();

    disk.Fill("filler");
    // Larger than anything the store's files hold so far: the commit must grow them.
    std::string large(512 * 1024, 'A');
    event = Event(large.c_str());
    EXPECT_EQ(static_cast<DWORD>(ERROR_REGISTRY_IO_FAILED), library.SetEvent("Full", "E", &event));
    EXPECT_EQ(refreshed, host.refreshes()) << "the host was told of a write that was lost";
    EXPECT_EQ("Before", library.DisplayName("Full", "E"));

    // With room again the same write goes through and the host hears of it.
    unlink((disk.path + "/filler").c_str());
    EXPECT_EQ(ERROR_SUCCESS, library.SetEvent("Full", "E", &event));
    EXPECT_EQ(refreshed + 1, host.refreshes());
    EXPECT_EQ(large, library.DisplayName("Full", "E"));

    // The library's connection moves to another store, so that the disk can go.
    setenv("KOSCHED_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
    EXPECT_EQ("Before", library.DisplayName("A", "E"));
}

} // namespace
