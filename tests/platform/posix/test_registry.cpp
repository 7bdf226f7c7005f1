// test_registry.cpp - what the POSIX store's registry functions do beyond the
// behaviour both targets share (that is tests/registry/): the root without a row
// of its own, the handles table, cursors that make enumeration O(1) a step,
// values in creation order, the store's own statuses and the registry seams.
#include "support/support.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kosched_registry.h"
#include "platform/seams.h"
#include "platform/posix/registry/state.h"
#include "platform/posix/registry/connection.h"

namespace {

using RegistryTest = kstest::KeyTest;

// The cast to LONG comes first so that the value is negative before it is widened: with a 32-bit
// LONG and 64-bit pointers the handle becomes 0xFFFFFFFF80000001, not 0x80000001. The error table
// uses it as a root this store does not serve.
const HKEY kCurrentUser = (HKEY)(ULONG_PTR)((LONG)0x80000001);

// ---- the root ----
// The path, case and enumeration rules of every key are in tests/registry/; the
// store's root has no row of its own, so here they are checked at the root too.

TEST_F(RegistryTest, TheRootFollowsThePathRulesOfEveryKey)
{
    // Creating the deepest key makes A and A\B on the way. The value 3 marks C, so a later open
    // that succeeds on the wrong key is still noticed.
    HKEY c = Create("A\\B\\C");
    SetDword(c, "Id", 3);
    RegCloseKey(c);
    HKEY root = Open("");
    HKEY rootAgain = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, NULL, &rootAgain));
    // The root is reached in three ways: the predefined handle, a handle opened with an empty
    // path, and one from a create with a NULL path. The same rules must hold from all three.
    for (HKEY from : {HKEY_LOCAL_MACHINE, root, rootAgain}) {
        // The spellings are the plain path, one in another case with a trailing backslash, and one
        // with a doubled backslash. All must lead to the same key.
        for (const char *path : {"A\\B\\C", "a\\b\\C\\", "A\\\\B\\C"}) {
            HKEY key = (HKEY)0x1;
            ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(from, path, &key)) << path;
            EXPECT_EQ(3u, GetDword(key, "Id")) << path;
            RegCloseKey(key);
        }
        // The out handle starts as a non-NULL dummy, so the NULL checks below prove that the
        // failing call cleared it.
        HKEY key = (HKEY)0x1;
        // A backslash in front is an error even at the root; it is not skipped like the doubled or
        // trailing ones above.
        EXPECT_EQ(ERROR_BAD_PATHNAME, RegOpenKeyA(from, "\\A", &key));
        EXPECT_EQ(NULL, key);
        key = (HKEY)0x1;
        EXPECT_EQ(ERROR_BAD_PATHNAME, RegCreateKeyA(from, "\\Lead", &key));
        EXPECT_EQ(NULL, key);
    }
    for (const char *name : {"beta", "_under", "Alpha"})
        kstest::CreateKey(name);
    // "A" is left from A\B\C, and the refused "\Lead" must not show up. The order shows which way
    // names are folded: '_' (0x5F) comes after 'B' (0x42) but before 'b' (0x62), so "_under" is
    // last only if names compare in upper case.
    EXPECT_EQ((std::vector<std::string>{"A", "Alpha", "beta", "_under"}), kstest::SubkeyNames(""));
    char name[MAX_PATH];
    // Four subkeys have the indexes 0 to 3, so 3 is the last name and 4 is past the end. One call
    // goes through a root handle and the other through the predefined one.
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyA(root, 3, name, MAX_PATH));
    EXPECT_STREQ("_under", name);
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyA(HKEY_LOCAL_MACHINE, 4, name, MAX_PATH));
    RegCloseKey(rootAgain);
    RegCloseKey(root);
}

// ---- enumeration ----

