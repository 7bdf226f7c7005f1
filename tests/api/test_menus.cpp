// test_menus.cpp - menu items through the public API: create (with the rollback
// of an item key the call made), delete, set, get and free, against the real
// store and a real host window that counts refreshes.
#include "support/support.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using kstest::KeyExists;
using kstest::SettingsPath;

// The cbSize a record must carry to be accepted. The tests use kSize - 1, kSize + 1 and 0 as sizes
// that must be refused.
const DWORD kSize = sizeof(KoSchedMenuParams);

// Adds only Register to the store fixture, because an item can only be created below an
// application that is already registered.
class Menus : public kstest::StoreTest {
protected:
    // Registers an application with no values but "Version".
    void Register(const char *app)
    {
        KoSchedAppParams p = {};
        p.cbSize = sizeof p;
        // A fatal failure here returns from Register only, so the calling test runs on and fails
        // at its own first call that needs the application.
        ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateApp(app, &p));
    }
};

// Builds a record with a valid cbSize that borrows the caller's strings without copying them, so
// they must outlive the record. A null argument stays a null field, which the store treats as
// "delete this value". The const_cast is needed only because the fields are LPSTR.
KoSchedMenuParams Item(const char *cmd, const char *icon)
{
    KoSchedMenuParams p = {};
    p.cbSize = kSize;
    p.ItemCmd = const_cast<LPSTR>(cmd);
    p.ItemIcon = const_cast<LPSTR>(icon);
    return p;
}

// A REG_SZ value of an item as stored, with its terminating zero; "<absent>" when missing.
std::string Stored(const std::string &below, const char *name)
{
    DWORD type = 0;
    std::string bytes;
    // A failed read counts as a missing value, so callers can compare against one marker string
    // instead of handling an error.
    if (!kstest::ReadValue(SettingsPath(below), name, &type, &bytes))
        return "<absent>";
    // The check is non-fatal because gtest's ASSERT macros need a function returning void, and
    // this one returns a string.
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type) << name;
    // The bytes come back raw, so "two" must be stored as four bytes, the last one zero. Emptiness
    // is tested first because back() on an empty string is undefined; a value of no bytes also
    // counts as unterminated.
    if (bytes.empty() || bytes.back() != '\0') {
        ADD_FAILURE() << name << " stored without its terminating zero";
        return bytes;
    }
    // Drops only the final zero, so a second terminator stored by mistake would stay in the result
    // and break the comparison.
    return bytes.substr(0, bytes.size() - 1);
}

// Makes a possibly null string comparable and printable, since building a std::string from null is
// undefined. Its marker differs from the one Stored gives for a missing registry value.
std::string Text(LPCSTR s)
{
    return s ? std::string(s) : std::string("<null>");
}

// Tells whether each byte after cbSize has the given value, padding included. Starting at sizeof
// p.cbSize relies on cbSize being the first member. The tests ask for 0 after a free or a failed
// lookup, and for 0xBD, the Poison fill, when a refused call must not have touched the record.
bool BodyIs(const KoSchedMenuParams &p, unsigned char byte)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&p);
    for (size_t i = sizeof p.cbSize; i < sizeof p; i++)
        if (bytes[i] != byte)
            return false;
    return true;
}

TEST_F(Menus, CreateStoresBothValuesBelowTheMenuGroupKeyAndRefreshesOnce)
{
    Register("A");
    // Created after Register, so the count covers only what the menu calls cause.
    kstest::Host host;
    KoSchedMenuParams p = Item("backup.exe /now", "backup.ico");
    ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateMenu("A", "Back up now", &p));
    EXPECT_EQ(1, host.refreshes());

    // The application's name occurs twice on the way to the item.
    const std::string item = "A\\Menus\\A\\Back up now";
    std::vector<std::string> names = kstest::ValueNames(SettingsPath(item));
    // Sorted because registry enumeration promises no order, while the expected list is in a fixed
    // one.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"ItemCmd", "ItemIcon"}), names) << "no Version on an item";
    EXPECT_EQ("backup.exe /now", Stored(item, "ItemCmd"));
    EXPECT_EQ("backup.ico", Stored(item, "ItemIcon"));
    // Only the item carries values; the group key above it is a plain container.
    EXPECT_TRUE(kstest::ValueNames(SettingsPath("A\\Menus\\A")).empty());

    KoSchedMenuParams got;
    // The garbage fill shows that the get sets the fields itself. cbSize is assigned afterwards so
    // that the size is valid whatever the fill wrote.
    kstest::Poison(&got);
    got.cbSize = kSize;
    ASSERT_EQ(ERROR_SUCCESS, KoSchedGetMenuParams("a", "BACK UP NOW", &got)); // names ignore case
    EXPECT_STREQ("backup.exe /now", got.ItemCmd);
    EXPECT_STREQ("backup.ico", got.ItemIcon);
    // The free zeroes everything after cbSize but keeps cbSize. The record therefore still passes
    // the size check, and the second free below meets null pointers instead of released ones.
    EXPECT_EQ(ERROR_SUCCESS, KoSchedFreeMenuParams(&got));
    EXPECT_EQ(kSize, got.cbSize);
    EXPECT_TRUE(BodyIs(got, 0));
    EXPECT_EQ(ERROR_SUCCESS, KoSchedFreeMenuParams(&got)) << "a second free finds nothing";
    EXPECT_EQ(1, host.refreshes()) << "get and free never refresh";
}

