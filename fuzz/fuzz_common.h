// fuzz_common.h - what the fuzz targets share: a store of their own in a
// temporary directory, removed at exit, and a check that no call left a key
// handle open.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "KoSched.h"
#include "kosched_registry.h"
#include "platform/seams.h"

namespace fuzzing {

inline std::string &StoreDir()
{
    static std::string dir;
    return dir;
}

inline void RemoveStore()
{
    std::error_code ignored;
    if (!StoreDir().empty())
        std::filesystem::remove_all(StoreDir(), ignored);
}

// Points KOSCHED_REGISTRY (and the host socket folder) at a fresh directory.
inline void UseFreshStore()
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kosched-fuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        perror("mkdtemp");
        abort();
    }
    StoreDir() = buffer.data();
    setenv("KOSCHED_REGISTRY", (StoreDir() + "/registry.db").c_str(), 1);
    setenv("KOSCHED_RUNTIME_DIR", (StoreDir() + "/run").c_str(), 1);
    atexit(RemoveStore);
}

// A failed property: report it and stop, so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char *what, long a = 0, long b = 0)
{
    fprintf(stderr, "fuzz property failed: %s (%ld, %ld)\n", what, a, b);
    abort();
}

inline void ExpectNoOpenKeys(long atStart, const char *after)
{
    long now = SeamOpenKeyCount();
    if (now != atStart)
        Fail(after, atStart, now);
}

// Removes the whole settings tree, so that every input starts from the same store.
inline void ClearSettings()
{
    LONG status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, KOSCHED_SETTINGS_ROOT);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
        Fail("RegDeleteKeyA of the settings root", status);
}

// Touches every byte of a string the library returned (ASan sees a bad block).
inline size_t Touch(const char *s)
{
    size_t n = 0;
    if (s)
        while (s[n])
            n++;
    return n;
}

} // namespace fuzzing
