// host_window_test.cpp - the host window of the real `kosched host` is answered
// by a thread of its own: a refresh is answered while the agent's loop is
// busy (held still by a test seam before it applies a reload), counted in
// `host status`, and the refreshes answered meanwhile make one more reload.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

#include "support/host_agent.h"

namespace {

using namespace kstest::agent;
using Window = kstest::agent::HostTest;

TEST_F(Window, ARefreshIsAnsweredWhileTheLoopIsBusyAndTheRefreshesMeanwhileMakeOneReload)
{
    setenv("KOSCHED_HOST_TEST_APPLY_DELAY_MS", "3000", 1);
    Start();
    unsetenv("KOSCHED_HOST_TEST_APPLY_DELAY_MS");
    EXPECT_EQ("reply 1\n", Ok({"refresh"}).out);
    ASSERT_TRUE(WaitLog("the loop holds still", 1, 30)) << Log();
    // The loop now sleeps before it applies the first reload; the window
    // answers all the same.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ("reply 1\n", Ok({"refresh"}).out);
    EXPECT_EQ(std::string::npos, Log().find("refresh 1:")) << "a refresh waited for the loop:\n" << Log();
    ASSERT_TRUE(WaitLog("refresh 1:", 1, 30)) << Log();
    // The three answered meanwhile: one reload more, for the fourth.
    ASSERT_TRUE(WaitLog("refresh 4:", 1, 30)) << Log();
    EXPECT_EQ(2u, Count(Log(), "refresh ")) << Log();
    json status = json::parse(Ok({"host", "status", "--json"}).out, nullptr, false);
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(4, status.value("refreshes", -1L));
    EXPECT_EQ(0, Stop());
}

} // namespace