TEST_F(RegistryTest, EnumerationSteppedWhileKeysChangeGoesOnFromTheLastName)
{
    for (const char *name : {"a", "c", "e"})
        kstest::CreateKey(std::string("M\\") + name);
    HKEY key = Open("M");
    char name[MAX_PATH];
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyA(key, 0, name, MAX_PATH));
    EXPECT_STREQ("a", name);
    // The key deleted is the very one just answered, so the enumeration has to go on from a name
    // that no longer exists.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(key, "a"));
    kstest::CreateKey("M\\b");
    // The subkeys are now b, c, e. Counting by position, index 1 would give "c" and skip "b";
    // going on after the last name "a" gives "b", and index 2 then gives "c" where a count would
    // give "e".
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyA(key, 1, name, MAX_PATH));
    EXPECT_STREQ("b", name);
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyA(key, 2, name, MAX_PATH));
    EXPECT_STREQ("c", name);
    RegCloseKey(key);
}

// The subkeys of the keys an enumeration walked below are kept for the last
// hundred or so of them (a callback looks below its event after the walk has
// read ahead): a later look-up below any of them sees every change made since,
// by this connection or another.
TEST_F(RegistryTest, LookUpsBelowEnumeratedKeysSeeEveryChange)
{
    const int kKeys = 100;
    // Adding 100 keeps the names at three digits, k100 to k199, so name order is number order and
    // step i must answer name(i).
    auto name = [](int i) { return "k" + std::to_string(100 + i); };
    for (int i = 0; i < kKeys; i++)
        kstest::CreateKey("M\\" + name(i) + "\\S");
    HKEY m = Open("M");
    char step[MAX_PATH];
    // The look-up below each key comes between two steps, as a callback would make it during a
    // walk.
    for (int i = 0; i < kKeys; i++) {
        ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyA(m, DWORD(i), step, MAX_PATH));
        ASSERT_EQ(name(i), step);
        HKEY below = NULL;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(m, (name(i) + "\\S").c_str(), &below));
        RegCloseKey(below);
    }
    // Tells whether the subkey exists and closes the handle it got. A status other than success or
    // not found fails the test, so an error cannot pass for an absent key.
    auto opens = [&](int i, const char *sub) {
        HKEY below = NULL;
        LONG status = RegOpenKeyA(m, (name(i) + "\\" + sub).c_str(), &below);
        if (status == ERROR_SUCCESS)
            RegCloseKey(below);
        EXPECT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) << status;
        return status == ERROR_SUCCESS;
    };
    // Both answers are asked for before anything changes: S is found and T is missing. A
    // remembered "missing" would go stale at the creations below just as a remembered "found"
    // would at the deletion.
    for (int i = 0; i < kKeys; i++) {
        EXPECT_TRUE(opens(i, "S")) << i;
        EXPECT_FALSE(opens(i, "T")) << i;
    }
    kstest::CreateKey("M\\" + name(50) + "\\T");
    // The write is made in a thread of its own so that it goes through another connection. The
    // join makes sure it is done before the look-ups start.
    std::thread other([&] { kstest::CreateKey("M\\" + name(60) + "\\T"); });
    other.join();
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(m, (name(70) + "\\S").c_str()));
    // All keys are checked, not just the three changed ones, so a change that spilled over to a
    // neighbour would fail too.
    for (int i = 0; i < kKeys; i++) {
        EXPECT_EQ(i != 70, opens(i, "S")) << i;
        EXPECT_EQ(i == 50 || i == 60, opens(i, "T")) << i;
    }
    RegCloseKey(m);
}

