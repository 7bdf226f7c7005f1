// test_store.cpp - the registry tree below the settings root: key paths, the key
// operations and the value codec, run inside real frames on the real store.
#include "support/support.h"

#include "store/store.h"

#include <string>

namespace {

using kstest::KeyExists;
using kstest::SettingsPath;

// Exercises the registry layer from the bottom up: path forming, then creating, opening and
// deleting keys, then writing and reading values. Store calls that take a frame run inside
// InFrame, which hands the body a Frame and returns its status, so keys left open are closed when
// the frame ends. The kstest helpers prepare and inspect the tree without the code under test.
// Application keys come first, since event and menu keys can't be made without one.
class Store : public kstest::StoreTest {};

// Runs a body inside a frame; the frame's cleanup closes what the body left open.
template <typename F> DWORD InFrame(F body)
{
    // The lambda given to FrameRun captures nothing, so it can convert to a plain function
    // pointer, and the body has to reach it through this static. Each lambda has a type of its own
    // and so a separate static here, but a body that entered its own InFrame call again would
    // overwrite the pointer.
    static F *current;
    current = &body;
    return FrameRun([](Frame *frame, void *) -> DWORD { return (*current)(frame); }, nullptr);
}

std::string Repeat(char c, size_t n)
{
    return std::string(n, c);
}

TEST_F(Store, SettingsRootIsFixedAndEndsInBackslash)
{
    EXPECT_STREQ("Software\\Kovane\\Kovane Shared Components\\Tessary\\Settings\\", SettingsRoot);
}

TEST_F(Store, PathsAreFormedOrRefusedAtTheBufferLimit)
{
    const size_t root = strlen(SettingsRoot);
    // The root has 58 characters and MAX_PATH is 260 with the terminating zero, so the longest
    // application name has 201 characters and 202 are refused. The 5000 case lies far beyond the
    // buffer.
    struct Case {
        size_t appLength;
        LONG status;
    } cases[] = {
        {1, ERROR_SUCCESS},
        {MAX_PATH - 1 - root, ERROR_SUCCESS}, // exactly 259 characters
        {MAX_PATH - root, ERROR_FILENAME_EXCED_RANGE},
        {5000, ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Case &c : cases) {
        // The 16 extra bytes and the fill pattern make a write past MAX_PATH visible without
        // damaging the stack.
        char path[MAX_PATH + 16];
        memset(path, 0x5A, sizeof path);
        std::string app = Repeat('a', c.appLength);
        EXPECT_EQ(c.status, FormAppPath(path, app.c_str())) << c.appLength;
        if (c.status == ERROR_SUCCESS) {
            EXPECT_EQ(std::string(SettingsRoot) + app, path);
        } else {
            EXPECT_EQ(0x5A, path[0]) << "nothing written for a refused path";
        }
        EXPECT_EQ(0x5A, path[MAX_PATH]) << "nothing written past the buffer";
    }

    char path[MAX_PATH];
    EXPECT_EQ(ERROR_SUCCESS, FormEventSubpath(path, "E"));
    EXPECT_STREQ("Events\\E", path);
    // The menu group carries the application's name, so that name appears twice in a full menu
    // path, as in A\Menus\A\M.
    EXPECT_EQ(ERROR_SUCCESS, FormMenuGroupSubpath(path, "A"));
    EXPECT_STREQ("Menus\\A", path);
    EXPECT_EQ(ERROR_SUCCESS, FormMenuItemSubpath(path, "A", "M"));
    EXPECT_STREQ("Menus\\A\\M", path);
    // The limit holds for the subpath alone, without the root: "Events\" is 7 characters, so 252
    // more make 259 and fit, while 253 make 260 and don't.
    EXPECT_EQ(ERROR_SUCCESS, FormEventSubpath(path, Repeat('e', 252).c_str()));
    EXPECT_EQ(ERROR_FILENAME_EXCED_RANGE, FormEventSubpath(path, Repeat('e', 253).c_str()));
    // Neither name is too long alone, but 6 + 200 + 1 + 53 characters make 260.
    EXPECT_EQ(ERROR_FILENAME_EXCED_RANGE, FormMenuItemSubpath(path, Repeat('a', 200).c_str(), Repeat('m', 53).c_str()));
}

TEST_F(Store, CreateAppKeyMakesTheWholeChainAndStampsVersion)
{
    // Starting without even the top key proves that the call makes each level itself.
    ASSERT_FALSE(KeyExists("Software\\Kovane"));
    BOOL created = FALSE;
    EXPECT_EQ(ERROR_SUCCESS, InFrame([&](Frame *f) -> DWORD {
                  HKEY key;
                  LONG status = CreateAppKey(f, "App", &key, &created);
                  EXPECT_NE(nullptr, key);
                  // Closes the key by hand. The next test leaves its key open, so both ways of
                  // ending a frame are covered.
                  FrameCloseKey(f, &key);
                  return status;
              }));
    EXPECT_TRUE(created);
    DWORD type = 0;
    std::string bytes;
    ASSERT_TRUE(kstest::ReadValue(SettingsPath("App"), "Version", &type, &bytes));
    EXPECT_EQ(REG_DWORD, type);
    DWORD version = 0;
    ASSERT_EQ(4u, bytes.size());
    // Copying the bytes avoids reading a DWORD through a char pointer that may not be aligned for
    // it.
    memcpy(&version, bytes.data(), 4);
    EXPECT_EQ(0x00020000u, version);
}

TEST_F(Store, CreateAppKeyLeavesAnExistingKeyAlone)
{
    struct Case {
        const char *name;
        bool withVersion;
    } cases[] = {{"NoVersion", false}, {"OtherVersion", true}};
    for (const Case &c : cases) {
        kstest::CreateKey(SettingsPath(c.name));
        if (c.withVersion)
            kstest::WriteDword(SettingsPath(c.name), "Version", 7);
        // Starts as TRUE so that the call has to write FALSE. The test above starts from FALSE for
        // the same reason.
        BOOL created = TRUE;
        EXPECT_EQ(ERROR_SUCCESS, InFrame([&](Frame *f) -> DWORD {
                      HKEY key;
                      return CreateAppKey(f, c.name, &key, &created); // left open: the frame closes it
                  }));
        EXPECT_FALSE(created) << c.name;
        std::string bytes;
        // Version is stamped only when the key is new: it isn't added to a key that lacks it, and
        // a different number isn't replaced.
        bool has = kstest::ReadValue(SettingsPath(c.name), "Version", nullptr, &bytes);
        EXPECT_EQ(c.withVersion, has) << c.name;
        if (has) {
            // The first byte is the low one in little-endian order, enough to recognise 7.
            EXPECT_EQ(7, bytes[0]) << c.name;
        }
    }
}

TEST_F(Store, EventAndMenuKeysNeedARegisteredApplication)
{
    // Runs create, open and delete for both kinds of key, each in a frame of its own.
    for (int op = 0; op < 6; op++) {
        LONG status = InFrame([&](Frame *f) -> DWORD {
            HKEY key = nullptr;
            switch (op) {
            case 0:
                return CreateEventKey(f, "Nobody", "E", &key);
            case 1:
                return CreateMenuKey(f, "Nobody", "M", &key);
            case 2:
                return OpenEventKey(f, "Nobody", "E", &key);
            case 3:
                return OpenMenuKey(f, "Nobody", "M", &key);
            case 4:
                return DeleteEventKey(f, "Nobody", "E");
            default:
                return DeleteMenuKey(f, "Nobody", "M");
            }
        });
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, status) << op;
    }
    // The two create calls must not make the application key on the way to the key they were asked
    // for.
    EXPECT_FALSE(KeyExists(SettingsPath("Nobody")));
}

TEST_F(Store, EventKeysLiveBelowEventsAndDeleteWithTheirSubkeys)
{
    kstest::CreateKey(SettingsPath("A"));
    ASSERT_EQ(ERROR_SUCCESS, InFrame([](Frame *f) -> DWORD {
                  HKEY key;
                  LONG status = CreateEventKey(f, "A", "E", &key);
                  if (status == ERROR_SUCCESS)
                      status = WriteRegValue(key, "DisplayName", REG_SZ, "shown");
                  return status;
              }));
    EXPECT_TRUE(KeyExists(SettingsPath("A\\Events\\E")));
    // Opening or creating an existing event key opens it.
    EXPECT_EQ(ERROR_SUCCESS, InFrame([](Frame *f) -> DWORD {
                  HKEY key;
                  LONG status = CreateEventKey(f, "A", "E", &key);
                  // This replaces the handle in key while the first one is still open. The frame
                  // has to close both, so it can't depend on the caller's variable.
                  EXPECT_EQ(ERROR_SUCCESS, OpenEventKey(f, "A", "e", &key)); // names ignore case
                  return status;
              }));
    // A plain RegDeleteKey refuses a key that has subkeys on Windows, so these two prove that
    // DeleteEventKey removes the whole subtree.
    kstest::CreateKey(SettingsPath("A\\Events\\E\\DefaultSchedule"));
    kstest::CreateKey(SettingsPath("A\\Events\\E\\CurrentSchedule"));
    EXPECT_EQ(ERROR_SUCCESS, InFrame([](Frame *f) -> DWORD { return DeleteEventKey(f, "A", "E"); }));
    EXPECT_FALSE(KeyExists(SettingsPath("A\\Events\\E")));
    EXPECT_TRUE(KeyExists(SettingsPath("A\\Events")));
    // A second delete reports the missing key instead of passing as a success.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, InFrame([](Frame *f) -> DWORD { return DeleteEventKey(f, "A", "E"); }));
}

TEST_F(Store, MenuItemsLiveBelowTheMenuGroupKeyWhichStays)
{
    kstest::CreateKey(SettingsPath("A"));
    ASSERT_EQ(ERROR_SUCCESS, InFrame([](Frame *f) -> DWORD {
                  HKEY key;
                  return CreateMenuKey(f, "A", "M", &key);
              }));
    EXPECT_TRUE(KeyExists(SettingsPath("A\\Menus\\A\\M")));
    EXPECT_EQ(ERROR_SUCCESS, InFrame([](Frame *f) -> DWORD {
                  HKEY key;
                  return OpenMenuKey(f, "A", "M", &key);
              }));
    EXPECT_EQ(ERROR_SUCCESS, InFrame([](Frame *f) -> DWORD { return DeleteMenuKey(f, "A", "M"); }));
    EXPECT_FALSE(KeyExists(SettingsPath("A\\Menus\\A\\M")));
    EXPECT_TRUE(KeyExists(SettingsPath("A\\Menus\\A")));
}

TEST_F(Store, OverlongNamesAreRefusedBeforeAnythingIsCreated)
{
    kstest::CreateKey(SettingsPath("A"));
    // 300 characters break the 259 limit before any prefix is added.
    const std::string longName = Repeat('x', 300);
    for (int op = 0; op < 3; op++) {
        LONG status = InFrame([&](Frame *f) -> DWORD {
            HKEY key = nullptr;
            BOOL created;
            switch (op) {
            case 0:
                return CreateAppKey(f, longName.c_str(), &key, &created);
            case 1:
                return CreateEventKey(f, "A", longName.c_str(), &key);
            default:
                return CreateMenuKey(f, "A", longName.c_str(), &key);
            }
        });
        EXPECT_EQ(ERROR_FILENAME_EXCED_RANGE, status) << op;
    }
    // The listing must show "A" alone, so the refused application name left nothing behind, not
    // even a shortened key.
    EXPECT_EQ(std::vector<std::string>{"A"}, kstest::SubkeyNames(SettingsPath("")));
    // The path has to be checked before its first level is made. Otherwise a refused event or menu
    // name would leave an empty parent key.
    EXPECT_TRUE(kstest::SubkeyNames(SettingsPath("A")).empty()) << "no Events or Menus key made";
}

TEST_F(Store, BackslashesInNamesArePathParts)
{
    kstest::CreateKey(SettingsPath("A"));
    ASSERT_EQ(ERROR_SUCCESS, InFrame([](Frame *f) -> DWORD {
                  HKEY key;
                  // The name goes into the path unchanged, so this one event name makes two key
                  // levels, Group and Job below it.
                  return CreateEventKey(f, "A", "Group\\Job", &key);
              }));
    EXPECT_TRUE(KeyExists(SettingsPath("A\\Events\\Group\\Job")));
}

// The codec: what a write stores, and what a read gives back.
TEST_F(Store, WritesStoreStringsWithTheirZeroAndNumbersAsFourBytes)
{
    const std::string path = SettingsPath("A");
    kstest::CreateKey(path);
    DWORD zero = 0, five = 5;
    // An empty string and a null pointer both delete the value, so "no text" has a single stored
    // form. A number is deleted only by a null pointer, because 0 is a real value and is stored as
    // four zero bytes.
    struct Case {
        const char *name;
        DWORD type;
        const void *data;
        bool stored;
        // The strings in the table are built with a length, since a plain literal would stop at
        // its first zero byte.
        std::string bytes;
    } cases[] = {
        {"Three", REG_SZ, "abc", true, std::string("abc\0", 4)},
        {"Empty", REG_SZ, "", false, ""},
        {"NullString", REG_SZ, nullptr, false, ""},
        {"Zero", REG_DWORD, &zero, true, std::string("\0\0\0\0", 4)},
        {"Five", REG_DWORD, &five, true, std::string("\5\0\0\0", 4)},
        {"NullNumber", REG_DWORD, nullptr, false, ""},
    };
    for (const Case &c : cases) {
        // The old value has another type, so a write that kept the type, or a delete that did
        // nothing, would show.
        kstest::WriteValue(path, c.name, REG_BINARY, "old"); // replaced or deleted
        EXPECT_EQ(ERROR_SUCCESS, InFrame([&](Frame *f) -> DWORD {
                      HKEY key;
                      LONG status = OpenAppKey(f, "A", &key);
                      return status ? status : WriteRegValue(key, c.name, c.type, c.data);
                  }))
            << c.name;
        DWORD type = 0;
        std::string bytes;
        EXPECT_EQ(c.stored, kstest::ReadValue(path, c.name, &type, &bytes)) << c.name;
        if (c.stored) {
            EXPECT_EQ(c.type, type) << c.name;
            EXPECT_EQ(c.bytes, bytes) << c.name;
        }
    }
    // Deleting a value that does not exist is no failure.
    EXPECT_EQ(ERROR_SUCCESS, InFrame([](Frame *f) -> DWORD {
                  HKEY key;
                  LONG status = OpenAppKey(f, "A", &key);
                  return status ? status : WriteRegValue(key, "NeverThere", REG_SZ, nullptr);
              }));
}

TEST_F(Store, StringReadsAlwaysGiveTerminatedBlocks)
{
    const std::string path = SettingsPath("A");
    // A string read ignores the stored type and takes the bytes as they are: the number with bytes
    // 41 42 00 00 reads as "AB". A terminator is added when the data has none. A value of zero
    // bytes gives an allocated empty string, not NULL.
    struct Case {
        const char *name;
        DWORD type;
        std::string stored;
        const char *read;
    } cases[] = {
        {"Plain", REG_SZ, std::string("abc\0", 4), "abc"},
        {"NoZero", REG_SZ, "abc", "abc"},
        {"Binary", REG_BINARY, "xyz", "xyz"},
        {"Number", REG_DWORD, std::string("AB\0\0", 4), "AB"},
        {"ZeroBytes", REG_SZ, "", ""},
        {"InnerZero", REG_SZ, std::string("ab\0cd", 5), "ab"},
    };
    for (const Case &c : cases)
        kstest::WriteValue(path, c.name, c.type, c.stored);
    for (const Case &c : cases) {
        LPSTR field = nullptr;
        EXPECT_EQ(ERROR_SUCCESS, InFrame([&](Frame *f) -> DWORD {
                      HKEY key;
                      LONG status = OpenAppKey(f, "A", &key);
                      return status ? status : ReadRegValue(f, key, c.name, REG_SZ, &field);
                  }))
            << c.name;
        ASSERT_NE(nullptr, field) << c.name;
        EXPECT_STREQ(c.read, field) << c.name;
        // The string outlives the frame that read it, so it belongs to the caller, who has to
        // release it here.
        ReleaseField(REG_SZ, &field);
        EXPECT_EQ(nullptr, field);
    }
}

TEST_F(Store, FailedReadsLeaveTheFieldAsItWas)
{
    const std::string path = SettingsPath("A");
    kstest::WriteValue(path, "Long", REG_BINARY, "12345678");
    kstest::WriteValue(path, "Short", REG_DWORD, std::string("\x07\x00", 2));
    // Eight stored bytes don't fit a DWORD and are refused whole. Two bytes do fit and replace the
    // low half: EF BE AD DE becomes 07 00 AD DE, which is 0xDEAD0007. A caller that wants a clean
    // number therefore has to set the field before the read.
    struct Case {
        const char *name;
        DWORD type;
        LONG status;
        DWORD after; // the number field afterwards (starts as 0xDEADBEEF)
    } cases[] = {
        {"Absent", REG_DWORD, ERROR_FILE_NOT_FOUND, 0xDEADBEEF},
        {"Long", REG_DWORD, ERROR_MORE_DATA, 0xDEADBEEF},
        {"Short", REG_DWORD, ERROR_SUCCESS, 0xDEAD0007}, // only the stored two bytes land
        {"Absent", REG_SZ, ERROR_FILE_NOT_FOUND, 0},
    };
    for (const Case &c : cases) {
        DWORD number = 0xDEADBEEF;
        // Only a marker address that is never read as text. A successful string read would replace
        // it with a new block, so finding it unchanged proves that the field was left alone.
        LPSTR text = reinterpret_cast<LPSTR>(&number);
        void *field = c.type == REG_SZ ? static_cast<void *>(&text) : &number;
        EXPECT_EQ(c.status, static_cast<LONG>(InFrame([&](Frame *f) -> DWORD {
                      HKEY key;
                      LONG status = OpenAppKey(f, "A", &key);
                      return status ? status : ReadRegValue(f, key, c.name, c.type, field);
                  })))
            << c.name;
        if (c.type == REG_SZ) {
            EXPECT_EQ(reinterpret_cast<LPSTR>(&number), text) << c.name;
        } else {
            EXPECT_EQ(c.after, number) << c.name;
        }
    }
}

TEST_F(Store, AStringReadThatCannotAllocateReturns8AndLeavesTheField)
{
    kstest::WriteValue(SettingsPath("A"), "Name", REG_SZ, std::string("abc\0", 4));
    LPSTR field = nullptr;
    EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, InFrame([&](Frame *f) -> DWORD {
                  HKEY key;
                  LONG status = OpenAppKey(f, "A", &key);
                  if (status)
                      return status;
                  // Armed after the key is open, so that the failure hits the read and not an
                  // earlier allocation.
                  SeamFailAllocation(1);
                  return ReadRegValue(f, key, "Name", REG_SZ, &field);
              }));
    EXPECT_EQ(nullptr, field);
}

TEST_F(Store, ReleaseFieldFreesOnceAndLeavesNull)
{
    // LMEM_ZEROINIT without LMEM_MOVEABLE gives fixed memory, whose handle is the pointer itself,
    // so it can stand in a string field directly.
    LPSTR field = static_cast<LPSTR>(LocalAlloc(LMEM_ZEROINIT, 8));
    ReleaseField(REG_SZ, &field);
    EXPECT_EQ(nullptr, field);
    ReleaseField(REG_SZ, &field); // nothing left to free
    EXPECT_EQ(nullptr, field);
}

} // namespace
