// test_apps.cpp - application registration through the public API: create (with
// the rollback of a key the call made), delete, set, get, free and enumerate,
// against the real store and a real host window that counts refreshes.
#include "support/support.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using kstest::KeyExists;
using kstest::SettingsPath;

class Apps : public kstest::StoreTest {};

const DWORD kSize = sizeof(KoSchedAppParams);

// A record with every field set; the strings are the caller's.
KoSchedAppParams Full()
{
    KoSchedAppParams p = {};
    p.cbSize = kSize;
    p.AppIcon = const_cast<LPSTR>("app.ico");
    p.AppName = const_cast<LPSTR>("Backup Agent");
    p.BasePath = const_cast<LPSTR>("D:\\Apps");
    p.MainIcon = const_cast<LPSTR>("main.ico");
    p.MenuInfo = const_cast<LPSTR>("info");
    p.MenuText = const_cast<LPSTR>("&Backup");
    p.ToolTip = const_cast<LPSTR>("Backs up");
    p.Display = 3;
    p.Grouping = 9;
    return p;
}

KoSchedAppParams Empty()
{
    KoSchedAppParams p = {};
    p.cbSize = kSize;
    return p;
}

// A REG_SZ value as stored, with its terminating zero; "<absent>" when missing.
std::string Stored(const std::string &app, const char *name)
{
    DWORD type = 0;
    std::string bytes;
    if (!kstest::ReadValue(SettingsPath(app), name, &type, &bytes))
        return "<absent>";
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type) << name;
    EXPECT_FALSE(bytes.empty()) << name;
    if (bytes.empty() || bytes.back() != '\0') {
        ADD_FAILURE() << name << " stored without its terminating zero";
        return bytes;
    }
    return bytes.substr(0, bytes.size() - 1);
}

// A REG_DWORD value as stored; -1 when missing.
long long StoredNumber(const std::string &app, const char *name)
{
    DWORD type = 0;
    std::string bytes;
    if (!kstest::ReadValue(SettingsPath(app), name, &type, &bytes))
        return -1;
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type) << name;
    EXPECT_EQ(4u, bytes.size()) << name;
    DWORD value = 0;
    memcpy(&value, bytes.data(), bytes.size() < 4 ? bytes.size() : 4);
    return value;
}

std::string Text(LPCSTR s)
{
    return s ? std::string(s) : std::string("<null>");
}

// Every byte of the record after cbSize equals `byte`.
bool BodyIs(const KoSchedAppParams &p, unsigned char byte)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&p);
    for (size_t i = sizeof p.cbSize; i < sizeof p; i++)
        if (bytes[i] != byte)
            return false;
    return true;
}

void ExpectSameRecord(const KoSchedAppParams &want, const KoSchedAppParams &got)
{
    EXPECT_EQ(Text(want.AppIcon), Text(got.AppIcon));
    EXPECT_EQ(Text(want.AppName), Text(got.AppName));
    EXPECT_EQ(Text(want.BasePath), Text(got.BasePath));
    EXPECT_EQ(Text(want.MainIcon), Text(got.MainIcon));
    EXPECT_EQ(Text(want.MenuInfo), Text(got.MenuInfo));
    EXPECT_EQ(Text(want.MenuText), Text(got.MenuText));
    EXPECT_EQ(Text(want.ToolTip), Text(got.ToolTip));
    EXPECT_EQ(want.Display, got.Display);
    EXPECT_EQ(want.Grouping, got.Grouping);
}

// --- create, get, free ----------------------------------------------------------