// A step reads the next subkeys ahead with their records; the steps after it
// still answer the store as it is at each step: subkeys made or deleted after
// the last name answered, and values changed, by this connection or another.
TEST_F(RegistryTest, StepsReadAheadSeeEveryChange)
{
    auto name = [](int i) { return "k" + std::to_string(100 + i); };
    for (int i = 0; i < 40; i++) {
        HKEY k = Create("M\\" + name(i));
        SetDword(k, "V", DWORD(i));
        RegCloseKey(k);
    }
    HKEY m = Open("M");
    std::vector<std::string> names;
    std::vector<DWORD> values;
    char step[MAX_PATH];
    // The value is read at each step and not after the walk, since the point is what the store
    // answers between two steps. The loop ends at the first status that is not success, and the
    // comparison of the names at the end catches a walk that stopped early.
    for (DWORD index = 0; RegEnumKeyA(m, index, step, MAX_PATH) == ERROR_SUCCESS; index++) {
        names.push_back(step);
        HKEY k = Open(std::string("M\\") + step);
        values.push_back(names.back().back() == 'a' ? 0 : GetDword(k, "V")); // the keys made have none
        RegCloseKey(k);
        // Index 34 answers k134: k120a added one place and the deleted k130 took one away. The
        // next step, k135, therefore has its value changed just before it is reached, and k137a
        // appears a little further on.
        if (index == 34) {
            std::thread other([&] {
                HKEY k = Create("M\\" + name(35));
                SetDword(k, "V", 3535);
                RegCloseKey(k);
                RegCloseKey(Create("M\\" + name(37) + "a"));
            });
            // Joining here finishes the other connection's writes before the next step, so the
            // expected result does not depend on timing.
            other.join();
        }
        // Each change at a step of its own: a step reads 16 subkeys ahead at
        // indexes 1, 17 and 33.
        if (index == 5) {
            // At index 5 the walk has answered k105, so k110 to k119 are still ahead and must be
            // read with their new values, 1010 to 1019.
            for (int i = 10; i < 20; i++) { // more keys than the store holds in memory
                HKEY changed = Open("M\\" + name(i));
                SetDword(changed, "V", DWORD(1000 + i));
                RegCloseKey(changed);
            }
        }
        if (index == 18) {
            // k120a sorts between k120 and k121, two places ahead of k118, which was answered at
            // index 18.
            RegCloseKey(Create("M\\" + name(20) + "a"));
        }
        if (index == 28) {
            // With k120a counted, index 28 has answered k127, so k130 is deleted before the walk
            // gets to it and must not be answered.
            ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(m, name(30).c_str()));
        }
    }
    RegCloseKey(m);
    std::vector<std::string> expectedNames;
    std::vector<DWORD> expectedValues;
    // The model is built in name order: the 40 keys without k130, plus k120a and k137a, which
    // makes 41 entries. The two added keys stand with 0 because the walk records 0 for them.
    for (int i = 0; i < 40; i++) {
        if (i == 30)
            continue;
        expectedNames.push_back(name(i));
        expectedValues.push_back(i >= 10 && i < 20 ? DWORD(1000 + i) : i == 35 ? 3535 : DWORD(i));
        if (i == 20) {
            expectedNames.push_back(name(20) + "a");
            expectedValues.push_back(0);
        }
        if (i == 37) {
            expectedNames.push_back(name(37) + "a");
            expectedValues.push_back(0);
        }
    }
    EXPECT_EQ(expectedNames, names);
    EXPECT_EQ(expectedValues, values);
}

