// test_window_partial.cpp - a sender that stalls in the middle of a request:
// the host closes its connection once it has held part of a request for the
// bound (5 seconds), wakes for that by itself through its one descriptor, and
// serves the other senders meanwhile; stalled senders cannot take every
// descriptor of a host for good.
#include "support/served_window.h"
#include "support/support.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "kosched_window.h"
#include "platform.h"
#include "window_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

LRESULT Doubled(void *, UINT message, WPARAM, LPARAM lParam)
{
    return (LRESULT)(lParam * 2 + message);
}

class WindowPartialTest : public kstest::StoreTest {
protected:
    void SetUp() override
    {
        kstest::StoreTest::SetUp();
        ASSERT_EQ(0, mkdir((dir_ + "/run").c_str(), 0700));
    }
    // A connection to the host's socket with the first bytes of a request
    // written (all 24: a whole request); -1 when it cannot connect.
    int Sender(size_t bytes, LPARAM lParam = 0, int patienceSeconds = 20) const
    {
        sockaddr_un address = kstest::AddressOf(dir_ + "/run/rdtessaryclass");
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct timeval patience = {patienceSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        if (connect(fd, (sockaddr *)&address, sizeof address) != 0) {
            close(fd);
            return -1;
        }
        unsigned char request[KS_REQUEST_SIZE] = {};
        PutLittle(request, 0x10, 4);
        PutLittle(request + 16, (uint64_t)lParam, 8);
        if (send(fd, request, bytes, MSG_NOSIGNAL) != (ssize_t)bytes) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // The reply on fd, or -1 when the host closed it (or nothing came in time).
    static long long Reply(int fd)
    {
        unsigned char reply[KS_REPLY_SIZE];
        return kstest::ReadFull(fd, reply, sizeof reply) ? (long long)GetLittle(reply, 8) : -1;
    }
    // Whether the host closed fd within ms: a read gives its end, or a reset
    // when the host closed it before it read the bytes sent (a connection it
    // shed for room as soon as it took it).
    static bool ClosedWithin(int fd, int ms)
    {
        struct pollfd ready = {fd, POLLIN, 0};
        char byte;
        if (poll(&ready, 1, ms) != 1)
            return false;
        ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
};

// The host as an agent runs it: it waits on its descriptor and dispatches
// without waiting. The stalled sender is closed, by the host's own timer,
// while a whole request of another sender is answered meanwhile; afterwards
// the descriptor is quiet.
TEST_F(WindowPartialTest, AConnectionHoldingPartOfARequestIsClosedAfterTheBound)
{
    KsHostWindow *window = KsHostWindowCreate("RDTessaryClass");
    ASSERT_NE(nullptr, window);
    int host = KsHostWindowFd(window);
    int stalled = Sender(10);
    ASSERT_GE(stalled, 0);
    int whole = -1;
    bool closed = false, answered = false;
    auto started = Clock::now();
    while (!closed && Clock::now() - started < std::chrono::seconds(30)) {
        struct pollfd ready = {host, POLLIN, 0};
        if (poll(&ready, 1, 100) == 1)
            while (KsHostWindowDispatch(window, Doubled, nullptr, 0) > 0) {
            }
        if (whole < 0) {
            whole = Sender(KS_REQUEST_SIZE, 21);
            ASSERT_GE(whole, 0);
        } else if (!answered) {
            struct pollfd reply = {whole, POLLIN, 0};
            if (poll(&reply, 1, 0) == 1) {
                EXPECT_EQ(0x10 + 42, Reply(whole));
                answered = true;
            }
        }
        closed = ClosedWithin(stalled, 0);
    }
    EXPECT_TRUE(closed) << "the stalled connection is still open";
    EXPECT_TRUE(answered) << "the whole request was not answered";
    // Held at least about as long as the bound: not closed at the first look.
    EXPECT_GE(Clock::now() - started, std::chrono::seconds(4));
    while (KsHostWindowDispatch(window, Doubled, nullptr, 0) > 0) {
    }
    struct pollfd quiet = {host, POLLIN, 0};
    EXPECT_EQ(0, poll(&quiet, 1, 200)) << "nothing left to do, the timer disarmed";
    close(stalled);
    close(whole);
    KsHostWindowDestroy(window);
}

// A host out of descriptors, every connection holding part of a request (so
// none is idle to close for room): once the bound passes it closes them and
// answers the sender that waited.
TEST_F(WindowPartialTest, StalledSendersDoNotHoldAHostOutOfDescriptorsForGood)
{
    kstest::Child child = kstest::StartChild("window_connection_small_host");
    ASSERT_GT(child.id, 0);
    struct Reaper {
        kstest::Child child;
        ~Reaper()
        {
            kstest::KillChild(child);
            kstest::WaitChild(child);
        }
    } reaper{child};
    bool up = false; // once it answers
    for (int i = 0; i < 1000 && !up; i++) {
        HWND window = FindWindowA("RDTessaryClass", NULL);
        up = window != NULL && SendMessageA(window, 1, 0, 0) == kstest::Expected(1, 0, 0);
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(up) << "the host did not start";
    std::vector<int> stalled;
    for (int i = 0; i < 20; i++) {
        int fd = Sender(10);
        ASSERT_GE(fd, 0);
        stalled.push_back(fd);
    }
    int waiting = Sender(KS_REQUEST_SIZE, 7, 30);
    ASSERT_GE(waiting, 0);
    EXPECT_EQ(kstest::Expected(0x10, 0, 7), Reply(waiting)) << "the sender was never answered";
    close(waiting);
    size_t closed = 0;
    for (int fd : stalled) {
        closed += ClosedWithin(fd, 10000);
        close(fd);
    }
    EXPECT_EQ(stalled.size(), closed);
}

} // namespace