TEST_F(Apps, CreateStoresEveryValueInOrderAndRefreshesOnce)
{
    kstest::Host host;
    KoSchedAppParams p = Full();
    ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateApp("Backup", &p));
    EXPECT_EQ(1, host.refreshes());

    std::vector<std::string> names = kstest::ValueNames(SettingsPath("Backup"));
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"AppIcon", "AppName", "BasePath", "Display", "Grouping", "MainIcon", "MenuInfo",
                                        "MenuText", "ToolTip", "Version"}),
              names);
    EXPECT_EQ(0x00020000, StoredNumber("Backup", "Version"));
    EXPECT_EQ("Backup Agent", Stored("Backup", "AppName"));
    EXPECT_EQ("app.ico", Stored("Backup", "AppIcon"));
    EXPECT_EQ("D:\\Apps\\", Stored("Backup", "BasePath"));
    EXPECT_EQ("main.ico", Stored("Backup", "MainIcon"));
    EXPECT_EQ("info", Stored("Backup", "MenuInfo"));
    EXPECT_EQ("&Backup", Stored("Backup", "MenuText"));
    EXPECT_EQ("Backs up", Stored("Backup", "ToolTip"));
    EXPECT_EQ(3, StoredNumber("Backup", "Display"));
    EXPECT_EQ(9, StoredNumber("Backup", "Grouping"));
    // The caller's record is only read.
    EXPECT_STREQ("D:\\Apps", p.BasePath);

    KoSchedAppParams got;
    kstest::Poison(&got);
    got.cbSize = kSize;
    ASSERT_EQ(ERROR_SUCCESS, KoSchedGetAppParams("backup", &got)); // names ignore case
    KoSchedAppParams want = Full();
    want.BasePath = const_cast<LPSTR>("D:\\Apps\\");
    ExpectSameRecord(want, got);
    EXPECT_EQ(kSize, got.cbSize);

    EXPECT_EQ(ERROR_SUCCESS, KoSchedFreeAppParams(&got));
    EXPECT_EQ(kSize, got.cbSize);
    EXPECT_TRUE(BodyIs(got, 0));
    // A second free finds nothing to release; the record can be used again.
    EXPECT_EQ(ERROR_SUCCESS, KoSchedFreeAppParams(&got));
    EXPECT_TRUE(BodyIs(got, 0));
    ASSERT_EQ(ERROR_SUCCESS, KoSchedGetAppParams("Backup", &got));
    EXPECT_STREQ("app.ico", got.AppIcon);
    EXPECT_EQ(ERROR_SUCCESS, KoSchedFreeAppParams(&got));
    EXPECT_EQ(1, host.refreshes()) << "get and free never refresh";
}

// The values are written in a fixed order, "Version" first: when the nth write
// fails, the nth value of that order is the one missing (and the set still
// succeeds, since single writes report nothing).
TEST_F(Apps, ValuesAreWrittenVersionFirstInTableOrder)
{
    const char *order[] = {"Version",  "AppName",  "AppIcon", "BasePath", "MainIcon",
                           "MenuInfo", "MenuText", "ToolTip", "Display",  "Grouping"};
    kstest::CreateKey(SettingsPath("A"));
    KoSchedAppParams p = Full(), none = Empty();
    const size_t count = sizeof order / sizeof order[0];
    long end = kstest::SweepFailures([&](long nth) {
        // Only "Version" is left, and it goes too.
        EXPECT_EQ(ERROR_SUCCESS, KoSchedSetAppParams("A", &none));
        HKEY key = NULL;
        EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, SettingsPath("A").c_str(), &key));
        EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(key, "Version"));
        RegCloseKey(key);
        EXPECT_TRUE(kstest::ValueNames(SettingsPath("A")).empty());
        SeamFailRegistry("RegSetValueExA", ERROR_ACCESS_DENIED, nth, 0);
        EXPECT_EQ(ERROR_SUCCESS, KoSchedSetAppParams("A", &p)) << nth;
        bool used = !SeamFailurePending();
        SeamFailRegistry(NULL, 0, 0, 0);
        std::vector<std::string> names = kstest::ValueNames(SettingsPath("A"));
        if (!used) {
            // No write failed: every value is there.
            EXPECT_EQ(count, names.size()) << nth;
            return false;
        }
        EXPECT_EQ(count - 1, names.size()) << nth;
        if ((size_t)nth > count) {
            ADD_FAILURE() << "write " << nth << " is not in the table of values";
            return true;
        }
        EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), order[nth - 1])) << nth;
        return true;
    });
    EXPECT_EQ((long)count + 1, end) << "one write for each value of the table";
}

