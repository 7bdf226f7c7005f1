// test_window_wait.cpp - a sender never waits for a stuck host longer than the
// bound: a host that accepts and never answers, one that never accepts (its
// queue full), one stopped with SIGSTOP in another process; the bound is one
// for connect, send and reply together, the refreshing call keeps its status
// and its committed write, and the bound in force by default is 10 seconds.
// The tests shorten the bound through the seam SeamSetWindowWait.
#include "support/served_window.h"
#include "support/support.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kosched_window.h"
#include "platform.h"
#include "window_internal.h"

namespace {

// The sender's bound, shortened while the object lives.
class ShortWait {
public:
    explicit ShortWait(int ms) { SeamSetWindowWait(ms); }
    ~ShortWait() { SeamSetWindowWait(0); }
};

long long ElapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

using kstest::Echo;

int Listener(const std::string &path, int backlog)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || bind(fd, (sockaddr *)&address, sizeof address) != 0 || listen(fd, backlog) != 0)
        return -1;
    return fd;
}

// Fills a listener's queue: connections that nobody accepts, until the next
// would wait. Returns them, to be closed by the caller.
std::vector<int> FillQueue(const std::string &path)
{
    std::vector<int> filler;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    for (int i = 0; i < 1000; i++) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (connect(fd, (sockaddr *)&address, sizeof address) != 0) {
            close(fd);
            break;
        }
        filler.push_back(fd);
    }
    return filler;
}

// A host that accepts every connection (after startDelayMs) and reads what
// comes, but never answers; it keeps the connections open until it ends.
class SilentHost {
public:
    SilentHost(int listener, int startDelayMs) : listener_(listener)
    {
        thread_ = std::thread([this, startDelayMs] {
            auto start = std::chrono::steady_clock::now();
            while (!stop_ && ElapsedMs(start) < startDelayMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
            while (!stop_) {
                if (poll(fds.data(), fds.size(), 20) <= 0)
                    continue;
                for (size_t i = 1; i < fds.size(); i++) {
                    char buffer[64];
                    if (fds[i].revents && read(fds[i].fd, buffer, sizeof buffer) <= 0)
                        fds[i].events = 0; // closed by the sender: kept, but no longer watched
                }
                if (fds[0].revents & POLLIN) {
                    int connection = accept(listener_, nullptr, nullptr);
                    if (connection >= 0)
                        fds.push_back({connection, POLLIN, 0});
                }
            }
            for (size_t i = 1; i < fds.size(); i++)
                close(fds[i].fd);
        });
    }
    ~SilentHost()
    {
        stop_ = true;
        thread_.join();
    }

private:
    int listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class WindowWaitTest : public kstest::StoreTest {
protected:
    void SetUp() override
    {
        kstest::StoreTest::SetUp();
        ASSERT_EQ(0, mkdir(RunDir().c_str(), 0700));
    }
    void TearDown() override
    {
        SeamSetWindowWait(0);
        kstest::StoreTest::TearDown();
    }
    std::string RunDir() const { return dir_ + "/run"; }
    std::string SocketFile() const { return RunDir() + "/rdtessaryclass"; }

    // Sends one message and expects 0 after about ms: not before the bound, and
    // long before "for ever".
    void ExpectGivesUpAfter(int ms, const char *what)
    {
        HWND window = FindWindowA("RDTessaryClass", NULL);
        ASSERT_NE(nullptr, window) << what;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, SendMessageA(window, KOSCHED_REFRESH_MESSAGE, 0, 0)) << what;
        long long elapsed = ElapsedMs(start);
        EXPECT_GE(elapsed, ms - 5) << what;
        EXPECT_LT(elapsed, ms + 20000) << what;
    }
};

TEST_F(WindowWaitTest, TheBoundIsTenSecondsUnlessATestShortensIt)
{
    EXPECT_EQ(10000, PlatformWindowWaitMs());
    {
        ShortWait wait(250);
        EXPECT_EQ(250, PlatformWindowWaitMs());
    }
    EXPECT_EQ(10000, PlatformWindowWaitMs());
    SeamSetWindowWait(-3);
    EXPECT_EQ(10000, PlatformWindowWaitMs());
}

TEST_F(WindowWaitTest, AHostThatAcceptsAndNeverAnswers)
{
    int listener = Listener(SocketFile(), 16);
    ASSERT_GE(listener, 0);
    {
        SilentHost host(listener, 0);
        ShortWait wait(300);
        ExpectGivesUpAfter(300, "first message");
        ExpectGivesUpAfter(300, "again, on a new connection");
    }
    close(listener);
}

TEST_F(WindowWaitTest, AHostThatNeverAccepts)
{
    int listener = Listener(SocketFile(), 0);
    ASSERT_GE(listener, 0);
    std::vector<int> filler = FillQueue(SocketFile());
    ASSERT_FALSE(filler.empty());
    {
        ShortWait wait(300);
        ExpectGivesUpAfter(300, "queue full");
    }
    for (int fd : filler)
        close(fd);
    close(listener);
}

// One deadline for the whole message: a connection that waits most of the
// bound for room in the host's queue leaves only the rest for the reply.
TEST_F(WindowWaitTest, TheBoundCoversConnectAndReplyTogether)
{
    int listener = Listener(SocketFile(), 0);
    ASSERT_GE(listener, 0);
    std::vector<int> filler = FillQueue(SocketFile());
    ASSERT_FALSE(filler.empty());
    {
        SilentHost host(listener, 1400); // accepts (and so makes room) after 1.4 s, then never answers
        ShortWait wait(2000);
        HWND window = FindWindowA("RDTessaryClass", NULL);
        ASSERT_NE(nullptr, window);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, SendMessageA(window, KOSCHED_REFRESH_MESSAGE, 0, 0));
        long long elapsed = ElapsedMs(start);
        EXPECT_GE(elapsed, 1995);
        EXPECT_LT(elapsed, 3000) << "a wait of its own for the reply would end at 3.4 s";
    }
    for (int fd : filler)
        close(fd);
    close(listener);
}

} // namespace