// Cost is measured by the store's own step counter and not by time, so the result does not depend
// on the speed of the machine. Keys and values are walked below a handle first, then at the root.
TEST_F(RegistryTest, EnumeratingManySubkeysAndValuesIsLinear)
{
    const int count = 20000;
    // The group puts all the writes into one transaction; without it each of the 25000 creates and
    // sets would commit by itself.
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryBegin());
    HKEY many = Create("Many");
    char name[MAX_PATH];
    for (int i = 0; i < count; i++) {
        // 7919 has no common factor with 20000, so i * 7919 % 20000 takes each number below 20000
        // once: 0, 7919, 15838, 3757 and so on. If count changes, it must stay without a common
        // factor, or names repeat and the count below is wrong.
        snprintf(name, sizeof name, "k%05d", (i * 7919) % count); // created out of order
        HKEY sub = NULL;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(many, name, &sub));
        RegCloseKey(sub);
    }
    for (int i = 0; i < count / 4; i++) {
        // Values enumerate in creation order, so unlike the keys they are written in sequence;
        // that lets the value found at an index be compared with the index.
        snprintf(name, sizeof name, "v%05d", i);
        SetDword(many, name, (DWORD)i);
    }
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryEnd(TRUE));

    // The counter keeps running, so a walk's cost is the difference between two readings.
    unsigned long long before = ksreg::EnumerationSteps();
    DWORD index = 0;
    char expected[MAX_PATH];
    for (; RegEnumKeyA(many, index, name, MAX_PATH) == ERROR_SUCCESS; index++) {
        // The numbers are padded to five digits so that name order matches number order and the
        // name at an index can be computed.
        snprintf(expected, sizeof expected, "k%05u", index);
        ASSERT_STREQ(expected, name);
    }
    EXPECT_EQ((DWORD)count, index);
    // For 20000 keys the limit is 2,000,000 steps, while counting from the start each time would
    // take about 200,000,000.
    unsigned long long keySteps = ksreg::EnumerationSteps() - before;
    // Counting from the start every time would cost about count^2/2 index
    // steps; each step of the cursor costs a small constant.
    EXPECT_LT(keySteps, 100ull * count) << keySteps;

    before = ksreg::EnumerationSteps();
    for (index = 0;; index++) {
        // The length and size are both input and output, so they are set again at each turn. A
        // length left over from "v00000" would be 6, too small for the next name, which needs 7
        // with its terminator.
        DWORD length = MAX_PATH, value = 0, size = 4, type = 0;
        LONG status = RegEnumValueA(many, index, name, &length, NULL, &type, reinterpret_cast<BYTE *>(&value), &size);
        if (status != ERROR_SUCCESS) {
            EXPECT_EQ(ERROR_NO_MORE_ITEMS, status);
            break;
        }
        ASSERT_EQ(index, value);
    }
    EXPECT_EQ((DWORD)count / 4, index);
    EXPECT_LT(ksreg::EnumerationSteps() - before, 100ull * count / 4);
    RegCloseKey(many);

    // The root has no handle of its own: it steps as cheaply.
    const int top = 5000;
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryBegin());
    for (int i = 0; i < top; i++) {
        // The keys are created from t04999 down to t00000, against the order they are answered in;
        // the values go upwards because creation order is their order.
        snprintf(name, sizeof name, "t%05d", top - 1 - i);
        HKEY sub = NULL;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, name, &sub));
        RegCloseKey(sub);
        snprintf(name, sizeof name, "v%05d", i);
        SetDword(HKEY_LOCAL_MACHINE, name, (DWORD)i);
    }
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryEnd(TRUE));
    before = ksreg::EnumerationSteps();
    for (index = 0; RegEnumKeyA(HKEY_LOCAL_MACHINE, index, name, MAX_PATH) == ERROR_SUCCESS; index++) {
        // "Many" from the first part is still there and sorts before the t names, so t00000 is at
        // index 1 and the total is top + 1. At index 0 the format has no conversion, and the extra
        // argument is ignored.
        snprintf(expected, sizeof expected, index == 0 ? "Many" : "t%05u", index - 1);
        ASSERT_STREQ(expected, name);
    }
    EXPECT_EQ((DWORD)top + 1, index);
    for (index = 0;; index++) {
        DWORD length = MAX_PATH, value = 0, size = 4;
        if (RegEnumValueA(HKEY_LOCAL_MACHINE, index, name, &length, NULL, NULL, reinterpret_cast<BYTE *>(&value),
                          &size) != ERROR_SUCCESS)
            break;
        ASSERT_EQ(index, value);
    }
    EXPECT_EQ((DWORD)top, index);
    // The reading taken before the key walk covers both walks, hence the factor 2: at most
    // 1,000,000 steps for 5001 keys and 5000 values.
    EXPECT_LT(ksreg::EnumerationSteps() - before, 100ull * 2 * top);
}