TEST_F(Apps, CreateOnAnExistingApplicationRewritesItAndNeverDeletesIt)
{
    // Written by another program: no "Version", a stray value, an event below.
    kstest::WriteValue(SettingsPath("A"), "Stray", REG_SZ, std::string("x", 2));
    kstest::CreateKey(SettingsPath("A\\Events\\E"));
    kstest::Host host;

    KoSchedAppParams p = Empty();
    p.AppName = const_cast<LPSTR>("Only a name");
    ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateApp("A", &p));
    EXPECT_EQ(1, host.refreshes());
    EXPECT_EQ(0x00020000, StoredNumber("A", "Version")) << "every set stamps Version";
    EXPECT_EQ("Only a name", Stored("A", "AppName"));
    EXPECT_EQ("x", Stored("A", "Stray")) << "values outside the record are left alone";
    EXPECT_TRUE(KeyExists(SettingsPath("A\\Events\\E")));

    // The write fails (its open is refused): the key existed, so it stays, with
    // what it held; the host still hears of the attempt, once.
    SeamFailRegistry("RegOpenKeyA", ERROR_ACCESS_DENIED, 2, 0);
    KoSchedAppParams full = Full();
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), KoSchedCreateApp("A", &full));
    EXPECT_EQ(2, host.refreshes());
    EXPECT_TRUE(KeyExists(SettingsPath("A\\Events\\E")));
    EXPECT_EQ("Only a name", Stored("A", "AppName"));
}

// A create that fails after making the key deletes it again; the host hears
// of the write and again of the deletion.
TEST_F(Apps, AFailedCreateDeletesTheKeyItMadeAndRefreshesTwice)
{
    struct Case {
        const char *what;
        const char *op;
        long nth;
        LONG status;
        int refreshes; // 0: the key was never made
    } cases[] = {
        // The two opens that find no key, then the set's own open.
        {"the set's open fails", "RegOpenKeyA", 3, ERROR_ACCESS_DENIED, 2},
        {"the key cannot be created", "RegCreateKeyA", 1, ERROR_ACCESS_DENIED, 0},
    };
    for (const Case &c : cases) {
        kstest::Host host;
        KoSchedAppParams p = Full();
        SeamFailRegistry(c.op, c.status, c.nth, 0);
        EXPECT_EQ(static_cast<DWORD>(c.status), KoSchedCreateApp("New", &p)) << c.what;
        SeamFailRegistry(NULL, 0, 0, 0);
        EXPECT_FALSE(KeyExists(SettingsPath("New"))) << c.what;
        EXPECT_EQ(c.refreshes, host.refreshes()) << c.what;
    }
}

TEST_F(Apps, AnUnreadableRecordFaultsAndLeavesNothingBehind)
{
    kstest::Host host;
    auto *bad = static_cast<KoSchedAppParams *>(kstest::UnreadablePointer());
    EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION), KoSchedCreateApp("A", bad));
    EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION), KoSchedSetAppParams("A", bad));
    EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION), KoSchedGetAppParams("A", bad));
    EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION), KoSchedFreeAppParams(bad));
    EXPECT_FALSE(KeyExists(SettingsPath("A")));
    EXPECT_EQ(0, host.refreshes());
}

// An unreadable string in a readable record is written as absent.
TEST_F(Apps, AnUnreadableStringFieldIsWrittenAsAbsent)
{
    KoSchedAppParams p = Full();
    p.AppIcon = static_cast<LPSTR>(kstest::UnreadablePointer());
    p.BasePath = static_cast<LPSTR>(kstest::UnreadablePointer());
    ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateApp("A", &p));
    EXPECT_EQ("<absent>", Stored("A", "AppIcon"));
    EXPECT_EQ("<absent>", Stored("A", "BasePath"));
    EXPECT_EQ("Backup Agent", Stored("A", "AppName"));
}

// --- argument checks ---------------------------------------------------------------

