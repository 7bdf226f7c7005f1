// test_conformance.cpp - the registry functions the core uses, as both targets
// must show them: path and case rules, sorted subkey enumeration, exact value
// round trips, size queries, error statuses, handles to deleted keys and the
// subtree delete. One source for the POSIX store and for the real registry under
// Wine; where Wine differs, the case says so and why.
#include "support/support.h"

#include <string>
#include <thread>
#include <vector>

namespace {

// Every test works below a key of its own, named after the test, under the tree
// that the support wipes around each test on Windows (on Linux the store is new).
const char kBase[] = "Software\\Kovane\\Conformance\\";

#ifdef _WIN32
const bool kWine = true;
#else
const bool kWine = false;
#endif

class Registry : public kstest::KeyTest {
protected:
    void SetUp() override
    {
        kstest::StoreTest::SetUp();
        base_ = std::string(kBase) + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, base_.c_str(), &key_)) << base_;
        parent_ = key_;
    }
    void TearDown() override
    {
        if (key_ != NULL)
            RegCloseKey(key_);
        kstest::StoreTest::TearDown();
    }
    // The path below HKEY_LOCAL_MACHINE of `below` under the test's key.
    std::string Path(const std::string &below) const { return below.empty() ? base_ : base_ + "\\" + below; }
    std::string base_;
    HKEY key_ = NULL; // the test's own key
};

// ---- paths ----

struct OpenCase {
    std::string path;
    LONG status;
    DWORD id; // the "Id" of the key it opens, when it opens one
};

TEST_F(Registry, OpenFollowsThePathRules)
{
    HKEY c = Create("A\\B\\C");
    SetDword(c, "Id", 3);
    RegCloseKey(c);
    HKEY again = NULL; // a second handle to the test's key
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, base_.c_str(), &again));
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
        // A name over 255 characters: Wine only looks it up, and finds nothing.
        {"A\\" + longName, kWine ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER, 0},
        {"A\\" + longName.substr(1), ERROR_FILE_NOT_FOUND, 0},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const OpenCase &test = cases[i];
        HKEY key = (HKEY)0x1;
        EXPECT_EQ(test.status, RegOpenKeyA(key_, test.path.c_str(), &key)) << i << ": " << test.path;
        if (test.status != ERROR_SUCCESS) {
            EXPECT_EQ(NULL, key) << i;
            continue;
        }
        EXPECT_EQ(test.id, GetDword(key, "Id")) << i;
        RegCloseKey(key);
        // The same path relative to another handle to the same key.
        key = (HKEY)0x1;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(again, test.path.c_str(), &key)) << i;
        RegCloseKey(key);
    }
    RegCloseKey(again);
}