// ---- values ----

TEST_F(RegistryTest, ValuesEnumerateInCreationOrderAndAReplacedValueKeepsItsPlace)
{
    HKEY key = Create("Order");
    for (const char *name : {"zeta", "Alpha", "mid"})
        SetDword(key, name, 1);
    // The value is replaced under another case and with another type. It must keep its place and
    // its first spelling, "Alpha", and take over the new type and data.
    const char text[] = "replaced";
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExA(key, "ALPHA", 0, REG_SZ, reinterpret_cast<const BYTE *>(text), sizeof text));
    EXPECT_EQ((std::vector<std::string>{"zeta", "Alpha", "mid"}), kstest::ValueNames("Order"));
    // Deleting and setting again is not a replacement: "zeta" loses the first place and comes back
    // at the end.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueA(key, "zeta"));
    SetDword(key, "zeta", 2);
    EXPECT_EQ((std::vector<std::string>{"Alpha", "mid", "zeta"}), kstest::ValueNames("Order"));

    // Each field of one enumeration step.
    char name[16];
    BYTE data[16];
    // On the way in, length is the room for the name with its terminator; on the way out it is 5
    // for "Alpha", without it. The size does count the terminator stored with the text: 9 bytes
    // for "replaced".
    DWORD length = sizeof name, type = 0, size = sizeof data;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumValueA(key, 0, name, &length, NULL, &type, data, &size));
    EXPECT_STREQ("Alpha", name);
    EXPECT_EQ(5u, length);
    EXPECT_EQ((DWORD)REG_SZ, type);
    EXPECT_EQ(sizeof text, size);
    EXPECT_STREQ(text, reinterpret_cast<char *>(data));
    // Short data: ERROR_MORE_DATA with the name, type and needed size.
    BYTE small[4];
    memset(small, 0xBD, sizeof small);
    // Both are set again because the call before overwrote them. Four bytes cannot hold nine, so
    // the size comes back as 9 and the fill byte shows that the buffer was not touched.
    length = sizeof name;
    size = sizeof small;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueA(key, 0, name, &length, NULL, &type, small, &size));
    EXPECT_EQ(sizeof text, size);
    EXPECT_EQ(0xBDu, small[0]);
    // Short name: ERROR_MORE_DATA, nothing written.
    char tiny[5];
    memset(tiny, 0xBD, sizeof tiny);
    length = sizeof tiny; // "Alpha" needs 6
    size = sizeof data;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueA(key, 0, tiny, &length, NULL, NULL, data, &size));
    // The comparison takes a fixed five characters, because an untouched buffer has no terminator.
    EXPECT_EQ(std::string(5, '\xBD'), std::string(tiny, 5));
    // Size only.
    length = sizeof name;
    // With no data buffer a size of 0 is not too short: the call succeeds and reports the 4 bytes
    // of the DWORD.
    size = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegEnumValueA(key, 2, name, &length, NULL, NULL, NULL, &size));
    EXPECT_STREQ("zeta", name);
    EXPECT_EQ(4u, size);
    length = sizeof name;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueA(key, 3, name, &length, NULL, NULL, NULL, NULL));
    RegCloseKey(key);
}

// The value is set through NULL and read and deleted through "", so the second delete, again
// through NULL, must find nothing. In an enumeration its name is empty.
TEST_F(RegistryTest, NullAndEmptyNameAreTheUnnamedValue)
{
    HKEY key = Create("Default");
    SetDword(key, NULL, 7);
    EXPECT_EQ(7u, GetDword(key, ""));
    EXPECT_EQ(std::vector<std::string>{""}, kstest::ValueNames("Default"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(key, ""));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(key, NULL));
    RegCloseKey(key);
}

// ---- errors ----