TEST_F(Apps, BadArgumentsAreRefusedWithoutTouchingTheRegistryOrTheHost)
{
    KoSchedAppParams existing = Full();
    ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateApp("A", &existing));
    const std::vector<std::string> valuesBefore = kstest::ValueNames(SettingsPath("A"));
    kstest::Host host;

    struct Case {
        const char *name;
        bool nullRecord;
        DWORD cbSize;
    } cases[] = {
        {nullptr, false, kSize}, {"", false, kSize}, {"A", true, kSize},      {"A", false, kSize - 1},
        {"A", false, kSize + 1}, {"A", false, 0},    {"B", false, kSize - 1},
    };
    for (const Case &c : cases) {
        const std::string what = std::string(c.name ? c.name : "<null>") + " cbSize " + std::to_string(c.cbSize) +
                                 (c.nullRecord ? " null record" : "");
        // Set and create: a record that would delete every value if written.
        KoSchedAppParams blank = Empty();
        blank.cbSize = c.cbSize;
        const KoSchedAppParams *in = c.nullRecord ? nullptr : &blank;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), KoSchedCreateApp(c.name, in)) << what;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), KoSchedSetAppParams(c.name, in)) << what;

        KoSchedAppParams out;
        kstest::Poison(&out);
        out.cbSize = c.cbSize;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
                  KoSchedGetAppParams(c.name, c.nullRecord ? nullptr : &out))
            << what;
        EXPECT_TRUE(BodyIs(out, 0xBD)) << what << ": the record was left as it was";
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), KoSchedDeleteApp(nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), KoSchedDeleteApp(""));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), KoSchedEnumApps(nullptr, 0));

    // Free checks only its record.
    const DWORD badSizes[] = {kSize - 1, kSize + 1, 0};
    for (DWORD size : badSizes) {
        KoSchedAppParams p;
        kstest::Poison(&p);
        p.cbSize = size;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), KoSchedFreeAppParams(&p)) << size;
        EXPECT_EQ(size, p.cbSize);
        EXPECT_TRUE(BodyIs(p, 0xBD)) << size;
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), KoSchedFreeAppParams(nullptr));

    EXPECT_EQ(0, host.refreshes());
    EXPECT_EQ(valuesBefore, kstest::ValueNames(SettingsPath("A")));
    EXPECT_EQ(std::vector<std::string>{"A"}, kstest::SubkeyNames(SettingsPath("")));
}

// --- unregistered applications, delete ----------------------------------------------

TEST_F(Apps, AnUnregisteredApplicationIsReportedAndNothingIsCreated)
{
    kstest::Host host;
    KoSchedAppParams p = Full();
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), KoSchedSetAppParams("Nobody", &p));

    KoSchedAppParams got;
    kstest::Poison(&got);
    got.cbSize = kSize;
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), KoSchedGetAppParams("Nobody", &got));
    EXPECT_EQ(kSize, got.cbSize);
    EXPECT_TRUE(BodyIs(got, 0)) << "a failed get leaves the record zeroed";

    // The delete reports the failure and still tells the host.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), KoSchedDeleteApp("Nobody"));
    EXPECT_EQ(1, host.refreshes());
    EXPECT_FALSE(KeyExists(SettingsPath("Nobody")));
}

// A name that would make the key's path longer than 259 characters is refused
// before anything is written; the delete still tells the host.
TEST_F(Apps, AnOverlongNameIsRefusedWithNothingWritten)
{
    const std::string name(300, 'n');
    kstest::Host host;
    KoSchedAppParams p = Full();
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE), KoSchedCreateApp(name.c_str(), &p));
    EXPECT_EQ(0, host.refreshes());
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE), KoSchedSetAppParams(name.c_str(), &p));
    KoSchedAppParams got;
    kstest::Poison(&got);
    got.cbSize = kSize;
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE), KoSchedGetAppParams(name.c_str(), &got));
    EXPECT_TRUE(BodyIs(got, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE), KoSchedDeleteApp(name.c_str()));
    EXPECT_EQ(1, host.refreshes());
    EXPECT_FALSE(KeyExists(SettingsPath("")));
}

TEST_F(Apps, DeleteRemovesTheApplicationWithEverythingBelowIt)
{
    KoSchedAppParams p = Full();
    ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateApp("A", &p));
    ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateApp("B", &p));
    kstest::CreateKey(SettingsPath("A\\Events\\E\\DefaultSchedule"));
    kstest::CreateKey(SettingsPath("A\\Menus\\A\\M"));
    kstest::Host host;

    EXPECT_EQ(ERROR_SUCCESS, KoSchedDeleteApp("a"));
    EXPECT_EQ(1, host.refreshes());
    EXPECT_FALSE(KeyExists(SettingsPath("A")));
    EXPECT_EQ(std::vector<std::string>{"B"}, kstest::SubkeyNames(SettingsPath("")));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), KoSchedDeleteApp("A"));
    EXPECT_EQ(2, host.refreshes());
}

// --- set: a set replaces the whole stored record -----------------------------------------