TEST_F(Menus, CreateOnAnExistingItemRewritesItAndNeverDeletesIt)
{
    Register("A");
    KoSchedMenuParams first = Item("one", "one.ico");
    ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateMenu("A", "M", &first));
    kstest::Host host;

    // The null icon must remove the "one.ico" left by the first create, which shows that a rewrite
    // replaces the whole item and does not merge with it.
    KoSchedMenuParams second = Item("two", nullptr);
    ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateMenu("A", "M", &second));
    EXPECT_EQ(1, host.refreshes());
    EXPECT_EQ("two", Stored("A\\Menus\\A\\M", "ItemCmd"));
    EXPECT_EQ("<absent>", Stored("A\\Menus\\A\\M", "ItemIcon"));

    // The write fails (the set's open of the application is refused: the first
    // two opens find the item, the third is the set's): the item existed, so it
    // stays as it was; the host hears of the attempt once.
    SeamFailRegistry("RegOpenKeyA", ERROR_ACCESS_DENIED, 3, 0);
    KoSchedMenuParams third = Item("three", "three.ico");
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), KoSchedCreateMenu("A", "M", &third));
    // One refresh from the successful rewrite plus one from the failed attempt.
    EXPECT_EQ(2, host.refreshes());
    EXPECT_EQ("two", Stored("A\\Menus\\A\\M", "ItemCmd"));
}

TEST_F(Menus, AFailedCreateDeletesOnlyTheItemKeyItMadeAndRefreshesOnce)
{
    Register("A");
    // Each case names the registry function to fail and which of its calls fails, counted from the
    // moment the failure is armed.
    struct Case {
        const char *what;
        const char *op;
        long nth;
        int refreshes; // 0: the item's key was never made
    } cases[] = {
        // Opens: the application and the item (absent), the application again
        // to create, then the set's two.
        {"the set cannot open the application", "RegOpenKeyA", 4, 1},
        {"the set cannot open the item", "RegOpenKeyA", 5, 1},
        // Creates: the menu group key, then the item.
        {"the item's key cannot be created", "RegCreateKeyA", 2, 0},
    };
    // The cases share one store. Each needs the item to be absent at its start, which holds
    // because the case before it removed or never made the key. The menu group key remains from
    // the first case on, yet the create still calls RegCreateKeyA for it, so the item stays the
    // second such call.
    for (const Case &c : cases) {
        // A new host for each case starts the refresh count at zero again.
        kstest::Host host;
        KoSchedMenuParams p = Item("cmd", "icon");
        SeamFailRegistry(c.op, ERROR_ACCESS_DENIED, c.nth, 0);
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), KoSchedCreateMenu("A", "M", &p)) << c.what;
        // Disarmed before the checks, so that neither they nor the next case run with the failure
        // still set.
        SeamFailRegistry(NULL, 0, 0, 0);
        EXPECT_FALSE(KeyExists(SettingsPath("A\\Menus\\A\\M"))) << c.what;
        EXPECT_TRUE(KeyExists(SettingsPath("A\\Menus\\A"))) << c.what << ": the menu group key stays";
        EXPECT_TRUE(KeyExists(SettingsPath("A"))) << c.what;
        EXPECT_EQ(c.refreshes, host.refreshes()) << c.what;
    }
}