TEST_F(Registry, EmptyOrNullPathOpensTheKeyItselfAsANewHandle)
{
    HKEY b = Create("A\\B");
    SetDword(b, "Id", 2);
    long before = SeamOpenKeyCount();
    for (LPCSTR path : {(LPCSTR)NULL, ""}) {
        for (bool create : {false, true}) {
            HKEY again = (HKEY)0x1;
#ifdef _WIN32
            if (!create) {
                // Wine's RegOpenKeyA, as Windows documents it, hands back the
                // handle it was given for a NULL or empty path; asked without the
                // test seam, which would count that handle as opened once more.
                typedef LONG(WINAPI * OpenKey)(HKEY, LPCSTR, PHKEY);
                OpenKey open = reinterpret_cast<OpenKey>(
                    reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("advapi32.dll"), "RegOpenKeyA")));
                ASSERT_TRUE(open != NULL);
                again = (HKEY)0x1;
                ASSERT_EQ(ERROR_SUCCESS, open(b, path, &again));
                EXPECT_EQ(b, again);
                continue;
            }
#endif
            LONG status = create ? RegCreateKeyA(b, path, &again) : RegOpenKeyA(b, path, &again);
            ASSERT_EQ(ERROR_SUCCESS, status) << create;
            EXPECT_NE(b, again) << create;
            EXPECT_EQ(before + 1, SeamOpenKeyCount()) << create;
            EXPECT_EQ(2u, GetDword(again, "Id")) << create;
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

TEST_F(Registry, CreateFollowsThePathRules)
{
    const std::string name255(255, 'x'), name256(256, 'y');
    const std::vector<CreateCase> cases = {
        {"P\\\\Q\\", ERROR_SUCCESS, "P", {"Q"}},
        {"Dots\\..\\Y", ERROR_SUCCESS, "Dots", {".."}},
        {"Dots\\..", ERROR_SUCCESS, "Dots", {".."}},
        {"Long\\" + name255, ERROR_SUCCESS, "Long", {name255}},
        // Wine's ANSI registry functions refuse a path over 260 characters
        // (MAX_PATH) with 234 before they look at its names, and leave the
        // output as it was.
        {"Long\\" + name256, kWine ? ERROR_MORE_DATA : ERROR_INVALID_PARAMETER, "Long", {name255}},
        {"Refused\\" + name256 + "\\Z", kWine ? ERROR_MORE_DATA : ERROR_INVALID_PARAMETER, "", {"Dots", "Long", "P"}},
        {"\\Lead", ERROR_BAD_PATHNAME, "", {"Dots", "Long", "P"}},
        {"Space \\ . \\", ERROR_SUCCESS, "Space ", {" . "}},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const CreateCase &test = cases[i];
        HKEY key = (HKEY)0x1;
        EXPECT_EQ(test.status, RegCreateKeyA(key_, test.path.c_str(), &key)) << i << ": " << test.path;
        if (test.status == ERROR_SUCCESS)
            RegCloseKey(key);
        else
            EXPECT_EQ(kWine && test.status == ERROR_MORE_DATA ? (HKEY)0x1 : NULL, key) << i;
        EXPECT_EQ(test.names, kstest::SubkeyNames(Path(test.parent))) << i << ": " << test.path;
    }
    EXPECT_TRUE(kstest::KeyExists(Path("Dots\\..\\Y")));
    EXPECT_FALSE(kstest::KeyExists(Path("Y")));
}

// ---- case ----

TEST_F(Registry, NamesAreCaseInsensitiveAndCasePreserving)
{
    HKEY first = Create("Top\\MixedCase");
    HKEY second = Create("TOP\\mixedcase");
    SetDword(first, "Value", 1);
    SetDword(second, "VALUE", 2); // the same value, replaced
    EXPECT_EQ(2u, GetDword(first, "vAlUe"));
    EXPECT_EQ(std::vector<std::string>{"Top"}, kstest::SubkeyNames(Path("")));
    EXPECT_EQ(std::vector<std::string>{"MixedCase"}, kstest::SubkeyNames(Path("top")));
    EXPECT_EQ(std::vector<std::string>{"Value"}, kstest::ValueNames(Path("Top\\MixedCase")));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(second, "value"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(first, "Value"));
    RegCloseKey(first);
    RegCloseKey(second);
    // Bytes above 0x7F: the POSIX store folds ASCII only, so "\xE9t\xE9" and
    // "\xC9T\xC9" are two keys. Wine converts the ANSI name (code page 1252) to
    // Unicode and folds that, so they are one key there.
    kstest::CreateKey(Path("Top\\\xE9t\xE9"));
    kstest::CreateKey(Path("Top\\\xC9T\xC9"));
    EXPECT_EQ(kWine ? 2u : 3u, kstest::SubkeyNames(Path("Top")).size());
}

// Value names of every length around the eight bytes folded at a time, read
// back in another case, each finding its own value and not its neighbours'.
TEST_F(Registry, ValueNamesOfAnyLengthAreFoundInAnyCase)
{
    HKEY key = Create("Top\\Lengths");
    const std::string letters = "aBcDeFgHiJkLmNoPqRsTuVwXyZ";
    std::vector<std::string> names;
    for (size_t length : {1, 7, 8, 9, 15, 16, 17, 26})
        names.push_back(letters.substr(0, length));
    names.push_back(std::string(255, 'q') + "Z");
    for (size_t i = 0; i < names.size(); i++)
        SetDword(key, names[i].c_str(), (DWORD)i + 1);
    for (size_t i = 0; i < names.size(); i++) {
        std::string other = names[i];
        for (char &c : other)
            c = (char)(c >= 'a' && c <= 'z' ? c - 32 : c >= 'A' && c <= 'Z' ? c + 32 : c);
        EXPECT_EQ((DWORD)i + 1, GetDword(key, other.c_str())) << names[i];
    }
    EXPECT_EQ(names, kstest::ValueNames(Path("Top\\Lengths")));
    RegCloseKey(key);
}

// The subkeys of a key an enumeration step answered are found as the store
// holds them at each open: after this thread or another one (another
// connection) made or deleted some, and with more subkeys than a few.
TEST_F(Registry, SubkeysOfAnEnumeratedKeyAreFoundAsTheStoreHoldsThem)
{
    RegCloseKey(Create("List\\E\\A"));
    RegCloseKey(Create("List\\E\\B"));
    HKEY list = Open("List");
    HKEY e = Open("List\\E");
    auto step = [&] {
        char name[MAX_PATH] = "";
        EXPECT_EQ(ERROR_SUCCESS, RegEnumKeyA(list, 0, name, sizeof name));
        EXPECT_STREQ("E", name);
    };
    auto opens = [&](const char *below) {
        HKEY key = NULL;
        LONG status = RegOpenKeyA(e, below, &key);
        if (key != NULL)
            RegCloseKey(key);
        return status;
    };
    auto elsewhere = [](auto work) { std::thread(work).join(); };

    step();
    EXPECT_EQ(ERROR_SUCCESS, opens("A"));
    EXPECT_EQ(ERROR_SUCCESS, opens("b"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, opens("C"));
    RegCloseKey(Create("List\\E\\C"));
    EXPECT_EQ(ERROR_SUCCESS, opens("C"));
    step();
    EXPECT_EQ(ERROR_SUCCESS, opens("C"));

    step();
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, opens("D"));
    elsewhere([&] { kstest::CreateKey(Path("List\\E\\D")); });
    EXPECT_EQ(ERROR_SUCCESS, opens("D"));
    step();
    EXPECT_EQ(ERROR_SUCCESS, opens("A"));
    elsewhere([&] { EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, Path("List\\E\\A").c_str())); });
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, opens("A"));
    step();
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, opens("X"));
    elsewhere([&] { kstest::CreateKey(Path("List\\E\\X")); });
    EXPECT_EQ(ERROR_SUCCESS, opens("X"));
    step();
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(e, "B"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, opens("B"));

    // C, D, X and four more.
    for (const char *name : {"F", "G", "H", "I"})
        RegCloseKey(Create(std::string("List\\E\\") + name));
    step();
    for (const char *name : {"C", "D", "X", "F", "G", "H", "I"})
        EXPECT_EQ(ERROR_SUCCESS, opens(name)) << name;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, opens("Z"));
    step();
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(e, "F"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, opens("F"));
    RegCloseKey(e);
    RegCloseKey(list);
}