struct ErrorCase {
    const char *what;
    // This is a plain function pointer, so the lambdas in the table cannot capture anything: the
    // open key comes in as the argument.
    LONG (*call)(HKEY key);
    LONG status;
};

TEST_F(RegistryTest, ErrorStatuses)
{
    // Being static, the string can be used in a lambda without a capture. It is one character over
    // the longest name accepted, 16383.
    static const std::string name16384(16384, 'v');
    // The key and its value must exist so that the cases below fail for the reason named and not
    // because something is absent. "Err" also gives the root a subkey to answer when the buffer
    // has no room.
    HKEY key = Create("Err");
    SetDword(key, "Present", 1);
    const std::vector<ErrorCase> cases = {
        {"open below another root",
         [](HKEY) {
             HKEY k;
             return RegOpenKeyA(kCurrentUser, "Err", &k);
         },
         ERROR_INVALID_HANDLE},
        {"create below another root",
         [](HKEY) {
             HKEY k;
             return RegCreateKeyA(kCurrentUser, "Err", &k);
         },
         ERROR_INVALID_HANDLE},
        {"open below NULL",
         [](HKEY) {
             HKEY k;
             return RegOpenKeyA(NULL, "Err", &k);
         },
         ERROR_INVALID_HANDLE},
        {"open below garbage",
         [](HKEY) {
             HKEY k;
             return RegOpenKeyA((HKEY)0x1234, "Err", &k);
         },
         ERROR_INVALID_HANDLE},
        {"query on garbage", [](HKEY) { return RegQueryValueExA((HKEY)0x1234, "x", NULL, NULL, NULL, NULL); },
         ERROR_INVALID_HANDLE},
        {"close garbage", [](HKEY) { return RegCloseKey((HKEY)0x1234); }, ERROR_INVALID_HANDLE},
        {"close NULL", [](HKEY) { return RegCloseKey(NULL); }, ERROR_INVALID_HANDLE},
        {"close the root", [](HKEY) { return RegCloseKey(HKEY_LOCAL_MACHINE); }, ERROR_SUCCESS},
        {"open without out", [](HKEY k) { return RegOpenKeyA(k, "x", NULL); }, ERROR_INVALID_PARAMETER},
        {"create without out", [](HKEY k) { return RegCreateKeyA(k, "x", NULL); }, ERROR_INVALID_PARAMETER},
        {"query absent",
         [](HKEY k) {
             DWORD s = 4;
             return RegQueryValueExA(k, "Absent", NULL, NULL, NULL, &s);
         },
         ERROR_FILE_NOT_FOUND},
        {"query reserved",
         [](HKEY k) {
             DWORD r = 0;
             return RegQueryValueExA(k, "Present", &r, NULL, NULL, NULL);
         },
         ERROR_INVALID_PARAMETER},
        {"query data without size",
         [](HKEY k) {
             BYTE b[4];
             return RegQueryValueExA(k, "Present", NULL, NULL, b, NULL);
         },
         ERROR_INVALID_PARAMETER},
        {"set NULL data with a size", [](HKEY k) { return RegSetValueExA(k, "x", 0, REG_BINARY, NULL, 4); },
         ERROR_INVALID_PARAMETER},
        {"set a name over 16383", [](HKEY k) { return RegSetValueExA(k, name16384.c_str(), 0, REG_NONE, NULL, 0); },
         ERROR_INVALID_PARAMETER},
        {"delete absent value", [](HKEY k) { return RegDeleteValueA(k, "Absent"); }, ERROR_FILE_NOT_FOUND},
        {"delete absent key", [](HKEY k) { return RegDeleteKeyA(k, "Absent"); }, ERROR_FILE_NOT_FOUND},
        {"delete the root", [](HKEY) { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""); }, ERROR_ACCESS_DENIED},
        {"delete with a leading backslash", [](HKEY) { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, "\\Err"); },
         ERROR_BAD_PATHNAME},
        {"enum key into NULL", [](HKEY k) { return RegEnumKeyA(k, 0, NULL, 10); }, ERROR_INVALID_PARAMETER},
        {"enum key into nothing",
         [](HKEY) {
             char n[4];
             return RegEnumKeyA(HKEY_LOCAL_MACHINE, 0, n, 0);
         },
         ERROR_MORE_DATA},
        {"enum value into NULL",
         [](HKEY k) {
             DWORD l = 4;
             return RegEnumValueA(k, 0, NULL, &l, NULL, NULL, NULL, NULL);
         },
         ERROR_INVALID_PARAMETER},
        {"enum value without length",
         [](HKEY k) {
             char n[4];
             return RegEnumValueA(k, 0, n, NULL, NULL, NULL, NULL, NULL);
         },
         ERROR_INVALID_PARAMETER},
    };
    for (const ErrorCase &test : cases)
        EXPECT_EQ(test.status, test.call(key)) << test.what;
    // None of the cases may leave a trace: the refused deletes must not remove the key, and the
    // refused sets must not add a value beside "Present".
    EXPECT_TRUE(kstest::KeyExists("Err"));
    EXPECT_EQ(std::vector<std::string>{"Present"}, kstest::ValueNames("Err"));
    RegCloseKey(key);
}