TEST_F(Apps, ASetReplacesTheWholeRecordAndNeverRefreshes)
{
    KoSchedAppParams full = Full();
    ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateApp("A", &full));
    kstest::CreateKey(SettingsPath("A\\Events"));
    kstest::Host host;

    // Every string NULL, both numbers 0: only "Version" stays, and the subkeys.
    KoSchedAppParams none = Empty();
    ASSERT_EQ(ERROR_SUCCESS, KoSchedSetAppParams("A", &none));
    EXPECT_EQ(std::vector<std::string>{"Version"}, kstest::ValueNames(SettingsPath("A")));
    EXPECT_TRUE(KeyExists(SettingsPath("A\\Events")));
    KoSchedAppParams got;
    kstest::Poison(&got);
    got.cbSize = kSize;
    ASSERT_EQ(ERROR_SUCCESS, KoSchedGetAppParams("A", &got));
    EXPECT_TRUE(BodyIs(got, 0));

    // Empty strings delete their values as NULL ones do; a number is stored
    // only when it is not zero.
    KoSchedAppParams some = Full();
    some.ToolTip = const_cast<LPSTR>("");
    some.AppName = const_cast<LPSTR>("");
    some.Display = 5;
    some.Grouping = 0;
    ASSERT_EQ(ERROR_SUCCESS, KoSchedSetAppParams("A", &some));
    EXPECT_EQ("<absent>", Stored("A", "ToolTip"));
    EXPECT_EQ("<absent>", Stored("A", "AppName"));
    EXPECT_EQ(5, StoredNumber("A", "Display"));
    EXPECT_EQ(-1, StoredNumber("A", "Grouping"));
    ASSERT_EQ(ERROR_SUCCESS, KoSchedGetAppParams("A", &got));
    EXPECT_EQ(nullptr, got.ToolTip);
    EXPECT_EQ(nullptr, got.AppName);
    EXPECT_STREQ("main.ico", got.MainIcon);
    EXPECT_EQ(5u, got.Display);
    EXPECT_EQ(0u, got.Grouping);
    EXPECT_EQ(ERROR_SUCCESS, KoSchedFreeAppParams(&got));

    // "Version" is stamped again, whatever another program left there.
    kstest::WriteDword(SettingsPath("A"), "Version", 7);
    ASSERT_EQ(ERROR_SUCCESS, KoSchedSetAppParams("A", &some));
    EXPECT_EQ(0x00020000, StoredNumber("A", "Version"));

    EXPECT_EQ(0, host.refreshes());
}

TEST_F(Apps, BasePathIsStoredWithOneTrailingBackslash)
{
    const std::string c258(258, 'c'), d259(259, 'd'), a300(300, 'a');
    std::string slash259(300, 'b');
    slash259[258] = '\\'; // the 259th character
    struct Case {
        const char *what;
        const char *in;     // nullptr: the field is NULL
        std::string stored; // "<absent>": no value
    } cases[] = {
        {"plain", "D:\\Apps", "D:\\Apps\\"},
        {"already ends in one", "D:\\Apps\\", "D:\\Apps\\"},
        {"ends in two", "D:\\Apps\\\\", "D:\\Apps\\\\"},
        {"root", "C:\\", "C:\\"},
        {"NULL deletes", nullptr, "<absent>"},
        {"empty", "", "\\"},
        {"258 characters", c258.c_str(), c258 + "\\"},
        // The buffer holds 259 characters: one must go to make room.
        {"259 characters", d259.c_str(), d259.substr(0, 258) + "\\"},
        {"300 characters", a300.c_str(), a300.substr(0, 258) + "\\"},
        {"300, backslash at 259", slash259.c_str(), slash259.substr(0, 259)},
    };

    for (const Case &c : cases) {
        KoSchedAppParams p = Full();
        p.BasePath = const_cast<LPSTR>(c.in);
        ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateApp("A", &p)) << c.what;
        EXPECT_EQ(c.stored, Stored("A", "BasePath")) << c.what;
        KoSchedAppParams got = Empty();
        ASSERT_EQ(ERROR_SUCCESS, KoSchedGetAppParams("A", &got)) << c.what;
        EXPECT_EQ(c.stored == "<absent>" ? std::string("<null>") : c.stored, Text(got.BasePath)) << c.what;
        EXPECT_EQ(ERROR_SUCCESS, KoSchedFreeAppParams(&got));
    }
}