// ---- enumeration ----

TEST_F(Registry, SubkeysEnumerateInCaseInsensitiveOrder)
{
    for (const char *name : {"beta", "Alpha", "_under", "Charlie", "alpha_2", "Zulu", "alphaB", "10", "~tilde", "zulu"})
        kstest::CreateKey(Path(std::string("E\\") + name));
    // The POSIX store folds to upper case, as Windows does, so '_' sorts after
    // the letters; Wine folds to lower case, so '_' sorts before them.
    const std::vector<std::string> expected =
        kWine ? std::vector<std::string>{"10",   "_under",  "Alpha", "alpha_2", "alphaB",
                                         "beta", "Charlie", "Zulu",  "~tilde"}
              : std::vector<std::string>{"10",      "Alpha", "alphaB", "alpha_2", "beta",
                                         "Charlie", "Zulu",  "_under", "~tilde"};
    DWORD at = 0; // where "alpha_2" is
    while (at < expected.size() && expected[at] != "alpha_2")
        at++;
    EXPECT_EQ(expected, kstest::SubkeyNames(Path("E")));

    // Any index, in any order, gives the same answer as stepping.
    HKEY key = Open("E");
    char name[MAX_PATH];
    for (DWORD index : {4u, 4u, 5u, 0u, 8u, 2u, 3u, 7u, 1u, 6u}) {
        memset(name, 0xBD, sizeof name);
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
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyA(key, at, small, 7)); // "alpha_2" needs 8
    EXPECT_EQ(std::string(8, '\xBD'), std::string(small, 8));
    EXPECT_EQ(ERROR_SUCCESS, RegEnumKeyA(key, at, small, 8));
    EXPECT_STREQ("alpha_2", small);
    RegCloseKey(key);

    // A key without subkeys, and the test's key with one.
    HKEY leaf = Open("E\\beta");
    memset(name, 0xBD, sizeof name);
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyA(leaf, 0, name, MAX_PATH));
    RegCloseKey(leaf);
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyA(key_, 0, name, MAX_PATH));
    EXPECT_STREQ("E", name);
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyA(key_, 1, name, MAX_PATH));
}

