// test_registry.cpp - the registry functions of the POSIX layer: path and case
// rules, ordered enumeration, exact value round trips, size queries, error
// statuses, handles to deleted keys, recursive deletion and the registry seams.
#include "support/support.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kosched_registry.h"
#include "platform/seams.h"
#include "platform/posix/registry/internal.h"

namespace {

class RegistryTest : public kstest::StoreTest {
protected:
    HKEY Create(const std::string &path)
    {
        HKEY key = NULL;
        EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key)) << path;
        return key;
    }
    HKEY Open(const std::string &path)
    {
        HKEY key = NULL;
        EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key)) << path;
        return key;
    }
    static void SetDword(HKEY key, const char *name, DWORD value)
    {
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<BYTE *>(&value), 4));
    }
    static DWORD GetDword(HKEY key, const char *name)
    {
        DWORD value = 0xBDBDBDBD, size = 4;
        EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, name, NULL, NULL, reinterpret_cast<BYTE *>(&value), &size));
        return value;
    }
};

const HKEY kCurrentUser = (HKEY)(ULONG_PTR)((LONG)0x80000001);

// ---- paths ----

struct OpenCase {
    std::string path;
    LONG status;
    DWORD id; // the "Id" of the key it opens, when it opens one
};

TEST_F(RegistryTest, OpenFollowsThePathRules)
{
    HKEY c = Create("A\\B\\C");
    SetDword(c, "Id", 3);
    RegCloseKey(c);
    HKEY root = Open("");
    const std::string longName(256, 'n');
    const std::vector<OpenCase> cases = {
        {"A\\B\\C", ERROR_SUCCESS, 3},
        {"A\\B\\C\\", ERROR_SUCCESS, 3}, // trailing backslash ignored
        {"A\\\\B\\C", ERROR_SUCCESS, 3}, // empty component skipped
        {"A\\B\\\\\\C\\\\", ERROR_SUCCESS, 3},
        {"a\\b\\c", ERROR_SUCCESS, 3}, // case-insensitive
        {"\\A\\B\\C", ERROR_BAD_PATHNAME, 0},
        {"\\", ERROR_BAD_PATHNAME, 0},
        {"A\\B\\D", ERROR_FILE_NOT_FOUND, 0},
        {"A\\B\\C\\..", ERROR_FILE_NOT_FOUND, 0}, // ".." is an ordinary name
        {"A\\..\\A\\B\\C", ERROR_FILE_NOT_FOUND, 0},
        {"A\\" + longName, ERROR_INVALID_PARAMETER, 0},
        {"A\\" + longName.substr(1), ERROR_FILE_NOT_FOUND, 0},
    };
    for (const OpenCase &test : cases) {
        HKEY key = (HKEY)0x1;
        EXPECT_EQ(test.status, RegOpenKeyA(HKEY_LOCAL_MACHINE, test.path.c_str(), &key)) << test.path;
        if (test.status != ERROR_SUCCESS) {
            EXPECT_EQ(NULL, key) << test.path;
            continue;
        }
        EXPECT_EQ(test.id, GetDword(key, "Id")) << test.path;
        RegCloseKey(key);
        // The same path relative to an opened root handle.
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(root, test.path.c_str(), &key)) << test.path;
        RegCloseKey(key);
    }
    RegCloseKey(root);
}

TEST_F(RegistryTest, EmptyOrNullPathOpensTheKeyItselfAsANewHandle)
{
    HKEY b = Create("A\\B");
    SetDword(b, "Id", 2);
    long before = SeamOpenKeyCount();
    for (LPCSTR path : {(LPCSTR)NULL, ""}) {
        for (bool create : {false, true}) {
            HKEY again = NULL;
            LONG status = create ? RegCreateKeyA(b, path, &again) : RegOpenKeyA(b, path, &again);
            ASSERT_EQ(ERROR_SUCCESS, status);
            EXPECT_NE(b, again);
            EXPECT_EQ(before + 1, SeamOpenKeyCount());
            EXPECT_EQ(2u, GetDword(again, "Id"));
            RegCloseKey(again);
        }
    }
    EXPECT_EQ(2u, GetDword(b, "Id")); // the first handle still works
    RegCloseKey(b);
}