// Under a double-byte code page the last character is found from the start of
// the path, so the trail byte 0x5C of a character is never a backslash.
TEST_F(Apps, BasePathEndingInADoubleByteCharacterGetsItsBackslash)
{
    const std::string hyo = "\x95\x5C"; // a Shift-JIS character with trail byte 0x5C
    const std::string path = "D:\\" + hyo;
    struct Case {
        const char *what;
        UINT codePage;
        std::string in, stored;
    } cases[] = {
        {"932: a character ends the path", 932, path, path + "\\"},
        {"932: the character then a backslash", 932, path + "\\", path + "\\"},
        {"1252: the same bytes end in a backslash", 1252, path, path},
        // At the buffer's limit the cut falls before the whole last character,
        // never between its two bytes.
        {"932: a character in the 258th and 259th bytes", 932, std::string(257, 'a') + hyo + "tail",
         std::string(257, 'a') + "\\"},
        {"932: a character cut by the buffer after its lead byte", 932, std::string(258, 'a') + hyo,
         std::string(258, 'a') + "\\"},
        {"932: a character that ends in the 258th byte", 932, std::string(256, 'a') + hyo + "tail",
         std::string(256, 'a') + hyo + "\\"},
    };
    for (const Case &c : cases) {
        SeamSetCodePage(c.codePage);
        KoSchedAppParams p = Empty();
        p.BasePath = const_cast<LPSTR>(c.in.c_str());
        ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateApp("A", &p)) << c.what;
        EXPECT_EQ(c.stored, Stored("A", "BasePath")) << c.what;
    }
    SeamSetCodePage(0);
}

// --- enumeration --------------------------------------------------------------------------

struct Visit {
    std::string name;
    std::string appName;
    std::string basePath;
    DWORD display;
    const KoSchedAppParams *record;
};

struct EnumLog {
    std::vector<Visit> visits;
    DWORD stopAt = 0; // 1-based visit that returns stopWith; 0 never
    DWORD stopWith = 0;
    bool freeItself = false;
    bool planFailureAtStop = false;
};

DWORD WINAPI Record(LPCSTR name, KoSchedAppParams *p, KOSCHED_CONTEXT context)
{
    EnumLog *log = reinterpret_cast<EnumLog *>(context);
    log->visits.push_back({name, Text(p->AppName), Text(p->BasePath), p->Display, p});
    if (log->freeItself) {
        EXPECT_EQ(ERROR_SUCCESS, KoSchedFreeAppParams(p));
        p->cbSize = 0; // the enumeration stamps its record again before releasing it
    }
    if (log->visits.size() == log->stopAt) {
        // Any registry open after this callback would take this failure.
        if (log->planFailureAtStop)
            SeamFailRegistry("RegOpenKeyA", 4321, 1, 0);
        return log->stopWith;
    }
    return 0;
}

class EnumApps : public Apps {
protected:
    void Register(const char *app, const char *appName)
    {
        KoSchedAppParams p = Full();
        p.AppName = const_cast<LPSTR>(appName);
        ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateApp(app, &p));
    }
    void RegisterThree()
    {
        Register("Alpha", "first");
        Register("Charlie", "third");
        Register("bravo", "second");
    }
};

TEST_F(EnumApps, EveryApplicationIsVisitedInOrderWithOneReusedRecord)
{
    RegisterThree();
    kstest::CreateKey(SettingsPath("Delta")); // a bare key counts too
    kstest::Host host;
    EnumLog log;
    ASSERT_EQ(ERROR_SUCCESS, KoSchedEnumApps(Record, reinterpret_cast<KOSCHED_CONTEXT>(&log)));
    ASSERT_EQ(4u, log.visits.size());
    const char *names[] = {"Alpha", "bravo", "Charlie", "Delta"};
    const char *appNames[] = {"first", "second", "third", "<null>"};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(names[i], log.visits[i].name);
        EXPECT_EQ(appNames[i], log.visits[i].appName);
        EXPECT_EQ(log.visits[0].record, log.visits[i].record) << "one record serves every item";
    }
    EXPECT_EQ("D:\\Apps\\", log.visits[0].basePath);
    EXPECT_EQ(3u, log.visits[0].display);
    EXPECT_EQ("<null>", log.visits[3].basePath);
    EXPECT_EQ(0u, log.visits[3].display);
    EXPECT_EQ(0, host.refreshes());
}