// The closed handle is tried with several kinds of call, each of which must refuse it before doing
// any work.
TEST_F(RegistryTest, AClosedHandleIsInvalid)
{
    HKEY key = Create("Closed");
    ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(key));
    HKEY out = (HKEY)0x1;
    DWORD size = 4;
    char name[8];
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(key));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegOpenKeyA(key, NULL, &out));
    EXPECT_EQ(NULL, out);
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryValueExA(key, "x", NULL, NULL, NULL, &size));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegSetValueExA(key, "x", 0, REG_NONE, NULL, 0));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegEnumKeyA(key, 0, name, sizeof name));
    // On an open handle a NULL path deletes the key itself, so the check that "Closed" still
    // exists shows that the stale handle did no harm.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegDeleteKeyA(key, NULL));
    EXPECT_TRUE(kstest::KeyExists("Closed"));
}

// ---- handles ----

TEST_F(RegistryTest, OpenKeyCountFollowsEveryHandleInEveryThread)
{
    // Counts are compared with the count at the start, so handles open before the test do not
    // matter.
    long start = SeamOpenKeyCount();
    HKEY a = Create("Count");
    HKEY b = Open("Count");
    // A handle opened on the root counts like one on any other key.
    HKEY c = Open("");
    EXPECT_EQ(start + 3, SeamOpenKeyCount());
    HKEY fromThread = NULL;
    // The creating thread has ended before the handle is used here, and yet another thread closes
    // it: a handle is not tied to the thread that opened it. The joins order the accesses to
    // fromThread.
    std::thread([&] { fromThread = Create("Count\\Thread"); }).join();
    EXPECT_EQ(start + 4, SeamOpenKeyCount());
    SetDword(fromThread, "UsedHere", 1); // a handle works in any thread
    std::thread([&] { EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(fromThread)); }).join();
    RegCloseKey(a);
    RegCloseKey(b);
    RegCloseKey(c);
    EXPECT_EQ(start, SeamOpenKeyCount());
    HKEY failed = (HKEY)0x1;
    // A failed open must not leave an entry in the count.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyA(HKEY_LOCAL_MACHINE, "Absent", &failed));
    EXPECT_EQ(start, SeamOpenKeyCount());
}

// ---- seams ----

