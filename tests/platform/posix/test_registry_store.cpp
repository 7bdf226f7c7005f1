// test_registry_store.cpp - the store under the POSIX registry: where the file
// lives and with which modes, stores that cannot be used, switching stores, one
// transaction per call (seen from a second process), KsRegistryBegin/End groups,
// processes killed in the middle of a call, processes and threads writing the
// same keys at once, fork, and faults in the middle of a registry call.
#include "support/support.h"

#include <sqlite3.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kosched_registry.h"
#include "platform/platform_common.h"
#include "platform/seams.h"
#include "platform/posix/registry/name.h"
#include "platform/posix/registry/state.h"

namespace {

// ---- children ----

// Exit 0 when every key named exists, 1 when one is absent.
KSTEST_CHILD(RegistryKeysExist)
{
    for (const std::string &path : args)
        if (!kstest::KeyExists(path))
            return 1;
    return 0;
}

// Writes inside a call (or a group) and dies by SIGKILL before the end.
// args[0]: "call", "flush" (the first key is flushed) or "group".
KSTEST_CHILD(RegistryDieMidway)
{
    const std::string how = args.at(0);
    if (how == "group" && KsRegistryBegin() != ERROR_SUCCESS)
        return 2;
    PlatformCallBegin(FALSE);
    HKEY key = NULL;
    if (RegCreateKeyA(HKEY_LOCAL_MACHINE, "Dying\\First", &key) != ERROR_SUCCESS)
        return 3;
    DWORD value = 1;
    RegSetValueExA(key, "V", 0, REG_DWORD, reinterpret_cast<BYTE *>(&value), 4);
    RegCloseKey(key);
    if (how == "flush")
        PlatformFlush();
    if (RegCreateKeyA(HKEY_LOCAL_MACHINE, "Dying\\Second", &key) != ERROR_SUCCESS)
        return 4;
    RegSetValueExA(key, "V", 0, REG_DWORD, reinterpret_cast<BYTE *>(&value), 4);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Survivor");
    raise(SIGKILL);
    return 5;
}

// Sets the value args[1] of the key args[0] (below HKEY_LOCAL_MACHINE) to the
// bytes args[2], as REG_BINARY, outside any call.
KSTEST_CHILD(RegistrySetBinary)
{
    kstest::WriteValue(args.at(0), args.at(1), REG_BINARY, args.at(2));
    return 0;
}

// Each round, inside one call: increments Shared\Counter "Count" and creates
// Shared\Items\<tag>-<i>; outside any call: writes the value <tag>-<i> of
// Shared\Plain. args: tag, rounds.
int Hammer(const std::string &tag, int rounds)
{
    for (int i = 0; i < rounds; i++) {
        std::string item = tag + "-" + std::to_string(i);
        PlatformCallBegin(FALSE);
        HKEY key = NULL;
        LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, "Shared\\Counter", &key);
        if (status == ERROR_SUCCESS) {
            DWORD count = 0, size = 4;
            RegQueryValueExA(key, "Count", NULL, NULL, reinterpret_cast<BYTE *>(&count), &size);
            count++;
            status = RegSetValueExA(key, "Count", 0, REG_DWORD, reinterpret_cast<BYTE *>(&count), 4);
            RegCloseKey(key);
        }
        if (status == ERROR_SUCCESS)
            status = RegCreateKeyA(HKEY_LOCAL_MACHINE, ("Shared\\Items\\" + item).c_str(), &key);
        if (status == ERROR_SUCCESS)
            RegCloseKey(key);
        PlatformCallEnd();
        if (status != ERROR_SUCCESS)
            return 10;
        if (RegCreateKeyA(HKEY_LOCAL_MACHINE, "Shared\\Plain", &key) != ERROR_SUCCESS)
            return 11;
        status = RegSetValueExA(key, item.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(item.c_str()),
                                (DWORD)item.size() + 1);
        RegCloseKey(key);
        if (status != ERROR_SUCCESS)
            return 12;
    }
    return 0;
}

KSTEST_CHILD(RegistryHammer)
{
    return Hammer(args.at(0), std::stoi(args.at(1)));
}

// ---- helpers ----

std::optional<std::string> Env(const char *name)
{
    const char *value = getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

void SetEnv(const char *name, const std::optional<std::string> &value)
{
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

int Mode(const std::string &path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return -1;
    return (int)(info.st_mode & 07777);
}

std::string IntegrityCheck(const std::string &path)
{
    sqlite3 *db = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            result = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return result;
}

DWORD ReadCount(const std::string &path, const char *name)
{
    DWORD type = 0;
    std::string bytes;
    if (!kstest::ReadValue(path, name, &type, &bytes) || bytes.size() != 4)
        return 0xFFFFFFFF;
    DWORD value;
    memcpy(&value, bytes.data(), 4);
    return value;
}

class RegistryStoreTest : public kstest::StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        registry_ = Env("KOSCHED_REGISTRY");
        state_ = Env("XDG_STATE_HOME");
        home_ = Env("HOME");
        mask_ = umask(022);
    }
    void TearDown() override
    {
        umask(mask_);
        SetEnv("KOSCHED_REGISTRY", registry_);
        SetEnv("XDG_STATE_HOME", state_);
        SetEnv("HOME", home_);
        StoreTest::TearDown();
    }
    std::string Store() const { return *registry_; }
    // Whether a second process sees all these keys.
    static bool OtherProcessSees(const std::vector<std::string> &paths)
    {
        int code = kstest::RunChild("RegistryKeysExist", paths);
        EXPECT_TRUE(code == 0 || code == 1) << code;
        return code == 0;
    }
    std::optional<std::string> registry_, state_, home_;
    mode_t mask_ = 022;
};