struct CreateCase {
    std::string path;
    LONG status;
    std::string parent;             // where the new key shows up
    std::vector<std::string> names; // subkeys of parent afterwards
};

TEST_F(RegistryTest, CreateFollowsThePathRules)
{
    const std::string name255(255, 'x'), name256(256, 'y');
    const std::vector<CreateCase> cases = {
        {"P\\\\Q\\", ERROR_SUCCESS, "P", {"Q"}},
        {"Dots\\..\\Y", ERROR_SUCCESS, "Dots", {".."}},
        {"Dots\\..", ERROR_SUCCESS, "Dots", {".."}},
        {"Long\\" + name255, ERROR_SUCCESS, "Long", {name255}},
        {"Long\\" + name256, ERROR_INVALID_PARAMETER, "Long", {name255}},
        {"Refused\\" + name256 + "\\Z", ERROR_INVALID_PARAMETER, "", {"Dots", "Long", "P"}},
        {"\\Lead", ERROR_BAD_PATHNAME, "", {"Dots", "Long", "P"}},
        {"Space \\ . \\", ERROR_SUCCESS, "Space ", {" . "}},
    };
    for (const CreateCase &test : cases) {
        HKEY key = (HKEY)0x1;
        EXPECT_EQ(test.status, RegCreateKeyA(HKEY_LOCAL_MACHINE, test.path.c_str(), &key)) << test.path;
        if (test.status == ERROR_SUCCESS)
            RegCloseKey(key);
        else
            EXPECT_EQ(NULL, key);
        if (test.parent.empty()) {
            std::vector<std::string> top = kstest::SubkeyNames("");
            EXPECT_EQ(test.names, top) << test.path;
        } else {
            EXPECT_EQ(test.names, kstest::SubkeyNames(test.parent)) << test.path;
        }
    }
    EXPECT_TRUE(kstest::KeyExists("Dots\\..\\Y"));
    EXPECT_FALSE(kstest::KeyExists("Y"));
}

// ---- case ----

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndCasePreserving)
{
    HKEY first = Create("Top\\MixedCase");
    HKEY second = Create("TOP\\mixedcase");
    SetDword(first, "Value", 1);
    SetDword(second, "VALUE", 2); // the same value, replaced
    EXPECT_EQ(2u, GetDword(first, "vAlUe"));
    EXPECT_EQ(std::vector<std::string>{"Top"}, kstest::SubkeyNames(""));
    EXPECT_EQ(std::vector<std::string>{"MixedCase"}, kstest::SubkeyNames("top"));
    EXPECT_EQ(std::vector<std::string>{"Value"}, kstest::ValueNames("Top\\MixedCase"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(second, "value"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(first, "Value"));
    RegCloseKey(first);
    RegCloseKey(second);
    // Folding is ASCII only: bytes above 0x7F compare exactly.
    kstest::CreateKey("Top\\\xE9t\xE9");
    kstest::CreateKey("Top\\\xC9T\xC9");
    EXPECT_EQ(3u, kstest::SubkeyNames("Top").size());
}

// ---- enumeration ----

TEST_F(RegistryTest, SubkeysEnumerateInCaseInsensitiveOrder)
{
    for (const char *name : {"beta", "Alpha", "_under", "Charlie", "alpha_2", "Zulu", "alphaB", "10", "~tilde", "zulu"})
        kstest::CreateKey(std::string("E\\") + name);
    // Upper-case fold, byte order: '_' sorts after the letters.
    const std::vector<std::string> expected = {"10",      "Alpha", "alphaB", "alpha_2", "beta",
                                               "Charlie", "Zulu",  "_under", "~tilde"};
    EXPECT_EQ(expected, kstest::SubkeyNames("E"));

    // Any index, in any order, gives the same answer as stepping.
    HKEY key = Open("E");
    char name[MAX_PATH];
    for (DWORD index : {4u, 4u, 5u, 0u, 8u, 2u, 3u, 7u, 1u, 6u}) {
        ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyA(key, index, name, MAX_PATH)) << index;
        EXPECT_EQ(expected[index], name) << index;
    }
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyA(key, 9, name, MAX_PATH));
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyA(key, 100, name, MAX_PATH));
    EXPECT_EQ(ERROR_SUCCESS, RegEnumKeyA(key, 0, name, MAX_PATH));
    EXPECT_STREQ("10", name);

    // A short buffer: ERROR_MORE_DATA and the buffer untouched; the same index
    // with room then succeeds.
    char small[8];
    memset(small, 0xBD, sizeof small);
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyA(key, 3, small, 7)); // "alpha_2" needs 8
    EXPECT_EQ(std::string(8, '\xBD'), std::string(small, 8));
    EXPECT_EQ(ERROR_SUCCESS, RegEnumKeyA(key, 3, small, 8));
    EXPECT_STREQ("alpha_2", small);
    RegCloseKey(key);

    // A key without subkeys, and the root.
    HKEY leaf = Open("E\\beta");
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyA(leaf, 0, name, MAX_PATH));
    RegCloseKey(leaf);
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyA(HKEY_LOCAL_MACHINE, 0, name, MAX_PATH));
    EXPECT_STREQ("E", name);
}