// ---- values ----

struct ValueCase {
    const char *what;
    DWORD type;
    std::string bytes;
    std::string wine = {}; // what Wine reads back, where it differs
};

TEST_F(Registry, ValuesKeepTheirTypeAndExactBytes)
{
    std::string binary;
    for (int i = 0; i < 256; i++)
        binary.push_back((char)i);
    std::string large(100000, '\0');
    for (size_t i = 0; i < large.size(); i++)
        large[i] = (char)(i * 31 + 7);
    const std::vector<ValueCase> cases = {
        {"string with zero", REG_SZ, std::string("abc", 4)},
        // Wine keeps a string as Unicode and gives it back with its terminator.
        {"string without zero", REG_SZ, "abc", std::string("abc", 4)},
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
    for (size_t i = 0; i < cases.size(); i++) {
        const ValueCase &test = cases[i];
        const BYTE *data = reinterpret_cast<const BYTE *>(test.bytes.data());
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, test.what, 0, test.type, data, (DWORD)test.bytes.size()))
            << i << ": " << test.what;
        const std::string &stored = kWine && !test.wine.empty() ? test.wine : test.bytes;
        DWORD size = (DWORD)stored.size();

        // Size and type only.
        DWORD type = 0xBDBDBDBD, needed = 0xBDBDBDBD;
        ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, test.what, NULL, &type, NULL, &needed)) << i;
        EXPECT_EQ(test.type, type) << i << ": " << test.what;
        EXPECT_EQ(size, needed) << i << ": " << test.what;
        // Type only, and existence only.
        EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, test.what, NULL, &type, NULL, NULL)) << i;
        EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, test.what, NULL, NULL, NULL, NULL)) << i;

        // A larger buffer: the exact bytes, the stored size, the rest untouched.
        std::string buffer(size + 8, '\xBD');
        DWORD offered = (DWORD)buffer.size();
        type = 0xBDBDBDBD;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegQueryValueExA(key, test.what, NULL, &type, reinterpret_cast<BYTE *>(buffer.data()), &offered))
            << i;
        EXPECT_EQ(test.type, type) << i << ": " << test.what;
        EXPECT_EQ(size, offered) << i << ": " << test.what;
        EXPECT_EQ(stored, buffer.substr(0, size)) << i << ": " << test.what;
        EXPECT_EQ(std::string(8, '\xBD'), buffer.substr(size)) << i << ": " << test.what;

        // A buffer one byte short: ERROR_MORE_DATA, the needed size, the type,
        // and nothing written.
        if (size > 0) {
            std::string shortBuffer(size - 1 + 4, '\xBD');
            DWORD shortSize = size - 1;
            type = 0xBDBDBDBD;
            EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(key, test.what, NULL, &type,
                                                        reinterpret_cast<BYTE *>(shortBuffer.data()), &shortSize))
                << i;
            EXPECT_EQ(size, shortSize) << i << ": " << test.what;
            EXPECT_EQ(test.type, type) << i << ": " << test.what;
            EXPECT_EQ(std::string(shortBuffer.size(), '\xBD'), shortBuffer) << i << ": " << test.what;
        }
        // The helper that reads as another program would.
        DWORD readType = 0;
        std::string readBytes;
        ASSERT_TRUE(kstest::ReadValue(Path("Values"), test.what, &readType, &readBytes)) << i;
        EXPECT_EQ(test.type, readType) << i << ": " << test.what;
        EXPECT_EQ(stored, readBytes) << i << ": " << test.what;
    }
    // A 2-byte REG_DWORD read into a 4-byte field changes only its first two bytes.
    DWORD field = 0xBDBDBDBD, size = 4;
    ASSERT_EQ(ERROR_SUCCESS,
              RegQueryValueExA(key, "two-byte dword", NULL, NULL, reinterpret_cast<BYTE *>(&field), &size));
    EXPECT_EQ(2u, size);
    EXPECT_EQ(0xBDBD0605u, field);
    RegCloseKey(key);
}

