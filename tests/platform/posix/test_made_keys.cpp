// test_made_keys.cpp - a key just made is known to hold no values and no
// subkeys, so its first write reads no record and a key made below it is not
// looked up first: the values and subkeys read back after that are always the
// stored ones, whatever happened to the key in between (its values held and
// written back, another connection's writes, a delete, a rollback), and a key
// made alone fails whole.
#include "support/support.h"

#include <string>
#include <thread>
#include <vector>

#include "kosched_registry.h"

namespace {

class MadeKeyTest : public kstest::KeyTest {
protected:
    // The REG_DWORD values of key, in order, as "name=value".
    static std::vector<std::string> Dwords(HKEY key)
    {
        std::vector<std::string> found;
        for (DWORD index = 0;; index++) {
            char name[64];
            DWORD value = 0, length = sizeof name, size = sizeof value, type = 0;
            LONG status =
                RegEnumValueA(key, index, name, &length, NULL, &type, reinterpret_cast<BYTE *>(&value), &size);
            if (status != ERROR_SUCCESS) {
                EXPECT_EQ(ERROR_NO_MORE_ITEMS, status);
                break;
            }
            found.push_back(std::string(name) + "=" + std::to_string(value));
        }
        return found;
    }
    // Writes a value to each of `count` other keys, made before, so that the
    // values this connection holds in memory are those of other keys.
    void TouchOthers(int count)
    {
        for (int i = 0; i < count; i++) {
            HKEY other = Open("Others\\O" + std::to_string(i));
            SetDword(other, "X", (DWORD)i);
            RegCloseKey(other);
        }
    }
    void MakeOthers(int count)
    {
        for (int i = 0; i < count; i++)
            kstest::CreateKey("Others\\O" + std::to_string(i));
    }
};

// Inside a group: a made key whose values were read (by an enumeration step,
// which reads them ahead) and changed, then put out of memory by the writes to
// other keys, reads back what was written; so does a key made and given values
// at once.
TEST_F(MadeKeyTest, AMadeKeysValuesReadBackAfterLeavingMemory)
{
    MakeOthers(20);
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryBegin());
    HKEY parent = Create("Parent");
    HKEY first = Create("Parent\\First");
    char name[32];
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyA(parent, 0, name, sizeof name));
    EXPECT_STREQ("First", name);
    SetDword(first, "A", 1);
    TouchOthers(20);
    SetDword(first, "B", 2);
    TouchOthers(20);
    EXPECT_EQ((std::vector<std::string>{"A=1", "B=2"}), Dwords(first));
    HKEY second = Create("Parent\\Second");
    SetDword(second, "C", 3);
    TouchOthers(20);
    EXPECT_EQ((std::vector<std::string>{"C=3"}), Dwords(second));
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryEnd(TRUE));
    EXPECT_EQ((std::vector<std::string>{"A=1", "B=2"}), Dwords(first));
    EXPECT_EQ((std::vector<std::string>{"C=3"}), Dwords(second));
    RegCloseKey(first);
    RegCloseKey(second);
    RegCloseKey(parent);
}

// A made key that another connection wrote to, deleted, or that a rolled-back
// group made, is read as it is in the store.
TEST_F(MadeKeyTest, AMadeKeyIsReadAsTheStoreHoldsIt)
{
    HKEY written = Create("Written");
    std::thread([] { kstest::WriteDword("Written", "Other", 5); }).join();
    EXPECT_EQ((std::vector<std::string>{"Other=5"}), Dwords(written));
    RegCloseKey(written);

    // A subkey another connection made below a key made here is found.
    HKEY parent = Create("Parent");
    std::thread([] { kstest::WriteDword("Parent\\Child", "There", 6); }).join();
    HKEY child = Create("Parent\\Child");
    EXPECT_EQ((std::vector<std::string>{"There=6"}), Dwords(child));
    RegCloseKey(child);
    RegCloseKey(parent);

    HKEY deleted = Create("Deleted");
    std::thread([] { EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Deleted")); }).join();
    DWORD one = 1;
    EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExA(deleted, "V", 0, REG_DWORD, reinterpret_cast<BYTE *>(&one), 4));
    RegCloseKey(deleted);

    ASSERT_EQ(ERROR_SUCCESS, KsRegistryBegin());
    HKEY undone = Create("Undone");
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Undone"));
    EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExA(undone, "V", 0, REG_DWORD, reinterpret_cast<BYTE *>(&one), 4));
    RegCloseKey(undone);
    HKEY rolled = Create("Rolled");
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryEnd(FALSE));
    EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExA(rolled, "V", 0, REG_DWORD, reinterpret_cast<BYTE *>(&one), 4));
    RegCloseKey(rolled);
    EXPECT_FALSE(kstest::KeyExists("Rolled"));
}

// Making a key whose name the store refuses, alone or after keys the same
// call made, leaves none of them; a key made alone below keys that exist is
// there with its value.
TEST_F(MadeKeyTest, AKeyThatCannotBeMadeLeavesNothing)
{
    kstest::CreateKey("Here");
    const std::string tooLong(256, 'n');
    HKEY key = NULL;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegCreateKeyA(HKEY_LOCAL_MACHINE, ("Here\\" + tooLong).c_str(), &key));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegCreateKeyA(HKEY_LOCAL_MACHINE, ("Here\\A\\B\\" + tooLong).c_str(), &key));
    EXPECT_EQ(std::vector<std::string>{}, kstest::SubkeyNames("Here"));
    HKEY made = Create("Here\\Made");
    SetDword(made, "V", 7);
    RegCloseKey(made);
    EXPECT_EQ(std::vector<std::string>{"Made"}, kstest::SubkeyNames("Here"));
    // Made below the key made last, and made again: one key each.
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryBegin());
    HKEY below = Create("Here\\Made\\Below");
    HKEY same = Create("Here\\Made\\Below");
    HKEY deeper = Create("Here\\Made\\Below\\A\\B");
    HKEY deeperAgain = Create("Here\\Made\\Below\\A\\B");
    ASSERT_EQ(ERROR_SUCCESS, KsRegistryEnd(TRUE));
    for (HKEY key : {below, same, deeper, deeperAgain})
        RegCloseKey(key);
    EXPECT_EQ(std::vector<std::string>{"Below"}, kstest::SubkeyNames("Here\\Made"));
    EXPECT_EQ(std::vector<std::string>{"A"}, kstest::SubkeyNames("Here\\Made\\Below"));
    EXPECT_EQ(std::vector<std::string>{"B"}, kstest::SubkeyNames("Here\\Made\\Below\\A"));
    HKEY again = Open("Here\\Made");
    EXPECT_EQ(7u, GetDword(again, "V"));
    RegCloseKey(again);
}

} // namespace