// ---- location ----

struct LocationCase {
    const char *registry; // nullptr: unset; "@" stands for the test's directory
    const char *state;
    const char *home;
    const char *expected;
    const char *made;  // the first directory the store had to make
    const char *scope; // KOSCHED_SCOPE
    bool machine;      // the machine store: directories 0755, files 0644
};

// The machine store is the test's own (KOSCHED_TEST_MACHINE_STORE) at
// @/machine/lib/registry.db; the default for root, as the test runs here.
TEST_F(RegistryStoreTest, TheStoreFileIsFoundAndMadeByTheLocationRules)
{
    const char *root = geteuid() == 0 ? nullptr : "system";
    const std::vector<LocationCase> cases = {
        {"@/named/deep/reg.db", "@/state", "@/home", "@/named/deep/reg.db", "@/named", "system", false},
        {"", "@/state", "@/home", "@/state/kosched/registry.db", "@/state", "user", false},
        {nullptr, "@/state2", "@/home", "@/state2/kosched/registry.db", "@/state2", "user", false},
        {nullptr, "relative/state", "@/home", "@/home/.local/state/kosched/registry.db", "@/home", "user", false},
        {nullptr, "", "@/home2", "@/home2/.local/state/kosched/registry.db", "@/home2", "user", false},
        {nullptr, nullptr, "@/home3", "@/home3/.local/state/kosched/registry.db", "@/home3", "user", false},
        {nullptr, "@/state4", "@/home", "@/machine/lib/registry.db", "@/machine", root, true},
        {nullptr, "@/state5", "@/home", "@/machine/lib/registry.db", "@/machine", "system", true},
        {nullptr, "@/state6", "@/home", "@/machine/lib/registry.db", "@/machine", "other", geteuid() == 0},
    };
    auto expand = [this](const char *text) -> std::optional<std::string> {
        if (text == nullptr)
            return std::nullopt;
        std::string value = text;
        if (!value.empty() && value[0] == '@')
            value = dir_ + value.substr(1);
        return value;
    };
    std::optional<std::string> scope = Env("KOSCHED_SCOPE"), machine = Env("KOSCHED_TEST_MACHINE_STORE");
    SetEnv("KOSCHED_TEST_MACHINE_STORE", dir_ + "/machine/lib/registry.db");
    for (size_t i = 0; i < cases.size(); i++) {
        const LocationCase &test = cases[i];
        SCOPED_TRACE(i);
        SetEnv("KOSCHED_REGISTRY", expand(test.registry));
        SetEnv("XDG_STATE_HOME", expand(test.state));
        SetEnv("HOME", expand(test.home));
        SetEnv("KOSCHED_SCOPE", test.scope ? std::optional<std::string>(test.scope) : std::nullopt);
        const std::string expected = *expand(test.expected);
        ASSERT_NE(nullptr, KsRegistryPath());
        EXPECT_EQ(expected, KsRegistryPath());
        // On a thread of its own, whose end closes its connection.
        DWORD count = 0;
        int fileMode = 0, walMode = 0;
        std::thread([&] {
            kstest::WriteDword("Where", "Here", 1);
            count = ReadCount("Where", "Here");
            fileMode = Mode(expected);
            walMode = Mode(expected + "-wal");
        }).join();
        EXPECT_EQ(1u, count);
        const int file = test.machine ? 0644 : 0600, made_mode = test.machine ? 0755 : 0700;
        EXPECT_EQ(file, fileMode) << expected;
        EXPECT_EQ(file, walMode) << expected;
        // Every directory it made, from the first one down, is 0700 (0755).
        const std::string made = *expand(test.made);
        for (std::string directory = expected.substr(0, expected.rfind('/')); directory.size() >= made.size();
             directory = directory.substr(0, directory.rfind('/')))
            EXPECT_EQ(made_mode, Mode(directory)) << directory;
        // A store others may read keeps its -wal and -shm when closed.
        EXPECT_EQ(test.machine, access((expected + "-wal").c_str(), F_OK) == 0) << expected;
        EXPECT_EQ(test.machine, access((expected + "-shm").c_str(), F_OK) == 0) << expected;
    }
    SetEnv("KOSCHED_SCOPE", scope);
    SetEnv("KOSCHED_TEST_MACHINE_STORE", machine);
}

TEST_F(RegistryStoreTest, DirectoriesThatExistKeepTheirMode)
{
    ASSERT_EQ(0, mkdir((dir_ + "/open").c_str(), 0755));
    setenv("KOSCHED_REGISTRY", (dir_ + "/open/sub/registry.db").c_str(), 1);
    kstest::CreateKey("K");
    EXPECT_EQ(0755, Mode(dir_ + "/open"));
    EXPECT_EQ(0700, Mode(dir_ + "/open/sub"));
    EXPECT_EQ(0600, Mode(dir_ + "/open/sub/registry.db"));
}

// ---- stores that cannot be used ----

struct BadStoreCase {
    const char *what;
    void (*make)(const std::string &path);
    LONG status;
};

void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

void MakeDatabase(const std::string &path, const char *sql)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
    sqlite3_close(db);
}