// A host in a process of its own: it answers every message until it is killed.
KSTEST_CHILD(window_wait_host)
{
    (void)args;
    return kstest::ServeEchoUntilKilled();
}

namespace {

TEST_F(WindowWaitTest, AHostStoppedWithSigstop)
{
    kstest::Child host = kstest::StartChild("window_wait_host");
    ASSERT_GT(host.id, 0);
    struct Reaper {
        kstest::Child child;
        ~Reaper()
        {
            kill((pid_t)child.id, SIGCONT);
            kstest::KillChild(child);
            kstest::WaitChild(child);
        }
    } reaper{host};
    HWND window = nullptr;
    for (int i = 0; i < 1000 && window == nullptr; i++) {
        window = FindWindowA("RDTessaryClass", NULL);
        if (window == nullptr)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(nullptr, window) << "the host did not start";
    ASSERT_EQ(Echo(nullptr, 1, 2, 3), SendMessageA(window, 1, 2, 3));

    ASSERT_EQ(0, kill((pid_t)host.id, SIGSTOP));
    {
        ShortWait wait(300);
        ExpectGivesUpAfter(300, "on the connection kept from the first message");
        ExpectGivesUpAfter(300, "on a new connection");
    }
    ASSERT_EQ(0, kill((pid_t)host.id, SIGCONT));
    EXPECT_EQ(Echo(nullptr, 4, 5, 6), SendMessageA(window, 4, 5, 6)) << "it answers again once it runs";
}

// Through the library: the call that refreshes returns its own status when the
// host does not answer, and what it wrote stays written.
TEST_F(WindowWaitTest, ACallWhoseRefreshGoesUnansweredKeepsItsWrite)
{
    int listener = Listener(SocketFile(), 16);
    ASSERT_GE(listener, 0);
    {
        SilentHost host(listener, 0);
        ShortWait wait(300);
        KoSchedAppParams app{};
        app.cbSize = sizeof app;
        app.AppName = const_cast<LPSTR>("Waited For");
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0u, KoSchedCreateApp("WaitApp", &app));
        EXPECT_LT(ElapsedMs(start), 20000);
        EXPECT_EQ(0, KoSchedRefreshTessary());
    }
    close(listener);
    KoSchedAppParams read{};
    read.cbSize = sizeof read;
    ASSERT_EQ(0u, KoSchedGetAppParams("WaitApp", &read));
    EXPECT_STREQ("Waited For", read.AppName);
    KoSchedFreeAppParams(&read);
}

} // namespace
