// support.h - what every behaviour test stands on, on both targets: a fresh
// store per test, a real host window that counts refreshes, child processes, and
// small registry helpers that read the store directly.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KoSched.h"
#ifndef _WIN32
#include "kosched_registry.h"
#endif
#include "platform/seams.h"

namespace kstest {

// A fresh, empty store for each test. On Linux: a new temporary directory named
// by KOSCHED_REGISTRY (the database) and KOSCHED_RUNTIME_DIR (host sockets). On
// Windows: the settings tree is removed before and after the test. Seams are
// reset on both ends, and TearDown checks that no key handle stayed open.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string dir_; // the test's own directory (Linux), for extra files
    long keysAtStart_ = 0;
};

// A store test that works with keys below one parent: HKEY_LOCAL_MACHINE
// unless the test sets parent_ to a key of its own. Create and Open fail the
// test (and give null) when the registry refuses; the caller closes what
// they return.
class KeyTest : public StoreTest {
protected:
    HKEY Create(const std::string &below)
    {
        HKEY key = NULL;
        EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyA(parent_, below.c_str(), &key)) << below;
        return key;
    }
    HKEY Open(const std::string &below)
    {
        HKEY key = NULL;
        EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyA(parent_, below.c_str(), &key)) << below;
        return key;
    }
    static void SetDword(HKEY key, const char *name, DWORD value)
    {
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<BYTE *>(&value), 4));
    }
    // The REG_DWORD value `name` of key (0xBDBDBDBD, with a test failure,
    // when it cannot be read).
    static DWORD GetDword(HKEY key, const char *name)
    {
        DWORD value = 0xBDBDBDBD, size = 4;
        EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, name, NULL, NULL, reinterpret_cast<BYTE *>(&value), &size));
        return value;
    }
    HKEY parent_ = HKEY_LOCAL_MACHINE;
};

// A real host window of class "RDTessaryClass", served on its own thread, that
// counts the refresh messages it receives and answers each with `reply`.
// While it runs, `onRefresh` (if set) is called for each refresh on the host's
// thread, with the count so far.
class Host {
public:
    explicit Host(long reply = 1);
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;
    int refreshes() const; // refresh messages received so far
    int messages() const;  // every message received
    void (*onRefresh)(int count) = nullptr;
    struct Impl;

private:
    Impl *impl_;
};

// Child processes: this test binary started again in a named mode, registered
// with KSTEST_CHILD. Returns the child's exit code (-1 when it could not run or
// was killed). The child inherits the environment, so it uses the same store.
int RunChild(const std::string &mode, const std::vector<std::string> &args = {});
// Starts a child without waiting; Wait returns its exit code; Kill stops it hard.
struct Child {
    long long id = 0;
};
Child StartChild(const std::string &mode, const std::vector<std::string> &args = {});
int WaitChild(Child child);
void KillChild(Child child);

using ChildMain = int (*)(const std::vector<std::string> &args);
struct ChildRegistration {
    ChildRegistration(const char *name, ChildMain main);
};
#define KSTEST_CHILD(name)                                                                                             \
    static int name##_child_main(const std::vector<std::string> &args);                                                \
    static ::kstest::ChildRegistration name##_child_reg(#name, name##_child_main);                                     \
    static int name##_child_main(const std::vector<std::string> &args)

// The full path below HKEY_LOCAL_MACHINE of a key in the settings tree:
// SettingsPath("A\\Events\\E") is the settings root followed by that.
std::string SettingsPath(const std::string &below);
// Whether a key exists (path below HKEY_LOCAL_MACHINE).
bool KeyExists(const std::string &path);
// A value's type and bytes; false when the key or value is absent.
bool ReadValue(const std::string &path, const std::string &name, DWORD *type, std::string *bytes);
// Writes a value as another program would, creating the key; REG_SZ gets its bytes as given.
void WriteValue(const std::string &path, const std::string &name, DWORD type, const std::string &bytes);
void WriteDword(const std::string &path, const std::string &name, DWORD value);
// Creates a key (and the keys above it).
void CreateKey(const std::string &path);
// The names of the subkeys, in the registry's order.
std::vector<std::string> SubkeyNames(const std::string &path);
// The names of the values of a key, in the registry's order.
std::vector<std::string> ValueNames(const std::string &path);

// Sweeps planned failures over one operation, as SQLite's tests do: for nth =
// 1, 2, 3 ... step(nth) plans the failure of the nth call of what it tests
// (SeamFailRegistry, SeamFailAllocation), makes the operation's call, checks
// what that failure did, and returns whether the failure was used: false when
// SeamFailurePending() says it is still to come, read right after the call.
// The sweep ends with the first step that leaves its failure unused, the one
// that ran the whole operation without a fault, and returns its nth (one more
// than the calls the operation made), so every call the operation makes, a
// new one too, has failed once. A step that reaches `bound` fails the test,
// as does a fatal failure inside a step, which ends the sweep.
template <typename Step> long SweepFailures(Step step, long bound = 10000)
{
    for (long nth = 1; nth <= bound; nth++) {
        bool used = step(nth);
        if (::testing::Test::HasFatalFailure() || !used)
            return nth;
    }
    ADD_FAILURE() << "the sweep of planned failures went through " << bound << " calls and found no end";
    return bound + 1;
}

// Fills a record with a byte pattern (0xBD) after poisoning; used to show that a
// failed call left it untouched.
template <typename T> void Poison(T *record)
{
    memset(reinterpret_cast<char *>(record), 0xBD, sizeof *record);
}

// A pointer that cannot be read or written (a reserved, inaccessible page).
void *UnreadablePointer();

} // namespace kstest