std::string ReadFile(const std::string &path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return "(not a file)";
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(RegistryStoreTest, AStoreThatCannotBeUsedGivesAStatusAndIsLeftAlone)
{
    std::vector<BadStoreCase> cases = {
        {"not a database", [](const std::string &p) { WriteFile(p, std::string(5000, 'x') + "not sqlite"); },
         ERROR_BADDB},
        {"a database of another program",
         [](const std::string &p) { MakeDatabase(p, "CREATE TABLE other(a); INSERT INTO other VALUES (1);"); },
         ERROR_BADDB},
        {"a later layout", [](const std::string &p) { MakeDatabase(p, "PRAGMA user_version = 7;"); }, ERROR_BADDB},
        {"a keys table of another shape, marked as this layout",
         [](const std::string &p) {
             MakeDatabase(p, "CREATE TABLE keys(id INTEGER PRIMARY KEY, name TEXT);"
                             "INSERT INTO keys VALUES (1, 'x'); PRAGMA user_version = 2;");
         },
         ERROR_BADDB},
        {"this layout without unique names",
         [](const std::string &p) {
             MakeDatabase(p, "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
                             " name TEXT NOT NULL, uname TEXT NOT NULL, vals BLOB NOT NULL DEFAULT x'');"
                             "INSERT INTO keys(id, parent, name, uname) VALUES (1, 0, '', '');"
                             "PRAGMA user_version = 2;");
         },
         ERROR_BADDB},
        {"this layout with a table of another program",
         [](const std::string &p) {
             MakeDatabase(p, "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
                             " name TEXT NOT NULL, uname TEXT NOT NULL, vals BLOB NOT NULL DEFAULT x'',"
                             " UNIQUE(parent, uname));"
                             "INSERT INTO keys(id, parent, name, uname) VALUES (1, 0, '', '');"
                             "CREATE TABLE other(a); PRAGMA user_version = 2;");
         },
         ERROR_BADDB},
        {"the layout before, of another shape",
         [](const std::string &p) {
             MakeDatabase(p, "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
                             " name TEXT NOT NULL, uname TEXT NOT NULL, UNIQUE(parent, uname));"
                             "INSERT INTO keys(id, parent, name, uname) VALUES (1, 0, '', '');"
                             "CREATE TABLE vals(a, b); PRAGMA user_version = 1;");
         },
         ERROR_BADDB},
        {"an empty file", [](const std::string &p) { WriteFile(p, ""); }, ERROR_BADDB},
        {"a store truncated to 0 bytes",
         [](const std::string &p) {
             setenv("KOSCHED_REGISTRY", p.c_str(), 1);
             kstest::WriteDword("Lost", "V", 1);
             // Another store is used (this one's connection closes), then the
             // file loses its contents.
             setenv("KOSCHED_REGISTRY", (p + "-other").c_str(), 1);
             kstest::CreateKey("Elsewhere");
             ASSERT_EQ(0, truncate(p.c_str(), 0));
         },
         ERROR_BADDB},
        {"a directory", [](const std::string &p) { mkdir(p.c_str(), 0700); }, ERROR_REGISTRY_IO_FAILED},
        {"below a plain file", [](const std::string &p) { WriteFile(p, "plain"); }, ERROR_REGISTRY_IO_FAILED},
    };
    if (geteuid() != 0)
        cases.push_back({"unreadable",
                         [](const std::string &p) {
                             MakeDatabase(p, "PRAGMA user_version = 0;");
                             chmod(p.c_str(), 0);
                         },
                         ERROR_ACCESS_DENIED});
    int n = 0;
    for (const BadStoreCase &test : cases) {
        std::string path = dir_ + "/bad" + std::to_string(n++);
        test.make(path);
        std::string before = ReadFile(path);
        std::string store = std::string(test.what) == "below a plain file" ? path + "/registry.db" : path;
        setenv("KOSCHED_REGISTRY", store.c_str(), 1);
        HKEY key = (HKEY)0x1;
        EXPECT_EQ(test.status, RegCreateKeyA(HKEY_LOCAL_MACHINE, "K", &key)) << test.what;
        EXPECT_EQ(NULL, key) << test.what;
        EXPECT_EQ(test.status, RegOpenKeyA(HKEY_LOCAL_MACHINE, "K", &key)) << test.what;
        EXPECT_EQ(test.status, RegSetValueExA(HKEY_LOCAL_MACHINE, "V", 0, REG_NONE, NULL, 0)) << test.what;
        char name[8];
        EXPECT_EQ(test.status, RegEnumKeyA(HKEY_LOCAL_MACHINE, 0, name, sizeof name)) << test.what;
        EXPECT_EQ(test.status, KsRegistryBegin()) << test.what;
        EXPECT_TRUE(before == ReadFile(path)) << test.what << ": the file was changed";
        EXPECT_EQ(-1, Mode(path + "-wal")) << test.what << ": switched to WAL";
        // A good store works again at once.
        setenv("KOSCHED_REGISTRY", (dir_ + "/good.db").c_str(), 1);
        kstest::CreateKey("Fine");
    }
}

// Opens the store and makes the key args[0] (the first use of a new store).
KSTEST_CHILD(RegistryOpenNewStore)
{
    HKEY key = NULL;
    LONG status = RegCreateKeyA(HKEY_LOCAL_MACHINE, args.at(0).c_str(), &key);
    if (status != ERROR_SUCCESS)
        return (int)(status & 0x7f) | 0x80;
    RegCloseKey(key);
    return 0;
}

TEST_F(RegistryStoreTest, ANewStoreIsNeverSeenEmptyByProcessesOpeningItAtOnce)
{
    // An empty file is refused as a damaged store, so the library makes a new
    // store complete before it appears under its name: however the openers
    // interleave, each finds either no file or the whole layout.
    for (int round = 0; round < 5; round++) {
        const std::string directory = dir_ + "/race" + std::to_string(round);
        setenv("KOSCHED_REGISTRY", (directory + "/registry.db").c_str(), 1);
        std::vector<kstest::Child> children;
        for (int i = 0; i < 8; i++)
            children.push_back(kstest::StartChild("RegistryOpenNewStore", {"Opener" + std::to_string(i)}));
        for (kstest::Child child : children)
            EXPECT_EQ(0, kstest::WaitChild(child)) << "round " << round;
        EXPECT_EQ(8u, kstest::SubkeyNames("").size()) << "round " << round;
        EXPECT_EQ(0600, Mode(directory + "/registry.db"));
        // Nothing is left of the files it was made in.
        std::vector<std::string> files;
        for (const auto &entry : std::filesystem::directory_iterator(directory))
            files.push_back(entry.path().filename().string());
        std::sort(files.begin(), files.end());
        EXPECT_EQ((std::vector<std::string>{"registry.db", "registry.db-shm", "registry.db-wal"}), files)
            << "round " << round;
    }
}

// ---- switching and replacing stores ----

TEST_F(RegistryStoreTest, CallsFollowTheStoreNamedNow)
{
    const std::string one = dir_ + "/one.db", two = dir_ + "/two.db";
    setenv("KOSCHED_REGISTRY", one.c_str(), 1);
    HKEY key = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, "OnlyInOne", &key));
    setenv("KOSCHED_REGISTRY", two.c_str(), 1);
    EXPECT_STREQ(two.c_str(), KsRegistryPath());
    EXPECT_FALSE(kstest::KeyExists("OnlyInOne"));
    // A handle belongs to its store: in another it names no key.
    EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExA(key, "V", 0, REG_NONE, NULL, 0));
    setenv("KOSCHED_REGISTRY", one.c_str(), 1);
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "V", 0, REG_NONE, NULL, 0));
    EXPECT_TRUE(kstest::KeyExists("OnlyInOne"));
    RegCloseKey(key);

    // An open group goes on in its own store; the next transaction follows the
    // store named now.
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryBegin());
    setenv("KOSCHED_REGISTRY", two.c_str(), 1);
    EXPECT_STREQ(one.c_str(), KsRegistryPath());
    kstest::CreateKey("GroupInOne");
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryEnd(TRUE));
    EXPECT_STREQ(two.c_str(), KsRegistryPath());
    EXPECT_FALSE(kstest::KeyExists("GroupInOne"));
    setenv("KOSCHED_REGISTRY", one.c_str(), 1);
    EXPECT_TRUE(kstest::KeyExists("GroupInOne"));

    // A store file removed behind the connection's back: the next call makes a
    // new, empty one.
    for (const char *suffix : {"", "-wal", "-shm"})
        unlink((one + suffix).c_str());
    EXPECT_FALSE(kstest::KeyExists("OnlyInOne"));
    kstest::CreateKey("New");
    EXPECT_EQ(0600, Mode(one));
    EXPECT_EQ(std::vector<std::string>{"New"}, kstest::SubkeyNames(""));
}

