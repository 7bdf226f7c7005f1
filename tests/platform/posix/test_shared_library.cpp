// test_shared_library.cpp - libkosched.so as a program loads it at run time
// (dlopen, as a plugin host or Python's ctypes does): it loads, in a thread
// other than the first too, and its calls reach the same store.
#include "support/support.h"

#include <dlfcn.h>

#include <string>
#include <thread>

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

} // namespace