// ---- errors every target gives ----

struct StatusCase {
    const char *what;
    LONG (*call)(HKEY key); // on the test's key, which holds "Present" and no subkey
    LONG status;
};

TEST_F(Registry, StatusesOfAbsentNamesAndBadPaths)
{
    SetDword(key_, "Present", 1);
    const std::vector<StatusCase> cases = {
        {"delete absent value", [](HKEY k) { return RegDeleteValueA(k, "Absent"); }, ERROR_FILE_NOT_FOUND},
        {"query absent value",
         [](HKEY k) {
             DWORD s = 0xBDBDBDBD;
             return RegQueryValueExA(k, "Absent", NULL, NULL, NULL, &s);
         },
         ERROR_FILE_NOT_FOUND},
        {"delete absent key", [](HKEY k) { return RegDeleteKeyA(k, "Absent"); }, ERROR_FILE_NOT_FOUND},
        {"delete with a leading backslash", [](HKEY k) { return RegDeleteKeyA(k, "\\Present"); }, ERROR_BAD_PATHNAME},
        {"open absent key",
         [](HKEY k) {
             HKEY out = (HKEY)0x1;
             return RegOpenKeyA(k, "Absent", &out);
         },
         ERROR_FILE_NOT_FOUND},
        {"enumerate a key without subkeys",
         [](HKEY k) {
             char n[8];
             return RegEnumKeyA(k, 0, n, sizeof n);
         },
         ERROR_NO_MORE_ITEMS},
    };
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(cases[i].status, cases[i].call(key_)) << i << ": " << cases[i].what;
    EXPECT_EQ(std::vector<std::string>{"Present"}, kstest::ValueNames(Path("")));
    EXPECT_TRUE(kstest::SubkeyNames(Path("")).empty());
}

// ---- deleted keys and the subtree delete ----