// ---- value names ----

// Names are folded eight bytes at a time: every byte value, at every place of
// names of every length up to three words, folds as 'a'-'z' to 'A'-'Z' and
// nothing else, and names that fold alike hash alike.
TEST_F(RegistryStoreTest, ValueNamesFoldOnlyAsciiLettersAndHashByTheirFold)
{
    for (size_t length = 1; length <= 24; length++) {
        for (int byte = 1; byte < 256; byte++) {
            std::string name(length, 'q'), expected(length, 'Q');
            size_t at = (size_t)byte % length;
            name[at] = (char)byte;
            expected[at] = (char)(byte >= 'a' && byte <= 'z' ? byte - 32 : byte);
            std::string folded(length, '\0');
            uint32_t hash = ksreg::FoldAndHash(name.data(), length, folded.data());
            ASSERT_EQ(expected, folded) << "byte " << byte << " at " << at << " of " << length;
            ASSERT_EQ(ksreg::NameHash(expected.data(), length), hash) << byte;
            std::string upper(length, '\0');
            ASSERT_EQ(hash, ksreg::FoldAndHash(expected.data(), length, upper.data())) << byte;
        }
    }
}

// ---- one call, one transaction ----

TEST_F(RegistryStoreTest, AStandaloneCallIsVisibleAtOnce)
{
    kstest::CreateKey("Standalone");
    EXPECT_TRUE(OtherProcessSees({"Standalone"}));
}

TEST_F(RegistryStoreTest, ACallsWritesBecomeVisibleAtItsEndOrAtAFlush)
{
    PlatformCallBegin(FALSE);
    kstest::CreateKey("Call\\A");
    EXPECT_FALSE(OtherProcessSees({"Call\\A"}));
    PlatformFlush();
    EXPECT_TRUE(OtherProcessSees({"Call\\A"}));
    kstest::CreateKey("Call\\B");
    PlatformCallBegin(FALSE); // a nested call joins the open transaction
    kstest::CreateKey("Call\\C");
    PlatformCallEnd();
    EXPECT_FALSE(OtherProcessSees({"Call\\B"}));
    EXPECT_FALSE(OtherProcessSees({"Call\\C"}));
    PlatformCallEnd();
    EXPECT_TRUE(OtherProcessSees({"Call\\A", "Call\\B", "Call\\C"}));
}