TEST_F(RegistryTest, EnumerationSteppedWhileKeysChangeGoesOnFromTheLastName)
{
    for (const char *name : {"a", "c", "e"})
        kstest::CreateKey(std::string("M\\") + name);
    HKEY key = Open("M");
    char name[MAX_PATH];
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyA(key, 0, name, MAX_PATH));
    EXPECT_STREQ("a", name);
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(key, "a"));
    kstest::CreateKey("M\\b");
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyA(key, 1, name, MAX_PATH));
    EXPECT_STREQ("b", name);
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyA(key, 2, name, MAX_PATH));
    EXPECT_STREQ("c", name);
    RegCloseKey(key);
}

TEST_F(RegistryTest, EnumeratingManySubkeysAndValuesIsLinear)
{
    const int count = 20000;
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryBegin());
    HKEY many = Create("Many");
    char name[MAX_PATH];
    for (int i = 0; i < count; i++) {
        snprintf(name, sizeof name, "k%05d", (i * 7919) % count); // created out of order
        HKEY sub = NULL;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(many, name, &sub));
        RegCloseKey(sub);
    }
    for (int i = 0; i < count / 4; i++) {
        snprintf(name, sizeof name, "v%05d", i);
        SetDword(many, name, (DWORD)i);
    }
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryEnd(TRUE));

    unsigned long long before = ksreg::EnumerationSteps();
    DWORD index = 0;
    char expected[MAX_PATH];
    for (; RegEnumKeyA(many, index, name, MAX_PATH) == ERROR_SUCCESS; index++) {
        snprintf(expected, sizeof expected, "k%05u", index);
        ASSERT_STREQ(expected, name);
    }
    EXPECT_EQ((DWORD)count, index);
    unsigned long long keySteps = ksreg::EnumerationSteps() - before;
    // Counting from the start every time would cost about count^2/2 index
    // steps; each step of the cursor costs a small constant.
    EXPECT_LT(keySteps, 100ull * count) << keySteps;

    before = ksreg::EnumerationSteps();
    for (index = 0;; index++) {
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
    EXPECT_LT(ksreg::EnumerationSteps() - before, 100ull * 2 * top);
}

// ---- values ----

struct ValueCase {
    const char *what;
    DWORD type;
    std::string bytes;
};

