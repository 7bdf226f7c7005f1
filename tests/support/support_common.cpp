// support_common.cpp - registry helpers of the tests, over the registry API
// that both targets share.
#include "support/support.h"

namespace kstest {

std::string SettingsPath(const std::string &below)
{
    return std::string(KOSCHED_SETTINGS_ROOT) + below;
}

bool KeyExists(const std::string &path)
{
    HKEY key = NULL;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

bool ReadValue(const std::string &path, const std::string &name, DWORD *type, std::string *bytes)
{
    HKEY key = NULL;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS)
        return false;
    DWORD size = 0, t = 0;
    // The first query passes no buffer and learns only the size, so the second gets a buffer of
    // just that many bytes: a DWORD reports 4, then fills 4.
    LONG status = RegQueryValueExA(key, name.c_str(), NULL, &t, NULL, &size);
    if (status == ERROR_SUCCESS) {
        std::string data(size, '\0');
        status = RegQueryValueExA(key, name.c_str(), NULL, &t, reinterpret_cast<BYTE *>(data.data()), &size);
        // Cut to the count the second query wrote back. Terminating zeros stored with a text stay
        // in the string.
        data.resize(size);
        if (type)
            *type = t;
        if (bytes)
            *bytes = data;
    }
    // Closed on both outcomes, because StoreTest's TearDown counts the handles still open.
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

void CreateKey(const std::string &path)
{
    HKEY key = NULL;
    // ASSERT_EQ returns from this function, not from the calling test: the failure is recorded and
    // the test goes on.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key)) << path;
    RegCloseKey(key);
}

void WriteValue(const std::string &path, const std::string &name, DWORD type, const std::string &bytes)
{
    HKEY key = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key)) << path;
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name.c_str(), 0, type, reinterpret_cast<const BYTE *>(bytes.data()),
                                            static_cast<DWORD>(bytes.size())));
    RegCloseKey(key);
}

void WriteDword(const std::string &path, const std::string &name, DWORD value)
{
    // The bytes go in as the DWORD lies in memory, so 1 is stored as 01 00 00 00 on a
    // little-endian machine.
    WriteValue(path, name, REG_DWORD, std::string(reinterpret_cast<const char *>(&value), 4));
}

std::vector<std::string> SubkeyNames(const std::string &path)
{
    std::vector<std::string> names;
    HKEY key = NULL;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS)
        return names;
    char name[MAX_PATH];
    // Any status but success ends the list, so an error looks like the last subkey.
    for (DWORD i = 0; RegEnumKeyA(key, i, name, MAX_PATH) == ERROR_SUCCESS; i++)
        names.push_back(name);
    RegCloseKey(key);
    return names;
}

std::vector<std::string> ValueNames(const std::string &path)
{
    std::vector<std::string> names;
    HKEY key = NULL;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &key) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; i++) {
        char name[16384];
        // The call overwrites length with the length of the name found, so it is set back to the
        // whole buffer for each value.
        DWORD length = sizeof name;
        if (RegEnumValueA(key, i, name, &length, NULL, NULL, NULL, NULL) != ERROR_SUCCESS)
            break;
        names.push_back(std::string(name, length));
    }
    RegCloseKey(key);
    return names;
}

} // namespace kstest