TEST_F(RegistryStoreTest, ACallMadeFromACallbackCommitsWhenItReturns)
{
    PlatformCallBegin(FALSE);
    kstest::CreateKey("Outer\\Before");
    PlatformFlush();          // as before a callback
    PlatformCallBegin(FALSE); // the callback calls the library
    kstest::CreateKey("Outer\\FromCallback");
    PlatformCallEnd();
    // The callback runs on: no lock may be held, and its call's work is visible.
    EXPECT_TRUE(OtherProcessSees({"Outer\\Before", "Outer\\FromCallback"}));
    std::thread([] { kstest::CreateKey("Outer\\OtherThread"); }).join();
    kstest::CreateKey("Outer\\After");
    EXPECT_FALSE(OtherProcessSees({"Outer\\After"}));
    PlatformCallEnd();
    EXPECT_TRUE(OtherProcessSees({"Outer\\After", "Outer\\OtherThread"}));
}

TEST_F(RegistryStoreTest, AFailingCallsWritesAreCommittedToo)
{
    PlatformCallBegin(FALSE);
    kstest::CreateKey("Failing\\Written");
    HKEY key = (HKEY)0x1;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyA(HKEY_LOCAL_MACHINE, "Failing\\Absent", &key));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(HKEY_LOCAL_MACHINE, "Absent"));
    PlatformCallEnd();
    EXPECT_TRUE(OtherProcessSees({"Failing\\Written"}));
}

TEST_F(RegistryStoreTest, AProcessKilledInTheMiddleOfACallLeavesTheStoreAsBefore)
{
    kstest::CreateKey("Survivor");
    struct Case {
        const char *how;
        bool firstKept;
    };
    for (Case test : {Case{"call", false}, Case{"flush", true}, Case{"group", false}}) {
        EXPECT_EQ(-1, kstest::RunChild("RegistryDieMidway", {test.how})) << test.how;
        EXPECT_EQ(test.firstKept, kstest::KeyExists("Dying\\First")) << test.how;
        EXPECT_FALSE(kstest::KeyExists("Dying\\Second")) << test.how;
        EXPECT_TRUE(kstest::KeyExists("Survivor")) << test.how;
        EXPECT_EQ("ok", IntegrityCheck(Store())) << test.how;
        // Nothing of the dead process holds the store.
        kstest::WriteDword("After", test.how, 1);
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Dying");
    }
}

// ---- groups ----

TEST_F(RegistryStoreTest, AGroupCommitsOrRollsBackEverythingAtItsEnd)
{
    kstest::WriteDword("Group", "Kept", 1);
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryBegin());
    EXPECT_EQ(KSREG_ERROR_INVALID_FUNCTION, KsRegistryBegin()); // no nesting
    kstest::WriteDword("Group\\New", "V", 1);
    // A failing operation does not end the group.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(HKEY_LOCAL_MACHINE, "Absent"));
    HKEY group = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "Group", &group));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueA(group, "Kept"));
    // A library call inside the group neither commits at its end nor at a flush.
    PlatformCallBegin(FALSE);
    kstest::CreateKey("Group\\FromCall");
    PlatformFlush();
    PlatformCallEnd();
    EXPECT_FALSE(OtherProcessSees({"Group\\New"}));
    EXPECT_FALSE(OtherProcessSees({"Group\\FromCall"}));
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryEnd(FALSE));
    EXPECT_FALSE(kstest::KeyExists("Group\\New"));
    EXPECT_FALSE(kstest::KeyExists("Group\\FromCall"));
    EXPECT_EQ(1u, ReadCount("Group", "Kept"));
    // The handle opened inside the group still names the key, which stayed.
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(group, "Kept", NULL, NULL, NULL, NULL));
    RegCloseKey(group);

    ASSERT_EQ(ERROR_SUCCESS, KsRegistryBegin());
    kstest::CreateKey("Group\\Committed");
    kstest::CreateKey("Group\\Committed\\Below");
    EXPECT_FALSE(OtherProcessSees({"Group\\Committed"}));
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryEnd(TRUE));
    EXPECT_TRUE(OtherProcessSees({"Group\\Committed", "Group\\Committed\\Below"}));
    EXPECT_EQ(KSREG_ERROR_INVALID_FUNCTION, KsRegistryEnd(TRUE)); // no group open
}

// ---- many writers ----

TEST_F(RegistryStoreTest, ProcessesWritingTheSameKeysAtOnceLoseNothing)
{
    const int rounds = 150;
    std::vector<kstest::Child> children;
    for (const char *tag : {"p1", "p2", "p3"})
        children.push_back(kstest::StartChild("RegistryHammer", {tag, std::to_string(rounds)}));
    for (kstest::Child child : children)
        EXPECT_EQ(0, kstest::WaitChild(child));
    EXPECT_EQ(3u * rounds, ReadCount("Shared\\Counter", "Count"));
    EXPECT_EQ(3u * rounds, kstest::SubkeyNames("Shared\\Items").size());
    EXPECT_EQ(3u * rounds, kstest::ValueNames("Shared\\Plain").size());
    EXPECT_EQ("ok", IntegrityCheck(Store()));
}

TEST_F(RegistryStoreTest, ThreadsWritingTheSameKeysAtOnceLoseNothing)
{
    const int rounds = 100;
    std::vector<std::thread> threads;
    std::vector<int> results(4, -1);
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t, &results] { results[t] = Hammer("t" + std::to_string(t), rounds); });
    for (std::thread &thread : threads)
        thread.join();
    for (int result : results)
        EXPECT_EQ(0, result);
    EXPECT_EQ(4u * rounds, ReadCount("Shared\\Counter", "Count"));
    EXPECT_EQ(4u * rounds, kstest::SubkeyNames("Shared\\Items").size());
    EXPECT_EQ(4u * rounds, kstest::ValueNames("Shared\\Plain").size());
}