TEST_F(RegistryTest, ValuesKeepTheirTypeAndExactBytes)
{
    std::string binary;
    for (int i = 0; i < 256; i++)
        binary.push_back((char)i);
    std::string large(100000, '\0');
    for (size_t i = 0; i < large.size(); i++)
        large[i] = (char)(i * 31 + 7);
    const std::vector<ValueCase> cases = {
        {"string with zero", REG_SZ, std::string("abc", 4)},
        {"string without zero", REG_SZ, "abc"},
        {"dword", REG_DWORD, std::string("\x01\x02\x03\x04", 4)},
        {"two-byte dword", REG_DWORD, std::string("\x05\x06", 2)},
        {"empty", REG_NONE, ""},
        {"empty string", REG_SZ, ""},
        {"binary", REG_BINARY, binary},
        {"multi", REG_MULTI_SZ, std::string("a\0bc\0\0", 6)},
        {"qword", REG_QWORD, std::string("\xFF\0\0\0\0\0\0\x80", 8)},
        {"odd type", 0x12345678, "\x7F"},
        {"large", REG_BINARY, large},
    };
    HKEY key = Create("Values");
    for (const ValueCase &test : cases) {
        const BYTE *data = reinterpret_cast<const BYTE *>(test.bytes.data());
        DWORD size = (DWORD)test.bytes.size();
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, test.what, 0, test.type, data, size)) << test.what;

        // Size and type only.
        DWORD type = 0xBDBDBDBD, needed = 0xBDBDBDBD;
        ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, test.what, NULL, &type, NULL, &needed)) << test.what;
        EXPECT_EQ(test.type, type) << test.what;
        EXPECT_EQ(size, needed) << test.what;
        // Type only, and existence only.
        EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, test.what, NULL, &type, NULL, NULL));
        EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, test.what, NULL, NULL, NULL, NULL));

        // A larger buffer: the exact bytes, the stored size, the rest untouched.
        std::string buffer(size + 8, '\xBD');
        DWORD offered = (DWORD)buffer.size();
        ASSERT_EQ(ERROR_SUCCESS,
                  RegQueryValueExA(key, test.what, NULL, &type, reinterpret_cast<BYTE *>(buffer.data()), &offered));
        EXPECT_EQ(size, offered) << test.what;
        EXPECT_EQ(test.bytes, buffer.substr(0, size)) << test.what;
        EXPECT_EQ(std::string(8, '\xBD'), buffer.substr(size)) << test.what;

        // A buffer one byte short: ERROR_MORE_DATA, the needed size, the type,
        // and nothing written.
        if (size > 0) {
            std::string shortBuffer(size - 1 + 4, '\xBD');
            DWORD shortSize = size - 1;
            type = 0;
            EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(key, test.what, NULL, &type,
                                                        reinterpret_cast<BYTE *>(shortBuffer.data()), &shortSize));
            EXPECT_EQ(size, shortSize) << test.what;
            EXPECT_EQ(test.type, type) << test.what;
            EXPECT_EQ(std::string(shortBuffer.size(), '\xBD'), shortBuffer) << test.what;
        }
        // The helper that reads as another program would.
        DWORD readType = 0;
        std::string readBytes;
        ASSERT_TRUE(kstest::ReadValue("Values", test.what, &readType, &readBytes));
        EXPECT_EQ(test.bytes, readBytes);
    }
    // A 2-byte REG_DWORD read into a 4-byte field changes only its first two bytes.
    DWORD field = 0xBDBDBDBD, size = 4;
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryValueExA(key, "two-byte dword", NULL, NULL, reinterpret_cast<BYTE *>(&field), &size));
    EXPECT_EQ(2u, size);
    EXPECT_EQ(0xBDBD0605u, field);
    RegCloseKey(key);
}

TEST_F(RegistryTest, ValuesEnumerateInCreationOrderAndAReplacedValueKeepsItsPlace)
{
    HKEY key = Create("Order");
    for (const char *name : {"zeta", "Alpha", "mid"})
        SetDword(key, name, 1);
    const char text[] = "replaced";
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExA(key, "ALPHA", 0, REG_SZ, reinterpret_cast<const BYTE *>(text), sizeof text));
    EXPECT_EQ((std::vector<std::string>{"zeta", "Alpha", "mid"}), kstest::ValueNames("Order"));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueA(key, "zeta"));
    SetDword(key, "zeta", 2);
    EXPECT_EQ((std::vector<std::string>{"Alpha", "mid", "zeta"}), kstest::ValueNames("Order"));

    // Each field of one enumeration step.
    char name[16];
    BYTE data[16];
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
    EXPECT_EQ(std::string(5, '\xBD'), std::string(tiny, 5));
    // Size only.
    length = sizeof name;
    size = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegEnumValueA(key, 2, name, &length, NULL, NULL, NULL, &size));
    EXPECT_STREQ("zeta", name);
    EXPECT_EQ(4u, size);
    length = sizeof name;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueA(key, 3, name, &length, NULL, NULL, NULL, NULL));
    RegCloseKey(key);
}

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
    LONG (*call)(HKEY key);
    LONG status;
};

