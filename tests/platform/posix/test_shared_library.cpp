// test_shared_library.cpp - libkosched.so as a program loads it at run time
// (dlopen, as a plugin host or Python's ctypes does): it loads, in a thread
// other than the first too, and its calls reach the same store; its name tables
// (kosched_names.h) are the words the library stores.
#include "support/support.h"

#include <dlfcn.h>

#include <string>
#include <thread>
#include <vector>

namespace {

class SharedLibraryTest : public kstest::StoreTest {};

TEST_F(SharedLibraryTest, TheLibraryLoadsWithDlopenAndWritesTheStore)
{
    void *library = dlopen(KOSCHED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    using CreateApp = DWORD(WINAPI *)(LPCSTR, const KoSchedAppParams *);
    CreateApp create = reinterpret_cast<CreateApp>(dlsym(library, "KoSchedCreateApp"));
    ASSERT_NE(nullptr, create);

    KoSchedAppParams app;
    memset(&app, 0, sizeof app);
    app.cbSize = sizeof app;
    app.AppName = const_cast<LPSTR>("Loaded");
    EXPECT_EQ(ERROR_SUCCESS, create("Main", &app));
    DWORD status = 1;
    std::thread([&] { status = create("Other", &app); }).join();
    EXPECT_EQ(ERROR_SUCCESS, status);
    EXPECT_TRUE(kstest::KeyExists(kstest::SettingsPath("Main")));
    EXPECT_TRUE(kstest::KeyExists(kstest::SettingsPath("Other")));
}

// Each table, as the library gives it, word by word up to the first NULL; the
// enumerations count KoSched.h's numbers of entries, and every index past the end
// (the next one, and far beyond) is NULL.
TEST(SharedLibraryNames, TheTablesAreTheStoredWordsAndEndInNull)
{
    void *library = dlopen(KOSCHED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    using NameOf = LPCSTR(WINAPI *)(DWORD);
    struct Case {
        const char *function;
        std::vector<std::string> words;
    } cases[] = {
        {"KsEventTypeName", {"", "Public", "Private", "Security"}},
        {"KsScheduleTypeName", {"", "Interval", "UpTime", "PresetTime", "Startup", "ShutDown", "AsYouWork", "Never"}},
        {"KsScheduleUnitName", {"", "Seconds", "Minutes", "Hours", "Days", "Weeks"}},
        {"KsScheduleOptionName", {"TriggerIfMissed", "IdleTimeOnly", "PostInstall"}},
    };
    EXPECT_EQ(size_t(KOSCHED_EVENT_TYPE_COUNT), cases[0].words.size());
    EXPECT_EQ(size_t(KOSCHED_SCHEDULE_TYPE_COUNT), cases[1].words.size());
    EXPECT_EQ(size_t(KOSCHED_UNITS_COUNT), cases[2].words.size());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.function);
        NameOf nameOf = reinterpret_cast<NameOf>(dlsym(library, c.function));
        ASSERT_NE(nullptr, nameOf) << dlerror();
        std::vector<std::string> words;
        for (DWORD i = 0; nameOf(i) != nullptr && i < 100; i++)
            words.push_back(nameOf(i));
        EXPECT_EQ(c.words, words);
        for (DWORD past : {DWORD(c.words.size()), DWORD(c.words.size() + 1), DWORD(0x7FFFFFFF), DWORD(0xFFFFFFFF)})
            EXPECT_EQ(nullptr, nameOf(past)) << past;
    }
    dlclose(library);
}

} // namespace