// ---- fork ----

TEST_F(RegistryStoreTest, AForkedChildUsesAConnectionOfItsOwn)
{
    kstest::CreateKey("Fork\\Parent");
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryBegin());
    kstest::CreateKey("Fork\\Uncommitted");
    pid_t pid = fork();
    if (pid == 0) {
        // The parent's open transaction is not the child's: it sees only what
        // was committed, and does not wait for the parent's write lock.
        bool ok = kstest::KeyExists("Fork\\Parent") && !kstest::KeyExists("Fork\\Uncommitted");
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryEnd(TRUE));

    // Forked inside a call (from a callback, after the flush): the child's work
    // in the rest of the call is its own, committed at the call's end.
    PlatformCallBegin(FALSE);
    kstest::CreateKey("Fork\\CallBefore");
    PlatformFlush();
    pid = fork();
    if (pid == 0) {
        HKEY key = NULL;
        LONG result = RegCreateKeyA(HKEY_LOCAL_MACHINE, "Fork\\Child", &key);
        if (result == ERROR_SUCCESS)
            RegCloseKey(key);
        PlatformCallEnd();
        _exit(result == ERROR_SUCCESS ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The parent's connection was left alone and works on.
    kstest::CreateKey("Fork\\CallAfter");
    PlatformCallEnd();
    EXPECT_EQ((std::vector<std::string>{"CallAfter", "CallBefore", "Child", "Parent", "Uncommitted"}),
              kstest::SubkeyNames("Fork"));
    EXPECT_TRUE(OtherProcessSees({"Fork\\CallAfter"}));
    EXPECT_EQ("ok", IntegrityCheck(Store()));
}

// ---- faults ----

struct FaultArgs {
    HKEY key;
    int which;
};

DWORD FaultingCall(void *arg)
{
    FaultArgs *args = static_cast<FaultArgs *>(arg);
    void *bad = kstest::UnreadablePointer();
    HKEY out = NULL;
    DWORD size = 16, length = 16;
    char name[16];
    switch (args->which) {
    case 0:
        return (DWORD)RegSetValueExA(args->key, "Bad", 0, REG_BINARY, static_cast<BYTE *>(bad), 16);
    case 1:
        return (DWORD)RegSetValueExA(args->key, static_cast<LPCSTR>(bad), 0, REG_NONE, NULL, 0);
    case 2:
        return (DWORD)RegOpenKeyA(HKEY_LOCAL_MACHINE, static_cast<LPCSTR>(bad), &out);
    case 3:
        return (DWORD)RegQueryValueExA(args->key, "Good", NULL, NULL, static_cast<BYTE *>(bad), &size);
    case 4:
        return (DWORD)RegQueryValueExA(args->key, "Good", NULL, NULL, NULL, static_cast<DWORD *>(bad));
    case 5:
        return (DWORD)RegEnumKeyA(HKEY_LOCAL_MACHINE, 0, static_cast<char *>(bad), 16);
    case 6:
        return (DWORD)RegEnumValueA(args->key, 0, name, &length, NULL, static_cast<DWORD *>(bad), NULL, NULL);
    default:
        return (DWORD)RegCreateKeyA(HKEY_LOCAL_MACHINE, "Faults\\Made", static_cast<HKEY *>(bad));
    }
}

TEST_F(RegistryStoreTest, AFaultInARegistryCallHoldsNothingAfterwards)
{
    HKEY key = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, "Faults", &key));
    long handles = SeamOpenKeyCount();
    for (int which = 0; which < 8; which++) {
        PlatformCallBegin(FALSE);
        std::string written = "Written" + std::to_string(which);
        kstest::WriteDword("Faults", written.c_str(), (DWORD)which);
        kstest::WriteDword("Faults", "Good", 1);
        FaultArgs args = {key, which};
        EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, PlatformGuard(FaultingCall, &args)) << which;
        PlatformCallEnd();
        EXPECT_EQ(handles, SeamOpenKeyCount()) << which;
        // The call's work before the fault is committed, and another thread (so
        // another connection) can write at once: no lock was left behind.
        LONG other = -1;
        std::thread([&] {
            HKEY mine = NULL;
            other = RegCreateKeyA(HKEY_LOCAL_MACHINE, "Faults\\OtherThread", &mine);
            if (other == ERROR_SUCCESS)
                RegCloseKey(mine);
        }).join();
        EXPECT_EQ(ERROR_SUCCESS, other) << which;
        EXPECT_EQ((DWORD)which, ReadCount("Faults", written.c_str())) << which;
        EXPECT_TRUE(OtherProcessSees({"Faults\\OtherThread"})) << which;
    }
    DWORD type;
    EXPECT_FALSE(kstest::ReadValue("Faults", "Bad", &type, nullptr));
    // The create whose out pointer was bad made nothing and left no handle.
    EXPECT_FALSE(kstest::KeyExists("Faults\\Made"));
    RegCloseKey(key);
}

// ---- the values of a key, kept as one record ----

struct StoredValue {
    std::string name;
    DWORD type;
    std::string bytes;
    bool operator==(const StoredValue &) const = default;
    friend void PrintTo(const StoredValue &value, std::ostream *out)
    {
        *out << '"' << value.name << "\" type " << value.type << " " << value.bytes.size() << " bytes";
    }
};