TEST_F(Menus, AnUnregisteredApplicationIsReportedAndNothingIsCreated)
{
    kstest::Host host;
    KoSchedMenuParams p = Item("cmd", "icon");
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), KoSchedCreateMenu("Nobody", "M", &p));
    EXPECT_EQ(0, host.refreshes()) << "nothing was opened or created, so nothing to reload";
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), KoSchedSetMenuParams("Nobody", "M", &p));

    KoSchedMenuParams got;
    kstest::Poison(&got);
    got.cbSize = kSize;
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), KoSchedGetMenuParams("Nobody", "M", &got));
    // A lookup that fails still clears the record, so a caller is not left with stale pointers. A
    // call refused for bad arguments differs: it leaves the record alone.
    EXPECT_TRUE(BodyIs(got, 0));

    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), KoSchedDeleteMenu("Nobody", "M"));
    EXPECT_EQ(1, host.refreshes()) << "a delete always refreshes";
    EXPECT_FALSE(KeyExists(SettingsPath("")));
}

TEST_F(Menus, AnItemNeverCreatedIsReportedAndNothingIsCreated)
{
    Register("A");
    kstest::Host host;
    KoSchedMenuParams p = Item("cmd", "icon");
    // A missing item gives the same error code as a missing application, so callers can't tell the
    // two apart by the code.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), KoSchedSetMenuParams("A", "M", &p));
    EXPECT_FALSE(KeyExists(SettingsPath("A\\Menus"))) << "a set never creates";

    KoSchedMenuParams got;
    kstest::Poison(&got);
    got.cbSize = kSize;
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), KoSchedGetMenuParams("A", "M", &got));
    EXPECT_TRUE(BodyIs(got, 0));
    // Neither the failed set nor the failed get refreshes, so the one refresh counted below
    // belongs to the delete.
    EXPECT_EQ(0, host.refreshes());

    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), KoSchedDeleteMenu("A", "M"));
    EXPECT_EQ(1, host.refreshes());
}

// A menu name that would make the item's path longer than 259 characters is
// refused before the menu group key is made; the delete still tells the host.
TEST_F(Menus, AnOverlongMenuNameIsRefusedWithNothingCreated)
{
    Register("A");
    // At 300 characters the name alone is over the limit, so the test does not depend on how long
    // the path above it is.
    const std::string name(300, 'm');
    kstest::Host host;
    KoSchedMenuParams p = Item("cmd", "icon");
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE), KoSchedCreateMenu("A", name.c_str(), &p));
    EXPECT_EQ(0, host.refreshes());
    EXPECT_FALSE(KeyExists(SettingsPath("A\\Menus")));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE), KoSchedSetMenuParams("A", name.c_str(), &p));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE), KoSchedDeleteMenu("A", name.c_str()));
    EXPECT_EQ(1, host.refreshes());
}