TEST_F(RegistryTest, ErrorStatuses)
{
    static const std::string name16384(16384, 'v');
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
    EXPECT_TRUE(kstest::KeyExists("Err"));
    EXPECT_EQ(std::vector<std::string>{"Present"}, kstest::ValueNames("Err"));
    RegCloseKey(key);
}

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
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegDeleteKeyA(key, NULL));
    EXPECT_TRUE(kstest::KeyExists("Closed"));
}

// ---- deleted keys and recursive deletion ----

TEST_F(RegistryTest, HandlesToADeletedKeyGiveKeyDeleted)
{
    HKEY a = Create("Gone");
    HKEY b = Create("Gone\\Below");
    SetDword(b, "V", 1);
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "gone"));
    for (HKEY key : {a, b}) {
        HKEY out = (HKEY)0x1;
        DWORD size = 4, length = 8;
        char name[8];
        EXPECT_EQ(ERROR_KEY_DELETED, RegOpenKeyA(key, NULL, &out));
        EXPECT_EQ(NULL, out);
        EXPECT_EQ(ERROR_KEY_DELETED, RegCreateKeyA(key, "New", &out));
        EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExA(key, "V", NULL, NULL, NULL, &size));
        EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExA(key, "V", 0, REG_NONE, NULL, 0));
        EXPECT_EQ(ERROR_KEY_DELETED, RegDeleteValueA(key, "V"));
        EXPECT_EQ(ERROR_KEY_DELETED, RegDeleteKeyA(key, "Below"));
        EXPECT_EQ(ERROR_KEY_DELETED, RegEnumKeyA(key, 0, name, sizeof name));
        EXPECT_EQ(ERROR_KEY_DELETED, RegEnumValueA(key, 0, name, &length, NULL, NULL, NULL, NULL));
    }
    EXPECT_FALSE(kstest::KeyExists("Gone"));
    // A key made again at the same path is another key: old handles stay deleted.
    kstest::CreateKey("Gone\\Below");
    EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExA(b, "V", 0, REG_NONE, NULL, 0));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(a));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(b));
}

TEST_F(RegistryTest, DeleteRemovesTheWholeSubtreeAndNothingElse)
{
    kstest::WriteDword("Tree", "T", 1);
    kstest::WriteDword("Tree\\A", "A", 1);
    kstest::WriteDword("Tree\\A\\B\\C", "C", 1);
    kstest::WriteDword("Tree\\A\\B2", "B2", 1);
    kstest::WriteDword("Tree\\A2", "A2", 1);
    kstest::WriteDword("TreeSibling", "S", 1);

    HKEY tree = Open("Tree");
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(tree, "a\\"));
    EXPECT_EQ(std::vector<std::string>{"A2"}, kstest::SubkeyNames("Tree"));
    EXPECT_EQ(std::vector<std::string>{"T"}, kstest::ValueNames("Tree"));
    EXPECT_EQ(std::vector<std::string>{"A2"}, kstest::ValueNames("Tree\\A2"));
    // Made again, the keys hold nothing of before.
    kstest::CreateKey("Tree\\A\\B\\C");
    EXPECT_TRUE(kstest::ValueNames("Tree\\A").empty());
    EXPECT_TRUE(kstest::ValueNames("Tree\\A\\B\\C").empty());
    EXPECT_EQ(std::vector<std::string>{"B"}, kstest::SubkeyNames("Tree\\A"));

    // NULL or "" names the key itself.
    HKEY a = Open("Tree\\A");
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(a, ""));
    EXPECT_EQ(ERROR_KEY_DELETED, RegDeleteKeyA(a, NULL));
    RegCloseKey(a);
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Tree"));
    EXPECT_EQ(std::vector<std::string>{"TreeSibling"}, kstest::SubkeyNames(""));
    EXPECT_EQ(std::vector<std::string>{"S"}, kstest::ValueNames("TreeSibling"));
    char name[8];
    EXPECT_EQ(ERROR_KEY_DELETED, RegEnumKeyA(tree, 0, name, sizeof name));
    RegCloseKey(tree);
}

// ---- handles ----

