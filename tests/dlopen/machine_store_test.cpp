// machine_store_test.cpp - the machine store as another user meets it: root
// registers an application with `kosched`, and a second real user reads it
// through the command line, the library loaded with dlopen and Python's ctypes;
// every write gives 5 and no file in the store's directory changes. The
// machine store is a file of the test's own (KOSCHED_TEST_MACHINE_STORE).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KoSched.h"
#include "support/child.h"
#include "support/other_user.h"
#include "support/run_as.h"

namespace {

using Result = kstest::RunResult;

// What a directory holds: per name its inode, size, mode and times of change,
// to the nanosecond.
using Snapshot = std::map<std::string, std::tuple<ino_t, off_t, mode_t, long long, long long>>;

Snapshot Take(const std::string &dir)
{
    Snapshot snapshot;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return snapshot;
    while (struct dirent *entry = readdir(d)) {
        struct stat st;
        std::string name = entry->d_name;
        if (lstat((dir + "/" + name).c_str(), &st) != 0)
            continue;
        snapshot[name] = {st.st_ino, st.st_size, st.st_mode,
                          (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                          (long long)st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
    }
    closedir(d);
    return snapshot;
}

mode_t Mode(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class MachineStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (user_.name().empty())
            GTEST_SKIP() << user_.why();
        dir_ = kstest::MakeTempDir("kosched-machine");
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
        lib_ = dir_ + "/var/lib/kosched";
        store_ = lib_ + "/registry.db";
        // Root's environment, as a maintainer script has it: no store named.
        root_ = {"PATH=/usr/bin:/bin", "HOME=" + dir_, "KOSCHED_TEST_MACHINE_STORE=" + store_,
                 "KOSCHED_RUNTIME_DIR=" + dir_ + "/run-root"};
        // The other user's: the machine store chosen, no home, a runtime
        // directory of nobody's (no refresh is ever sent from a failed write).
        user_env_ = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "KOSCHED_SCOPE=system",
                     "KOSCHED_TEST_MACHINE_STORE=" + store_, "KOSCHED_RUNTIME_DIR=" + dir_ + "/run-user"};
        Root({"app", "create", "MachineApp", "--app-name", "Machine App", "--display", "1"});
        Root({"event", "create", "MachineApp", "Nightly", "--every", "1d", "--execute", "/bin/true"});
        Root({"menu", "create", "MachineApp", "Open", "--cmd", "/bin/echo open"});
    }
    void TearDown() override
    {
        if (!dir_.empty())
            system(("rm -rf '" + dir_ + "'").c_str());
    }
    void Root(std::vector<std::string> words)
    {
        words.insert(words.begin(), KOSCHED_BIN);
        Result r = kstest::RunAs(words, root_);
        ASSERT_EQ(0, r.code) << r.err;
    }
    // The reads and writes of the other user through each way in; what each
    // read shows names the application's name.
    void ReadAsOtherUser(const std::string &name)
    {
        Snapshot before = Take(lib_);
        ASSERT_FALSE(before.empty());
        struct Way {
            const char *what;
            std::vector<std::string> argv;
            int code;
            std::string shows;
        };
        const std::vector<Way> ways = {
            {"kosched app show", {KOSCHED_BIN, "app", "show", "MachineApp"}, 0, name},
            {"kosched event list", {KOSCHED_BIN, "event", "list", "--json"}, 0, "Nightly"},
            {"kosched menu list", {KOSCHED_BIN, "menu", "list", "MachineApp"}, 0, "/bin/echo open"},
            {"kosched app create", {KOSCHED_BIN, "app", "create", "Other"}, 1, "status 5 (ERROR_ACCESS_DENIED"},
            {"kosched event delete", {KOSCHED_BIN, "event", "delete", "MachineApp", "Nightly"}, 1, "status 5"},
            {"kosched import", {KOSCHED_BIN, "import", dir_ + "/tree.reg"}, 1, "status 5"},
            {"dlopen", {KOSCHED_READER, KOSCHED_LIB, "MachineApp", "Nightly", "Open"}, 0, name + "|/bin/true"},
#ifdef KOSCHED_PYTHON
            {"ctypes", {KOSCHED_PYTHON, KOSCHED_READER_PY, KOSCHED_LIB, "MachineApp"}, 0, name},
#endif
        };
        for (const Way &way : ways) {
            SCOPED_TRACE(way.what);
            Result r = kstest::RunAs(way.argv, user_env_, &user_);
            EXPECT_EQ(way.code, r.code) << r.out << r.err;
            EXPECT_NE(std::string::npos, (r.out + r.err).find(way.shows)) << r.out << r.err;
            EXPECT_EQ(before, Take(lib_)) << "a file of the store's directory changed";
        }
        EXPECT_EQ(before, Take(lib_));
    }

    kstest::OtherUser user_;
    std::string dir_, lib_, store_;
    std::vector<std::string> root_, user_env_;
};

// Root's default store is the machine store, made for every user to read:
// directories 0755, the file and its -wal and -shm 0644, kept after the last
// writer closed it.
TEST_F(MachineStoreTest, RootWritesTheMachineStoreReadableByEveryone)
{
    EXPECT_EQ(0755u, Mode(dir_ + "/var"));
    EXPECT_EQ(0755u, Mode(lib_));
    EXPECT_EQ(0644u, Mode(store_));
    EXPECT_EQ(0644u, Mode(store_ + "-wal"));
    EXPECT_EQ(0644u, Mode(store_ + "-shm"));
}

// The other user reads, and every write gives 5 with nothing changed: with the
// -wal and -shm kept by the last writer, with both removed (a store left so by
// another program), with the -wal alone removed, and while a writer holds
// commits in the -wal.
TEST_F(MachineStoreTest, AnotherUserReadsAndEveryWriteIsDenied)
{
    {
        FILE *tree = fopen((dir_ + "/tree.reg").c_str(), "w");
        ASSERT_NE(nullptr, tree);
        fputs("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Kovane\\Kovane Shared "
              "Components\\Tessary\\Settings\\Imported]\n\"AppName\"=\"x\"\n",
              tree);
        fclose(tree);
    }
    {
        SCOPED_TRACE("-wal and -shm kept");
        ReadAsOtherUser("Machine App");
    }
    {
        SCOPED_TRACE("-wal and -shm removed");
        ASSERT_EQ(0, unlink((store_ + "-wal").c_str()));
        ASSERT_EQ(0, unlink((store_ + "-shm").c_str()));
        ReadAsOtherUser("Machine App");
    }
    {
        SCOPED_TRACE("the -shm without the -wal");
        Root({"menu", "set", "MachineApp", "Open", "--cmd", "/bin/echo open"}); // makes both again
        ASSERT_EQ(0, access((store_ + "-shm").c_str(), F_OK));
        ASSERT_EQ(0, unlink((store_ + "-wal").c_str()));
        ReadAsOtherUser("Machine App");
    }
    {
        SCOPED_TRACE("a writer holds commits in the -wal");
        // This process writes through the library and keeps its connection.
        setenv("KOSCHED_TEST_MACHINE_STORE", store_.c_str(), 1);
        unsetenv("KOSCHED_REGISTRY");
        setenv("KOSCHED_RUNTIME_DIR", (dir_ + "/run-root").c_str(), 1);
        KoSchedAppParams params = {};
        params.cbSize = sizeof params;
        char name[] = "Written Late";
        params.AppName = name;
        params.Display = 1;
        ASSERT_EQ(0u, KoSchedSetAppParams("MachineApp", &params));
        struct stat wal;
        ASSERT_EQ(0, stat((store_ + "-wal").c_str(), &wal));
        EXPECT_GT(wal.st_size, 0) << "the commit is in the -wal";
        ReadAsOtherUser("Written Late");
        unsetenv("KOSCHED_TEST_MACHINE_STORE");
    }
}

// kosched --system and --user choose the store whoever runs it, over what
// the environment names; together they list both stores; with --registry they
// are a wrong command line.
TEST_F(MachineStoreTest, TheCommandLineChoosesTheScope)
{
    std::vector<std::string> env = root_;
    env.push_back("KOSCHED_REGISTRY=" + dir_ + "/named.db");
    env.push_back("XDG_STATE_HOME=" + dir_ + "/state");
    Result r = kstest::RunAs({KOSCHED_BIN, "--system", "app", "list"}, env);
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("MachineApp")) << r.out;
    r = kstest::RunAs({KOSCHED_BIN, "--user", "app", "create", "Mine"}, env);
    EXPECT_EQ(0, r.code) << r.err;
    r = kstest::RunAs({KOSCHED_BIN, "--user", "app", "list"}, env);
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Mine")) << "root's own store: " << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("MachineApp")) << r.out;
    EXPECT_EQ(0, access((dir_ + "/state/kosched/registry.db").c_str(), F_OK));
    EXPECT_NE(0, access((dir_ + "/named.db").c_str(), F_OK)) << "KOSCHED_REGISTRY was not used";
    r = kstest::RunAs({KOSCHED_BIN, "app", "list"}, root_);
    EXPECT_NE(std::string::npos, r.out.find("MachineApp")) << "root's default: " << r.out;
    r = kstest::RunAs({KOSCHED_BIN, "--system", "app", "list"},
                      {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "KOSCHED_TEST_MACHINE_STORE=" + store_}, &user_);
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("MachineApp")) << "another user's --system: " << r.out;
    // Both: the listings name each row's scope; any other command is refused.
    r = kstest::RunAs({KOSCHED_BIN, "--system", "--user", "app", "list", "--no-legend"}, env);
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("system  MachineApp ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("user    Mine ")) << r.out;
    r = kstest::RunAs({KOSCHED_BIN, "--system", "--user", "event", "list", "--json"}, env);
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("\"Scope\": \"system\",")) << r.out;
    r = kstest::RunAs({KOSCHED_BIN, "--system", "--user", "event", "list", "--no-legend"}, user_env_, &user_);
    EXPECT_EQ(0, r.code) << "another user, who has no store of their own: " << r.err;
    EXPECT_EQ(0u, r.out.find("system  MachineApp   Nightly ")) << r.out;
    r = kstest::RunAs({KOSCHED_BIN, "--system", "--user", "event", "list", "Nowhere"}, env);
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.err.find("registered in neither store")) << r.err;
    r = kstest::RunAs({KOSCHED_BIN, "--system", "--user", "app", "show", "MachineApp"}, root_);
    EXPECT_EQ(2, r.code);
    r = kstest::RunAs({KOSCHED_BIN, "--registry", dir_ + "/x.db", "--system", "app", "list"}, root_);
    EXPECT_EQ(2, r.code);
    EXPECT_NE(std::string::npos, r.err.find("--system")) << r.err;
}

// What a user's agent reads of the machine store for the tray (kosched
// __machine-tree, in a process of its own): the applications, read-only; no
// machine store yet is an empty tree, and none is made, also by root.
TEST_F(MachineStoreTest, TheTreeAUsersAgentShowsIsReadWithoutWriting)
{
    Snapshot before = Take(lib_);
    Result r = kstest::RunAs({KOSCHED_BIN, "__machine-tree"}, user_env_, &user_);
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("\"key\":\"MachineApp\"")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("/bin/echo open")) << r.out;
    EXPECT_EQ(before, Take(lib_));
    std::vector<std::string> none = root_;
    for (std::string &variable : none)
        if (variable.rfind("KOSCHED_TEST_MACHINE_STORE=", 0) == 0)
            variable = "KOSCHED_TEST_MACHINE_STORE=" + lib_ + "/none.db";
    r = kstest::RunAs({KOSCHED_BIN, "__machine-tree"}, none);
    EXPECT_EQ(0, r.code) << r.err;
    EXPECT_EQ("[]\n", r.out);
    EXPECT_NE(0, access((lib_ + "/none.db").c_str(), F_OK));
}

} // namespace