TEST_F(Menus, BadArgumentsAreRefusedWithoutTouchingTheRegistryOrTheHost)
{
    Register("A");
    // Gives the refused calls something to damage: the closing checks would notice a changed value
    // or a deleted item.
    KoSchedMenuParams existing = Item("cmd", "icon");
    ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateMenu("A", "M", &existing));
    kstest::Host host;

    // Each row has a single fault, so a refusal can be put down to it. The row with "New" pairs a
    // bad size with an item that doesn't exist, to show that no key is made for it.
    struct Case {
        const char *app;
        const char *menu;
        bool nullRecord;
        DWORD cbSize;
    } cases[] = {
        {nullptr, "M", false, kSize}, {"", "M", false, kSize},        {"A", nullptr, false, kSize},
        {"A", "", false, kSize},      {"A", "M", true, kSize},        {"A", "M", false, kSize - 1},
        {"A", "M", false, kSize + 1}, {"A", "New", false, kSize + 1}, {"A", "M", false, 0},
    };
    for (const Case &c : cases) {
        // The names go through Text because some rows hold null.
        const std::string what = Text(c.app) + "/" + Text(c.menu) + " cbSize " + std::to_string(c.cbSize) +
                                 (c.nullRecord ? " null record" : "");
        // A record that would delete both values if written.
        KoSchedMenuParams blank = Item(nullptr, nullptr);
        blank.cbSize = c.cbSize;
        const KoSchedMenuParams *in = c.nullRecord ? nullptr : &blank;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), KoSchedCreateMenu(c.app, c.menu, in)) << what;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), KoSchedSetMenuParams(c.app, c.menu, in)) << what;

        KoSchedMenuParams out;
        kstest::Poison(&out);
        out.cbSize = c.cbSize;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
                  KoSchedGetMenuParams(c.app, c.menu, c.nullRecord ? nullptr : &out))
            << what;
        EXPECT_TRUE(BodyIs(out, 0xBD)) << what << ": the record was left as it was";
        // A delete takes no record, so only the rows with a null or empty name are bad for it. In
        // the other rows it would be a valid call and would remove "M". The null tests come first,
        // so [0] never reads through a null pointer.
        if (c.app == nullptr || c.menu == nullptr || c.app[0] == '\0' || c.menu[0] == '\0') {
            EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), KoSchedDeleteMenu(c.app, c.menu)) << what;
        }
    }
    const DWORD badSizes[] = {kSize - 1, kSize + 1, 0};
    for (DWORD size : badSizes) {
        KoSchedMenuParams p;
        kstest::Poison(&p);
        p.cbSize = size;
        // The poisoned fields are not pointers that could be released, so the size must be checked
        // before either is used.
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), KoSchedFreeMenuParams(&p)) << size;
        EXPECT_EQ(size, p.cbSize);
        EXPECT_TRUE(BodyIs(p, 0xBD)) << size;
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), KoSchedFreeMenuParams(nullptr));

    EXPECT_EQ(0, host.refreshes());
    EXPECT_EQ("cmd", Stored("A\\Menus\\A\\M", "ItemCmd"));
    EXPECT_EQ("icon", Stored("A\\Menus\\A\\M", "ItemIcon"));
    // Exactly "M" remains: it was not deleted, and no "New" was added.
    EXPECT_EQ(std::vector<std::string>{"M"}, kstest::SubkeyNames(SettingsPath("A\\Menus\\A")));
}

TEST_F(Menus, AnUnreadableRecordFaultsAndLeavesNothingBehind)
{
    Register("A");
    kstest::Host host;
    auto *bad = static_cast<KoSchedMenuParams *>(kstest::UnreadablePointer());
    // The access violation comes back as the return code instead of ending the test.
    EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION), KoSchedCreateMenu("A", "M", bad));
    EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION), KoSchedSetMenuParams("A", "M", bad));
    EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION), KoSchedGetMenuParams("A", "M", bad));
    EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION), KoSchedFreeMenuParams(bad));
    // A failed create leaves the group key standing once it is made, so its absence shows that the
    // record is read before any key is created.
    EXPECT_FALSE(KeyExists(SettingsPath("A\\Menus")));
    EXPECT_EQ(0, host.refreshes());

    // An unreadable string in a readable record is written as absent.
    KoSchedMenuParams p = Item("cmd", static_cast<LPCSTR>(kstest::UnreadablePointer()));
    ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateMenu("A", "M", &p));
    EXPECT_EQ("cmd", Stored("A\\Menus\\A\\M", "ItemCmd"));
    EXPECT_EQ("<absent>", Stored("A\\Menus\\A\\M", "ItemIcon"));
}

TEST_F(Menus, ASetReplacesBothValuesAndNeverRefreshes)
{
    Register("A");
    KoSchedMenuParams p = Item("cmd", "icon");
    ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateMenu("A", "M", &p));
    kstest::Host host;

    struct Case {
        const char *cmd, *icon;
    } cases[] = {{"", nullptr}, {"new", ""}, {nullptr, "only.ico"}, {"both", "both.ico"}};
    for (const Case &c : cases) {
        KoSchedMenuParams in = Item(c.cmd, c.icon);
        ASSERT_EQ(ERROR_SUCCESS, KoSchedSetMenuParams("A", "M", &in));
        // Empty and NULL both delete the value, so both read back as NULL.
        const std::string cmd = c.cmd && *c.cmd ? c.cmd : "<absent>";
        const std::string icon = c.icon && *c.icon ? c.icon : "<absent>";
        EXPECT_EQ(cmd, Stored("A\\Menus\\A\\M", "ItemCmd"));
        EXPECT_EQ(icon, Stored("A\\Menus\\A\\M", "ItemIcon"));
        KoSchedMenuParams got;
        kstest::Poison(&got);
        got.cbSize = kSize;
        ASSERT_EQ(ERROR_SUCCESS, KoSchedGetMenuParams("A", "M", &got));
        EXPECT_EQ(cmd == "<absent>" ? "<null>" : cmd, Text(got.ItemCmd));
        EXPECT_EQ(icon == "<absent>" ? "<null>" : icon, Text(got.ItemIcon));
        EXPECT_EQ(ERROR_SUCCESS, KoSchedFreeMenuParams(&got));
    }
    EXPECT_EQ(0, host.refreshes());

    // "ItemCmd" is written first, then "ItemIcon"; a failed write reports nothing.
    long end = kstest::SweepFailures([&](long nth) {
        KoSchedMenuParams none = Item(nullptr, nullptr);
        EXPECT_EQ(ERROR_SUCCESS, KoSchedSetMenuParams("A", "M", &none));
        KoSchedMenuParams in = Item("cmd", "icon");
        SeamFailRegistry("RegSetValueExA", ERROR_ACCESS_DENIED, nth, 0);
        EXPECT_EQ(ERROR_SUCCESS, KoSchedSetMenuParams("A", "M", &in));
        bool used = !SeamFailurePending();
        SeamFailRegistry(NULL, 0, 0, 0);
        EXPECT_EQ(nth == 1 && used ? "<absent>" : "cmd", Stored("A\\Menus\\A\\M", "ItemCmd")) << nth;
        EXPECT_EQ(nth == 2 && used ? "<absent>" : "icon", Stored("A\\Menus\\A\\M", "ItemIcon")) << nth;
        return used;
    });
    EXPECT_EQ(3, end) << "two writes";
}