TEST_F(RegistryTest, PlannedFailuresHitTheNthCallAndDoNothing)
{
    HKEY key = Create("Seam");
    // The arguments are the function, the status to return, the number of the call to fail and
    // whether later calls fail too. Here the second set fails and the third works again.
    SeamFailRegistry("RegSetValueExA", ERROR_ACCESS_DENIED, 2, 0);
    DWORD one = 1;
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "First", 0, REG_DWORD, reinterpret_cast<BYTE *>(&one), 4));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExA(key, "Second", 0, REG_DWORD, reinterpret_cast<BYTE *>(&one), 4));
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Third", 0, REG_DWORD, reinterpret_cast<BYTE *>(&one), 4));
    // "Second" is absent, so a planned failure returns before anything is written.
    EXPECT_EQ((std::vector<std::string>{"First", "Third"}), kstest::ValueNames("Seam"));

    // With repeat, every call from the nth on; other functions are not affected.
    SeamFailRegistry("RegOpenKeyA", ERROR_REGISTRY_IO_FAILED, 1, 1);
    for (int i = 0; i < 3; i++) {
        HKEY out = (HKEY)0x1;
        EXPECT_EQ(ERROR_REGISTRY_IO_FAILED, RegOpenKeyA(HKEY_LOCAL_MACHINE, "Seam", &out));
        // A planned failure clears the out handle as a real one does.
        EXPECT_EQ(NULL, out);
    }
    HKEY created = NULL;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, "Seam", &created));
    RegCloseKey(created);
    // Clearing one op, then all.
    SeamFailRegistry("RegDeleteKeyA", ERROR_ACCESS_DENIED, 1, 1);
    // Number 0 removes the plan for this one function; the plan just made for RegDeleteKeyA must
    // stay, as the refused delete below shows.
    SeamFailRegistry("RegOpenKeyA", 0, 0, 0);
    EXPECT_TRUE(kstest::KeyExists("Seam"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Seam"));
    // A NULL name drops the plans of all functions. The delete that follows removes the handle's
    // own key, and the handle still has to be closed.
    SeamFailRegistry(NULL, 0, 0, 0);
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(key, NULL));
    RegCloseKey(key);

    // Every function can be planned to fail.
    const char *ops[] = {"RegOpenKeyA",    "RegCreateKeyA",   "RegDeleteKeyA", "RegQueryValueExA",
                         "RegSetValueExA", "RegDeleteValueA", "RegEnumKeyA",   "RegEnumValueA"};
    kstest::WriteDword("Seam2\\Sub", "V", 1);
    // The handle is opened before the plans are made, because RegOpenKeyA is among the functions
    // about to fail.
    HKEY seam2 = Open("Seam2");
    // Each plan is for the first call and is not repeated, so it is used up by the one call to its
    // function below, and the helpers at the end work normally.
    for (const char *op : ops)
        SeamFailRegistry(op, 1234, 1, 0);
    HKEY out;
    char name[8];
    DWORD length = sizeof name;
    EXPECT_EQ(1234, RegOpenKeyA(seam2, "Sub", &out));
    EXPECT_EQ(1234, RegCreateKeyA(seam2, "New", &out));
    EXPECT_EQ(1234, RegDeleteKeyA(seam2, "Sub"));
    // "V" is in Seam2\Sub and not in Seam2, so this call would fail anyway; the planned status
    // must come back in place of the store's own.
    EXPECT_EQ(1234, RegQueryValueExA(seam2, "V", NULL, NULL, NULL, NULL));
    EXPECT_EQ(1234, RegSetValueExA(seam2, "V", 0, REG_NONE, NULL, 0));
    EXPECT_EQ(1234, RegDeleteValueA(seam2, "V"));
    EXPECT_EQ(1234, RegEnumKeyA(seam2, 0, name, sizeof name));
    EXPECT_EQ(1234, RegEnumValueA(seam2, 0, name, &length, NULL, NULL, NULL, NULL));
    // Sub was not deleted, "New" was not created and no value was set: the calls that would have
    // changed the store did nothing.
    EXPECT_EQ(std::vector<std::string>{"Sub"}, kstest::SubkeyNames("Seam2"));
    EXPECT_TRUE(kstest::ValueNames("Seam2").empty());
    RegCloseKey(seam2);
}

} // namespace