// Every value of a key, by RegEnumValueA, in its order.
std::vector<StoredValue> AllValues(HKEY key)
{
    std::vector<StoredValue> values;
    for (DWORD index = 0;; index++) {
        char name[256];
        BYTE data[256];
        DWORD length = sizeof name, size = sizeof data, type = 0;
        LONG status = RegEnumValueA(key, index, name, &length, NULL, &type, data, &size);
        if (status != ERROR_SUCCESS) {
            EXPECT_EQ(ERROR_NO_MORE_ITEMS, status);
            break;
        }
        values.push_back({name, type, std::string(reinterpret_cast<char *>(data), size)});
    }
    return values;
}

std::vector<StoredValue> AllValues(const std::string &path)
{
    HKEY key = NULL;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS)
        return {{"(no key)", 0, ""}};
    std::vector<StoredValue> values = AllValues(key);
    RegCloseKey(key);
    return values;
}

sqlite3_int64 NumberOf(const std::string &path, const char *sql)
{
    sqlite3 *db = nullptr;
    sqlite3_int64 number = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW)
            number = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return number;
}

TEST_F(RegistryStoreTest, AStoreWithSQLitesOwnStatisticsIsStillARegistry)
{
    kstest::CreateKey("Analysed");
    // ANALYZE (or PRAGMA optimize) adds SQLite's sqlite_stat1 table.
    MakeDatabase(Store(), "ANALYZE");
    ASSERT_EQ(1, NumberOf(Store(), "SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"));
    EXPECT_TRUE(OtherProcessSees({"Analysed"})); // a new connection checks the layout
}

TEST_F(RegistryStoreTest, AStoreOfTheEarlierLayoutIsConvertedWithEveryValueInItsOrder)
{
    // Layout 1: one row per value; values enumerate in row order.
    const std::string old = dir_ + "/layout1.db";
    MakeDatabase(old, "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
                      " name TEXT NOT NULL, uname TEXT NOT NULL, UNIQUE(parent, uname));"
                      "CREATE TABLE vals(id INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL,"
                      " name TEXT NOT NULL, uname TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
                      " UNIQUE(key, uname));"
                      "CREATE INDEX vals_by_key ON vals(key, id);"
                      "INSERT INTO keys(id, parent, name, uname) VALUES (1, 0, '', ''), (2, 1, 'Old', 'OLD'),"
                      " (3, 2, 'Sub', 'SUB'), (4, 1, 'Bare', 'BARE');"
                      "INSERT INTO vals(id, key, name, uname, type, data) VALUES"
                      " (10, 2, 'Zeta', 'ZETA', 1, x'7a00'), (11, 3, 'X', 'X', 3, x'00ff00'),"
                      " (12, 2, 'alpha', 'ALPHA', 4, x'0100'), (13, 1, 'RootV', 'ROOTV', 4, x'01000000'),"
                      " (14, 2, '', '', 0, x'');"
                      "PRAGMA user_version = 1;");
    setenv("KOSCHED_REGISTRY", old.c_str(), 1);
    const std::vector<StoredValue> oldValues = {
        {"Zeta", REG_SZ, std::string("z\0", 2)}, {"alpha", REG_DWORD, std::string("\1\0", 2)}, {"", REG_NONE, ""}};
    EXPECT_EQ(oldValues, AllValues("Old"));
    EXPECT_EQ((std::vector<StoredValue>{{"X", REG_BINARY, std::string("\0\xff\0", 3)}}), AllValues("Old\\Sub"));
    EXPECT_EQ(std::vector<StoredValue>{}, AllValues("Bare"));
    EXPECT_EQ((std::vector<StoredValue>{{"RootV", REG_DWORD, std::string("\1\0\0\0", 4)}}),
              AllValues(HKEY_LOCAL_MACHINE));
    DWORD type = 0, size = 0;
    HKEY key = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "old", &key));
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "ALPHA", NULL, &type, NULL, &size));
    EXPECT_EQ(2u, size);
    // A new value goes after the converted ones.
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "New", 0, REG_BINARY, reinterpret_cast<const BYTE *>("n"), 1));
    RegCloseKey(key);
    std::vector<StoredValue> after = oldValues;
    after.push_back({"New", REG_BINARY, "n"});
    EXPECT_EQ(after, AllValues("Old"));
    EXPECT_EQ(2, NumberOf(old, "PRAGMA user_version"));
    EXPECT_EQ(0, NumberOf(old, "SELECT count(*) FROM sqlite_master WHERE name = 'vals'"));
    EXPECT_EQ("ok", IntegrityCheck(old));
}