TEST_F(Registry, HandlesToADeletedKeyGiveKeyDeleted)
{
    HKEY a = Create("Gone");
    HKEY b = Create("Gone\\Below");
    SetDword(b, "V", 1);
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(key_, "gone"));
    for (HKEY key : {a, b}) {
        HKEY out = (HKEY)0x1;
        DWORD size = 4, length = 8;
        char name[8];
        // Wine's RegOpenKeyA hands back the handle it was given for a NULL path
        // without looking at the key.
        if (!kWine) {
            EXPECT_EQ(ERROR_KEY_DELETED, RegOpenKeyA(key, NULL, &out));
            EXPECT_EQ(NULL, out);
        }
        EXPECT_EQ(ERROR_KEY_DELETED, RegOpenKeyA(key, "Below", &out));
        EXPECT_EQ(NULL, out);
        out = (HKEY)0x1;
        EXPECT_EQ(ERROR_KEY_DELETED, RegCreateKeyA(key, "New", &out));
        EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExA(key, "V", NULL, NULL, NULL, &size));
        EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExA(key, "V", 0, REG_NONE, NULL, 0));
        EXPECT_EQ(ERROR_KEY_DELETED, RegDeleteValueA(key, "V"));
        EXPECT_EQ(ERROR_KEY_DELETED, RegDeleteKeyA(key, "Below"));
        EXPECT_EQ(ERROR_KEY_DELETED, RegEnumKeyA(key, 0, name, sizeof name));
        EXPECT_EQ(ERROR_KEY_DELETED, RegEnumValueA(key, 0, name, &length, NULL, NULL, NULL, NULL));
    }
    EXPECT_FALSE(kstest::KeyExists(Path("Gone")));
    // A key made again at the same path is another key: old handles stay deleted.
    kstest::CreateKey(Path("Gone\\Below"));
    EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExA(b, "V", 0, REG_NONE, NULL, 0));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(a));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(b));
}

TEST_F(Registry, DeleteRemovesTheWholeSubtreeAndNothingElse)
{
    kstest::WriteDword(Path("Tree"), "T", 1);
    kstest::WriteDword(Path("Tree\\A"), "A", 1);
    kstest::WriteDword(Path("Tree\\A\\B\\C"), "C", 1);
    kstest::WriteDword(Path("Tree\\A\\B2"), "B2", 1);
    kstest::WriteDword(Path("Tree\\A2"), "A2", 1);
    kstest::WriteDword(Path("TreeSibling"), "S", 1);

    HKEY tree = Open("Tree");
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(tree, "a\\"));
    EXPECT_EQ(std::vector<std::string>{"A2"}, kstest::SubkeyNames(Path("Tree")));
    EXPECT_EQ(std::vector<std::string>{"T"}, kstest::ValueNames(Path("Tree")));
    EXPECT_EQ(std::vector<std::string>{"A2"}, kstest::ValueNames(Path("Tree\\A2")));
    // Made again, the keys hold nothing of before.
    kstest::CreateKey(Path("Tree\\A\\B\\C"));
    EXPECT_TRUE(kstest::ValueNames(Path("Tree\\A")).empty());
    EXPECT_TRUE(kstest::ValueNames(Path("Tree\\A\\B\\C")).empty());
    EXPECT_EQ(std::vector<std::string>{"B"}, kstest::SubkeyNames(Path("Tree\\A")));

    // NULL or "" names the key itself; the caller's handle stays open and
    // answers that its key is gone.
    HKEY a = Open("Tree\\A");
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(a, ""));
    EXPECT_EQ(ERROR_KEY_DELETED, RegDeleteKeyA(a, NULL));
    EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExA(a, "V", 0, REG_NONE, NULL, 0));
    RegCloseKey(a);
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(key_, "Tree"));
    EXPECT_EQ(std::vector<std::string>{"TreeSibling"}, kstest::SubkeyNames(Path("")));
    EXPECT_EQ(std::vector<std::string>{"S"}, kstest::ValueNames(Path("TreeSibling")));
    char name[8];
    EXPECT_EQ(ERROR_KEY_DELETED, RegEnumKeyA(tree, 0, name, sizeof name));
    RegCloseKey(tree);
}

} // namespace