TEST_F(Menus, DeletingTheLastItemLeavesTheMenuGroupKey)
{
    Register("A");
    KoSchedMenuParams p = Item("cmd", "icon");
    ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateMenu("A", "One", &p));
    ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateMenu("A", "Two", &p));
    kstest::Host host;

    EXPECT_EQ(ERROR_SUCCESS, KoSchedDeleteMenu("A", "One"));
    // Deleting one item must leave its neighbour below the same group key.
    EXPECT_EQ(std::vector<std::string>{"Two"}, kstest::SubkeyNames(SettingsPath("A\\Menus\\A")));
    EXPECT_EQ(ERROR_SUCCESS, KoSchedDeleteMenu("A", "Two"));
    EXPECT_EQ(2, host.refreshes());
    EXPECT_TRUE(KeyExists(SettingsPath("A\\Menus\\A")));
    EXPECT_TRUE(kstest::SubkeyNames(SettingsPath("A\\Menus\\A")).empty());
    // The group key carries on: a new item goes below it again.
    ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateMenu("A", "Three", &p));
    EXPECT_EQ(std::vector<std::string>{"Three"}, kstest::SubkeyNames(SettingsPath("A\\Menus\\A")));
}

TEST_F(Menus, TwoApplicationsHaveSeparateItemsOfTheSameName)
{
    Register("A");
    Register("B");
    KoSchedMenuParams a = Item("a.exe", "a.ico");
    KoSchedMenuParams b = Item("b.exe", nullptr);
    ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateMenu("A", "Open", &a));
    ASSERT_EQ(ERROR_SUCCESS, KoSchedCreateMenu("B", "Open", &b));
    EXPECT_EQ("a.exe", Stored("A\\Menus\\A\\Open", "ItemCmd"));
    EXPECT_EQ("b.exe", Stored("B\\Menus\\B\\Open", "ItemCmd"));

    EXPECT_EQ(ERROR_SUCCESS, KoSchedDeleteMenu("A", "Open"));
    // Item supplies a valid cbSize with null fields. The failed get keeps that size, so the same
    // record can be used for the next call.
    KoSchedMenuParams got = Item(nullptr, nullptr);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), KoSchedGetMenuParams("A", "Open", &got));
    ASSERT_EQ(ERROR_SUCCESS, KoSchedGetMenuParams("B", "Open", &got));
    EXPECT_STREQ("b.exe", got.ItemCmd);
    // An icon that was never stored reads back as null, not as an empty string.
    EXPECT_EQ(nullptr, got.ItemIcon);
    EXPECT_EQ(ERROR_SUCCESS, KoSchedFreeMenuParams(&got));

    // Deleting an application takes its items with it, and only its own.
    EXPECT_EQ(ERROR_SUCCESS, KoSchedDeleteApp("B"));
    EXPECT_FALSE(KeyExists(SettingsPath("B")));
    // The group key of "A" outlives both the delete of its only item and the removal of "B".
    EXPECT_TRUE(KeyExists(SettingsPath("A\\Menus\\A")));
}

} // namespace