// One group writes many keys (more than are kept in memory at once), replaces,
// deletes and adds values, and deletes a subtree in the middle: every key holds
// exactly the values of the model, in creation order, also for another thread
// (its own connection) and another process after the commit.
TEST_F(RegistryStoreTest, AGroupsValueWritesReadBackExactlyAndInCreationOrder)
{
    const int keys = 12;
    std::vector<std::vector<StoredValue>> model(keys);
    auto path = [](int k) { return "Many\\K" + std::to_string(k); };
    auto set = [&](int k, const std::string &name, DWORD type, const std::string &bytes) {
        HKEY key = NULL;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, path(k).c_str(), &key));
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name.c_str(), 0, type,
                                                reinterpret_cast<const BYTE *>(bytes.data()), (DWORD)bytes.size()));
        RegCloseKey(key);
        std::string upper = name;
        for (char &c : upper)
            c = (char)toupper((unsigned char)c);
        for (StoredValue &value : model[k]) {
            std::string stored = value.name;
            for (char &c : stored)
                c = (char)toupper((unsigned char)c);
            if (stored == upper) {
                value.type = type;
                value.bytes = bytes;
                return;
            }
        }
        model[k].push_back({name, type, bytes});
    };
    auto remove = [&](int k, size_t at) {
        HKEY key = NULL;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, path(k).c_str(), &key));
        ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueA(key, model[k][at].name.c_str()));
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(key, model[k][at].name.c_str()));
        RegCloseKey(key);
        model[k].erase(model[k].begin() + (long)at);
    };
    kstest::WriteDword("Many\\K0", "Before", 7);
    model[0].push_back({"Before", REG_DWORD, std::string("\7\0\0\0", 4)});
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryBegin());
    for (int round = 0; round < 3; round++) {
        for (int k = 0; k < keys; k++) {
            for (int v = 0; v < 30; v++) {
                std::string bytes(std::string::size_type((v * 7 + round) % 23), (char)(v + round));
                set(k, (v % 2 ? "val" : "Val") + std::to_string(v), (DWORD)(v % 5), bytes);
            }
            remove(k, (size_t)(round + k) % model[k].size());
            set(k, "r" + std::to_string(round), REG_SZ, std::string("x\0", 2));
        }
        if (round == 1) {
            // A subtree goes in the middle of the group: the other keys keep
            // their writes, the deleted key starts empty when made again.
            ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, path(3).c_str()));
            model[3].clear();
            EXPECT_EQ((std::vector<StoredValue>{{"(no key)", 0, ""}}), AllValues(path(3)));
            kstest::CreateKey(path(3));
        }
        for (int k = 0; k < keys; k++)
            ASSERT_EQ(model[k], AllValues(path(k))) << "round " << round << " key " << k;
    }
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryEnd(TRUE));
    for (int k = 0; k < keys; k++)
        EXPECT_EQ(model[k], AllValues(path(k))) << k;
    std::thread([&] {
        for (int k = 0; k < keys; k++)
            EXPECT_EQ(model[k], AllValues(path(k))) << k;
    }).join();
    for (const StoredValue &value : model[5]) {
        DWORD type = 0;
        std::string bytes;
        ASSERT_TRUE(kstest::ReadValue(path(5), value.name, &type, &bytes)) << value.name;
        EXPECT_EQ(value.type, type);
        EXPECT_EQ(value.bytes, bytes);
    }
    EXPECT_EQ("ok", IntegrityCheck(Store()));
}

// Values this thread has read are read again from the store as soon as another
// connection (a thread, a process) has written to it.
TEST_F(RegistryStoreTest, ValuesReadBeforeFollowAnotherConnectionsWrites)
{
    kstest::WriteValue("Seen", "A", REG_BINARY, "1");
    HKEY key = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, "Seen", &key));
    EXPECT_EQ((std::vector<StoredValue>{{"A", REG_BINARY, "1"}}), AllValues(key));
    std::thread([] { kstest::WriteValue("Seen", "A", REG_BINARY, "22"); }).join();
    EXPECT_EQ((std::vector<StoredValue>{{"A", REG_BINARY, "22"}}), AllValues(key));
    ASSERT_EQ(0, kstest::RunChild("RegistrySetBinary", {"Seen", "B", "333"}));
    EXPECT_EQ((std::vector<StoredValue>{{"A", REG_BINARY, "22"}, {"B", REG_BINARY, "333"}}), AllValues(key));
    // Inside a call too, and a rolled-back group leaves what was committed.
    PlatformCallBegin(TRUE);
    EXPECT_EQ(2u, AllValues(key).size());
    PlatformCallEnd();
    ASSERT_EQ(0, kstest::RunChild("RegistrySetBinary", {"Seen", "A", "4"}));
    PlatformCallBegin(TRUE);
    EXPECT_EQ((std::vector<StoredValue>{{"A", REG_BINARY, "4"}, {"B", REG_BINARY, "333"}}), AllValues(key));
    PlatformCallEnd();
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryBegin());
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(key, "A"));
    EXPECT_EQ((std::vector<StoredValue>{{"B", REG_BINARY, "333"}}), AllValues(key));
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryEnd(FALSE));
    EXPECT_EQ((std::vector<StoredValue>{{"A", REG_BINARY, "4"}, {"B", REG_BINARY, "333"}}), AllValues(key));
    // A key deleted by another connection reads as deleted.
    std::thread([] { RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Seen"); }).join();
    EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExA(key, "B", NULL, NULL, NULL, NULL));
    RegCloseKey(key);
}

// Keys found to exist in one transaction are not taken as existing in a later
// one after another connection deleted them: a subkey made below such a key
// would belong to no tree.
TEST_F(RegistryStoreTest, AKeyFoundBeforeAndDeletedByAnotherConnectionIsDeleted)
{
    HKEY gone = NULL, other = NULL, below = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, "Gone", &gone));
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, "Other", &other));
    char name[16];
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyA(gone, 0, name, sizeof name)); // "Gone" found to exist
    std::thread([] { EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Gone")); }).join();
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryBegin());
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyA(other, 0, name, sizeof name));
    EXPECT_EQ(ERROR_KEY_DELETED, RegCreateKeyA(gone, "Below", &below));
    EXPECT_EQ(ERROR_KEY_DELETED, RegEnumKeyA(gone, 0, name, sizeof name));
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryEnd(TRUE));
    if (below != NULL)
        RegCloseKey(below);
    RegCloseKey(gone);
    RegCloseKey(other);
}

} // namespace