TEST_F(RegistryTest, OpenKeyCountFollowsEveryHandleInEveryThread)
{
    long start = SeamOpenKeyCount();
    HKEY a = Create("Count");
    HKEY b = Open("Count");
    HKEY c = Open("");
    EXPECT_EQ(start + 3, SeamOpenKeyCount());
    HKEY fromThread = NULL;
    std::thread([&] { fromThread = Create("Count\\Thread"); }).join();
    EXPECT_EQ(start + 4, SeamOpenKeyCount());
    SetDword(fromThread, "UsedHere", 1); // a handle works in any thread
    std::thread([&] { EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(fromThread)); }).join();
    RegCloseKey(a);
    RegCloseKey(b);
    RegCloseKey(c);
    EXPECT_EQ(start, SeamOpenKeyCount());
    HKEY failed = (HKEY)0x1;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyA(HKEY_LOCAL_MACHINE, "Absent", &failed));
    EXPECT_EQ(start, SeamOpenKeyCount());
}

// ---- seams ----

TEST_F(RegistryTest, PlannedFailuresHitTheNthCallAndDoNothing)
{
    HKEY key = Create("Seam");
    SeamFailRegistry("RegSetValueExA", ERROR_ACCESS_DENIED, 2, 0);
    DWORD one = 1;
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "First", 0, REG_DWORD, reinterpret_cast<BYTE *>(&one), 4));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExA(key, "Second", 0, REG_DWORD, reinterpret_cast<BYTE *>(&one), 4));
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Third", 0, REG_DWORD, reinterpret_cast<BYTE *>(&one), 4));
    EXPECT_EQ((std::vector<std::string>{"First", "Third"}), kstest::ValueNames("Seam"));

    // With repeat, every call from the nth on; other functions are not affected.
    SeamFailRegistry("RegOpenKeyA", ERROR_REGISTRY_IO_FAILED, 1, 1);
    for (int i = 0; i < 3; i++) {
        HKEY out = (HKEY)0x1;
        EXPECT_EQ(ERROR_REGISTRY_IO_FAILED, RegOpenKeyA(HKEY_LOCAL_MACHINE, "Seam", &out));
        EXPECT_EQ(NULL, out);
    }
    HKEY created = NULL;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, "Seam", &created));
    RegCloseKey(created);
    // Clearing one op, then all.
    SeamFailRegistry("RegDeleteKeyA", ERROR_ACCESS_DENIED, 1, 1);
    SeamFailRegistry("RegOpenKeyA", 0, 0, 0);
    EXPECT_TRUE(kstest::KeyExists("Seam"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Seam"));
    SeamFailRegistry(NULL, 0, 0, 0);
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(key, NULL));
    RegCloseKey(key);

    // Every function can be planned to fail.
    const char *ops[] = {"RegOpenKeyA",    "RegCreateKeyA",   "RegDeleteKeyA", "RegQueryValueExA",
                         "RegSetValueExA", "RegDeleteValueA", "RegEnumKeyA",   "RegEnumValueA"};
    kstest::WriteDword("Seam2\\Sub", "V", 1);
    HKEY seam2 = Open("Seam2");
    for (const char *op : ops)
        SeamFailRegistry(op, 1234, 1, 0);
    HKEY out;
    char name[8];
    DWORD length = sizeof name;
    EXPECT_EQ(1234, RegOpenKeyA(seam2, "Sub", &out));
    EXPECT_EQ(1234, RegCreateKeyA(seam2, "New", &out));
    EXPECT_EQ(1234, RegDeleteKeyA(seam2, "Sub"));
    EXPECT_EQ(1234, RegQueryValueExA(seam2, "V", NULL, NULL, NULL, NULL));
    EXPECT_EQ(1234, RegSetValueExA(seam2, "V", 0, REG_NONE, NULL, 0));
    EXPECT_EQ(1234, RegDeleteValueA(seam2, "V"));
    EXPECT_EQ(1234, RegEnumKeyA(seam2, 0, name, sizeof name));
    EXPECT_EQ(1234, RegEnumValueA(seam2, 0, name, &length, NULL, NULL, NULL, NULL));
    EXPECT_EQ(std::vector<std::string>{"Sub"}, kstest::SubkeyNames("Seam2"));
    EXPECT_TRUE(kstest::ValueNames("Seam2").empty());
    RegCloseKey(seam2);
}

} // namespace