TEST_F(EnumApps, NoRootFailsAndAnEmptyRootSucceedsWithoutACall)
{
    EnumLog log;
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND),
              KoSchedEnumApps(Record, reinterpret_cast<KOSCHED_CONTEXT>(&log)));
    kstest::CreateKey(SettingsPath(""));
    EXPECT_EQ(ERROR_SUCCESS, KoSchedEnumApps(Record, reinterpret_cast<KOSCHED_CONTEXT>(&log)));
    EXPECT_TRUE(log.visits.empty());
}

TEST_F(EnumApps, ACallbacksStatusEndsTheEnumerationThere)
{
    RegisterThree();
    EnumLog log;
    log.stopAt = 2;
    log.stopWith = 5;
    log.planFailureAtStop = true;
    EXPECT_EQ(5u, KoSchedEnumApps(Record, reinterpret_cast<KOSCHED_CONTEXT>(&log)));
    ASSERT_EQ(2u, log.visits.size());
    EXPECT_EQ("bravo", log.visits[1].name);
    // The failure planned during the second callback is still pending: the
    // third application was never opened.
    HKEY key = NULL;
    EXPECT_EQ(4321, RegOpenKeyA(HKEY_LOCAL_MACHINE, SettingsPath("Charlie").c_str(), &key));
    EXPECT_EQ(nullptr, key);
}

TEST_F(EnumApps, ACallbackMayFreeTheRecordItself)
{
    RegisterThree();
    EnumLog log;
    log.freeItself = true;
    EXPECT_EQ(ERROR_SUCCESS, KoSchedEnumApps(Record, reinterpret_cast<KOSCHED_CONTEXT>(&log)));
    EXPECT_EQ(3u, log.visits.size());
    // Stopping right after freeing releases nothing twice either.
    EnumLog stop;
    stop.freeItself = true;
    stop.stopAt = 1;
    stop.stopWith = 1234;
    EXPECT_EQ(1234u, KoSchedEnumApps(Record, reinterpret_cast<KOSCHED_CONTEXT>(&stop)));
}

volatile int *volatile gBad;

DWORD WINAPI Fault(LPCSTR, KoSchedAppParams *p, KOSCHED_CONTEXT context)
{
    int *calls = reinterpret_cast<int *>(context);
    if (++*calls == 2) {
        gBad = static_cast<volatile int *>(kstest::UnreadablePointer());
        *gBad = p->cbSize;
    }
    return 0;
}

TEST_F(EnumApps, ACallbackThatFaultsEndsItWithTheFaultsCode)
{
    RegisterThree();
    int calls = 0;
    EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION),
              KoSchedEnumApps(Fault, reinterpret_cast<KOSCHED_CONTEXT>(&calls)));
    EXPECT_EQ(2, calls);
    // No key stays open (TearDown), nothing leaks (the sanitizer run), and the
    // next call works.
    EnumLog log;
    EXPECT_EQ(ERROR_SUCCESS, KoSchedEnumApps(Record, reinterpret_cast<KOSCHED_CONTEXT>(&log)));
    EXPECT_EQ(3u, log.visits.size());
}

// A failure of the walk, of a read or of the record's allocation ends the
// enumeration with its status; no application is visited after it.
TEST_F(EnumApps, AFailureEndsTheEnumerationWithItsStatus)
{
    RegisterThree();
    struct Case {
        const char *what;
        const char *op; // nullptr: the allocation of the record fails
        long nth;
        size_t visits;
    } cases[] = {
        {"the root cannot be opened", "RegOpenKeyA", 1, 0},
        {"the record cannot be allocated", nullptr, 1, 0},
        {"the second name cannot be read", "RegEnumKeyA", 2, 1},
        // The root, the first application, then the second.
        {"the second application cannot be opened", "RegOpenKeyA", 3, 1},
    };
    for (const Case &c : cases) {
        EnumLog log;
        if (c.op != nullptr)
            SeamFailRegistry(c.op, 1234, c.nth, 0);
        else
            SeamFailAllocation(c.nth);
        DWORD want = c.op != nullptr ? 1234u : static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(want, KoSchedEnumApps(Record, reinterpret_cast<KOSCHED_CONTEXT>(&log))) << c.what;
        EXPECT_EQ(c.visits, log.visits.size()) << c.what;
        SeamFailRegistry(NULL, 0, 0, 0);
        SeamFailAllocation(0);
    }
}

} // namespace
