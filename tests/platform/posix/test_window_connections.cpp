// test_window_connections.cpp - connections kept between messages: a sender's
// messages travel on one connection; a host that answers one message per
// connection, closes a connection, or restarts is served on a new one without a
// request being lost or sent twice; threads each get their own replies; a child
// made by fork never uses its parent's connection; and the host serves many
// connections with many messages each, one descriptor showing all its work,
// never blocked by one sender.
#include "support/served_window.h"
#include "support/support.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kosched_window.h"
#include "platform.h"
#include "window_internal.h"

namespace {

using kstest::AddressOf;
using kstest::Echo;
using kstest::Expected;
using kstest::ReadFull;
using kstest::ServedWindow;
using kstest::WriteFull;

void Request(unsigned char *out, UINT message, WPARAM wParam, LPARAM lParam)
{
    PutLittle(out, message, 4);
    PutLittle(out + 4, 0, 4);
    PutLittle(out + 8, (uint64_t)wParam, 8);
    PutLittle(out + 16, (uint64_t)lParam, 8);
}

// A host written without the library, on a thread: it serves every
// connection at once, answers with Echo, and counts the connections and the
// messages it saw. oneShot: it closes each connection after its first reply
// (a host of one message per connection). swallow: the next that many
// requests are read and their connection closed without a reply.
class CountingHost {
public:
    CountingHost(const std::string &path, bool oneShot) : oneShot_(oneShot)
    {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = AddressOf(path);
        if (listener_ < 0 || bind(listener_, (sockaddr *)&address, sizeof address) != 0 || listen(listener_, 64) != 0)
            return;
        thread_ = std::thread([this] { Run(); });
    }
    ~CountingHost()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close(listener_);
    }
    bool ok() const { return thread_.joinable(); }
    int connections() const { return connections_; }
    int messages() const { return messages_; }
    std::atomic<int> swallow{0};
    // Closes every open connection between two messages, as a host may.
    void CloseAll()
    {
        closeAll_ = true;
        while (closeAll_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    void Run()
    {
        std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
        while (!stop_) {
            if (closeAll_) {
                for (size_t i = 1; i < fds.size(); i++)
                    close(fds[i].fd);
                fds.resize(1);
                closeAll_ = false;
            }
            if (poll(fds.data(), fds.size(), 5) <= 0)
                continue;
            for (size_t i = fds.size() - 1; i >= 1; i--) {
                if (!fds[i].revents)
                    continue;
                unsigned char request[24];
                bool keep = ReadFull(fds[i].fd, request, sizeof request);
                if (keep) {
                    messages_++;
                    if (swallow > 0) {
                        swallow--;
                        keep = false;
                    } else {
                        unsigned char reply[8];
                        PutLittle(reply,
                                  (uint64_t)Expected((UINT)GetLittle(request, 4), (WPARAM)GetLittle(request + 8, 8),
                                                     (LPARAM)GetLittle(request + 16, 8)),
                                  8);
                        keep = WriteFull(fds[i].fd, reply, sizeof reply) && !oneShot_;
                    }
                }
                if (!keep) {
                    close(fds[i].fd);
                    fds.erase(fds.begin() + (long)i);
                }
            }
            if (fds[0].revents & POLLIN) {
                int connection = accept(listener_, nullptr, nullptr);
                if (connection >= 0) {
                    connections_++;
                    fds.push_back({connection, POLLIN, 0});
                }
            }
        }
        for (size_t i = 1; i < fds.size(); i++)
            close(fds[i].fd);
    }
    int listener_ = -1;
    bool oneShot_;
    std::atomic<bool> stop_{false}, closeAll_{false};
    std::atomic<int> connections_{0}, messages_{0};
    std::thread thread_;
};

class WindowConnectionTest : public kstest::StoreTest {
protected:
    void SetUp() override
    {
        kstest::StoreTest::SetUp();
        ASSERT_EQ(0, mkdir(RunDir().c_str(), 0700));
    }
    std::string RunDir() const { return dir_ + "/run"; }
    std::string SocketFile() const { return RunDir() + "/rdtessaryclass"; }
    // Sends count messages with distinct parameters; the number answered right.
    static int SendMany(int count, WPARAM tag)
    {
        int right = 0;
        for (int i = 0; i < count; i++) {
            HWND window = FindWindowA("RDTessaryClass", NULL);
            if (window != NULL && SendMessageA(window, 0x400 + (UINT)i, tag, i * 7) == Expected(0x400 + i, tag, i * 7))
                right++;
        }
        return right;
    }
};

TEST_F(WindowConnectionTest, ASendersMessagesTravelOnOneConnection)
{
    CountingHost host(SocketFile(), false);
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(200, SendMany(200, 1));
    EXPECT_EQ(200, host.messages());
    EXPECT_EQ(1, host.connections());
    EXPECT_EQ(1, KoSchedRefreshTessary() != 0);
    EXPECT_EQ(1, host.connections()) << "the library's refresh uses it too";
}

int OpenDescriptors()
{
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        count++;
    }
    return count;
}

// A process that meets many runtime directories in turn (hosts that come and
// go) keeps one connection at a time, not one per directory it has met.
TEST_F(WindowConnectionTest, ConnectionsToHostsOfOtherDirectoriesDoNotPileUp)
{
    std::string saved = getenv("KOSCHED_RUNTIME_DIR");
    int before = OpenDescriptors();
    for (int round = 0; round < 80; round++) {
        std::string run = dir_ + "/run" + std::to_string(round);
        ASSERT_EQ(0, mkdir(run.c_str(), 0700));
        setenv("KOSCHED_RUNTIME_DIR", run.c_str(), 1);
        CountingHost host(run + "/rdtessaryclass", false);
        ASSERT_TRUE(host.ok());
        EXPECT_EQ(5, SendMany(5, round)) << round;
        EXPECT_EQ(1, host.connections()) << round;
    }
    setenv("KOSCHED_RUNTIME_DIR", saved.c_str(), 1);
    EXPECT_LE(OpenDescriptors(), before + 2);
}

// Every message finds its connection closed by the host after the previous
// reply: each goes on a new one, answered, and none is sent twice.
TEST_F(WindowConnectionTest, AHostOfOneMessagePerConnectionIsServed)
{
    CountingHost host(SocketFile(), true);
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(200, SendMany(200, 2));
    EXPECT_EQ(200, host.messages()) << "no request was sent twice";
    EXPECT_EQ(200, host.connections());
}

TEST_F(WindowConnectionTest, AConnectionTheHostClosedIsReplaced)
{
    CountingHost host(SocketFile(), false);
    ASSERT_TRUE(host.ok());
    HWND window = FindWindowA("RDTessaryClass", NULL);
    ASSERT_NE(nullptr, window);
    EXPECT_EQ(Expected(1, 2, 3), SendMessageA(window, 1, 2, 3));
    host.CloseAll();
    // Without looking the window up again first: the message finds the
    // connection closed and sends on a new one.
    EXPECT_EQ(Expected(4, 5, 6), SendMessageA(window, 4, 5, 6));
    host.CloseAll();
    EXPECT_NE(nullptr, FindWindowA("RDTessaryClass", NULL));
    EXPECT_EQ(Expected(7, 8, 9), SendMessageA(window, 7, 8, 9));
    EXPECT_EQ(3, host.messages());
    EXPECT_EQ(3, host.connections());
}

// A reply that comes after the sender has stopped looking for it without
// sleeping, whole or in pieces (some bytes at once, the rest later), is read
// all the same, and the connection carries the next message.
TEST_F(WindowConnectionTest, ALateReplyOrOneInPiecesIsRead)
{
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = AddressOf(SocketFile());
    ASSERT_EQ(0, bind(listener, (sockaddr *)&address, sizeof address));
    ASSERT_EQ(0, listen(listener, 4));
    HWND window = FindWindowA("RDTessaryClass", NULL);
    ASSERT_NE(nullptr, window);
    // Per message: the bytes of the reply sent at once, then the pause before the rest.
    static const int kSplits[][2] = {{0, 30}, {3, 30}, {7, 30}, {8, 0}, {1, 0}};
    std::atomic<int> served{0};
    std::thread host([listener, &served] {
        int c = accept(listener, nullptr, nullptr);
        if (c < 0)
            return;
        for (const auto &split : kSplits) {
            unsigned char request[24], reply[8];
            if (!ReadFull(c, request, sizeof request))
                break;
            PutLittle(reply,
                      (uint64_t)Expected((UINT)GetLittle(request, 4), (WPARAM)GetLittle(request + 8, 8),
                                         (LPARAM)GetLittle(request + 16, 8)),
                      8);
            size_t first = (size_t)split[0];
            if (first > 0 && !WriteFull(c, reply, first))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(split[1]));
            if (first < sizeof reply && !WriteFull(c, reply + first, sizeof reply - first))
                break;
            served++;
        }
        close(c);
    });
    for (int i = 0; i < (int)(sizeof kSplits / sizeof kSplits[0]); i++)
        EXPECT_EQ(Expected(0x500 + i, i, 11 * i), SendMessageA(window, 0x500 + (UINT)i, i, 11 * i)) << i;
    host.join();
    close(listener);
    EXPECT_EQ(5, served.load()) << "every message travelled on the one connection";
}

// A host that read the request and closed without replying may have handled
// it: the result is 0 and the request is not sent again.
TEST_F(WindowConnectionTest, ARequestTheHostMayHaveReadIsNeverSentTwice)
{
    CountingHost host(SocketFile(), false);
    ASSERT_TRUE(host.ok());
    HWND window = FindWindowA("RDTessaryClass", NULL);
    ASSERT_NE(nullptr, window);
    EXPECT_EQ(Expected(1, 1, 1), SendMessageA(window, 1, 1, 1));
    host.swallow = 1;
    EXPECT_EQ(0, SendMessageA(window, 2, 2, 2)) << "on the kept connection";
    EXPECT_EQ(2, host.messages());
    host.swallow = 1;
    EXPECT_EQ(0, SendMessageA(window, 3, 3, 3)) << "on a new connection";
    EXPECT_EQ(3, host.messages());
    EXPECT_EQ(Expected(4, 4, 4), SendMessageA(window, 4, 4, 4));
    EXPECT_EQ(4, host.messages());
}

} // namespace

// A host of the library in a process of its own, until it is killed.
KSTEST_CHILD(window_connection_host)
{
    (void)args;
    return kstest::ServeEchoUntilKilled();
}

// Sends args[0] messages tagged args[1]; exit 0 when every reply was right.
KSTEST_CHILD(window_connection_send)
{
    int count = std::stoi(args.at(0));
    WPARAM tag = (WPARAM)std::stoull(args.at(1));
    int right = 0;
    for (int i = 0; i < count; i++) {
        HWND window = FindWindowA("RDTessaryClass", NULL);
        if (window != NULL && SendMessageA(window, 0x500, tag, i) == Expected(0x500, tag, i))
            right++;
    }
    return right == count ? 0 : 1;
}

namespace {

// The window once a host answers on it (the socket of a killed host stays
// behind until the next host replaces it).
HWND AwaitWindow()
{
    for (int i = 0; i < 1000; i++) {
        HWND window = FindWindowA("RDTessaryClass", NULL);
        if (window != NULL && SendMessageA(window, 1, 0, 0) == Expected(1, 0, 0))
            return window;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

TEST_F(WindowConnectionTest, AHostThatRestartsIsFoundAgain)
{
    for (int round = 0; round < 3; round++) {
        kstest::Child host = kstest::StartChild("window_connection_host");
        ASSERT_GT(host.id, 0);
        HWND window = AwaitWindow();
        EXPECT_NE(nullptr, window) << round;
        if (window) {
            EXPECT_EQ(Expected(round, 1, 2), SendMessageA(window, round, 1, 2)) << round;
        }
        kstest::KillChild(host);
        kstest::WaitChild(host);
    }
    // In this process too: a host destroyed and made again.
    {
        ServedWindow first("RDTessaryClass");
        ASSERT_NE(nullptr, first.get());
        EXPECT_EQ(Expected(1, 1, 1), SendMessageA(FindWindowA("RDTessaryClass", NULL), 1, 1, 1));
    }
    HWND window = FindWindowA("RDTessaryClass", NULL);
    EXPECT_EQ(nullptr, window);
    ServedWindow second("RDTessaryClass");
    ASSERT_NE(nullptr, second.get());
    EXPECT_EQ(Expected(2, 2, 2), SendMessageA(FindWindowA("RDTessaryClass", NULL), 2, 2, 2));
}

TEST_F(WindowConnectionTest, ThreadsEachGetTheirOwnReplies)
{
    ServedWindow host("RDTessaryClass");
    ASSERT_NE(nullptr, host.get());
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&right, t] { right += SendMany(300, 100 + t); });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(8 * 300, right.load());
    EXPECT_EQ(8 * 300, host.handled());
}

// The parent has a connection open when it forks; the child sends on one of
// its own while the parent goes on sending on its own.
TEST_F(WindowConnectionTest, AForkedChildNeverUsesItsParentsConnection)
{
    CountingHost host(SocketFile(), false);
    ASSERT_TRUE(host.ok());
    ASSERT_EQ(1, SendMany(1, 7));
    ASSERT_EQ(1, host.connections());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(SendMany(300, 8) == 300 ? 0 : 1);
    int parentRight = SendMany(300, 9);
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "every reply the child read was its own";
    EXPECT_EQ(300, parentRight);
    EXPECT_EQ(601, host.messages());
    EXPECT_EQ(2, host.connections()) << "the parent's, kept, and the child's own";
}

// Many processes each sending many messages on a kept connection, besides
// senders of one message per connection and one sender that writes many
// requests by hand on one connection: every reply is right, every message
// handled once.
TEST_F(WindowConnectionTest, AHostServesManyConnectionsAndOneMessageSenders)
{
    ServedWindow host("RDTessaryClass");
    ASSERT_NE(nullptr, host.get());
    std::vector<kstest::Child> children;
    for (int c = 0; c < 4; c++)
        children.push_back(kstest::StartChild("window_connection_send", {"200", std::to_string(200 + c)}));
    std::atomic<int> oneShotRight{0}, handRight{0};
    std::thread oneShot([&] {
        for (int i = 0; i < 100; i++) {
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address = AddressOf(SocketFile());
            unsigned char request[24], reply[8];
            Request(request, 0x600, 300, i);
            if (connect(fd, (sockaddr *)&address, sizeof address) == 0 && WriteFull(fd, request, 24) &&
                ReadFull(fd, reply, 8) && (LRESULT)GetLittle(reply, 8) == Expected(0x600, 300, i))
                oneShotRight++;
            close(fd);
        }
    });
    std::thread byHand([&] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = AddressOf(SocketFile());
        if (connect(fd, (sockaddr *)&address, sizeof address) == 0) {
            for (int i = 0; i < 100; i++) {
                unsigned char request[24], reply[8];
                Request(request, 0x700, 400, i);
                if (WriteFull(fd, request, 24) && ReadFull(fd, reply, 8) &&
                    (LRESULT)GetLittle(reply, 8) == Expected(0x700, 400, i))
                    handRight++;
            }
        }
        close(fd);
    });
    for (auto &child : children)
        EXPECT_EQ(0, kstest::WaitChild(child));
    oneShot.join();
    byHand.join();
    EXPECT_EQ(100, oneShotRight.load());
    EXPECT_EQ(100, handRight.load());
    EXPECT_EQ(4 * 200 + 100 + 100, host.handled());
}

} // namespace

// A host that may open only a few descriptors beside the ones it has.
KSTEST_CHILD(window_connection_small_host)
{
    (void)args;
    // Descriptors inherited from whoever runs the tests are of no use here.
    for (int fd = 3; fd < 1024; fd++)
        close(fd);
    struct rlimit limit = {16, 16};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 2;
    return kstest::ServeEchoUntilKilled();
}

namespace {

// More senders keep connections open than the host has descriptors: the one
// idle the longest makes room, and a sender with a message is answered.
TEST_F(WindowConnectionTest, AHostOutOfDescriptorsClosesItsOldestIdleConnection)
{
    kstest::Child host = kstest::StartChild("window_connection_small_host");
    ASSERT_GT(host.id, 0);
    struct Reaper {
        kstest::Child child;
        ~Reaper()
        {
            kstest::KillChild(child);
            kstest::WaitChild(child);
        }
    } reaper{host};
    ASSERT_NE(nullptr, AwaitWindow()) << "the host did not start";
    std::vector<int> idle;
    sockaddr_un address = AddressOf(SocketFile());
    for (int i = 0; i < 20; i++) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(0, connect(fd, (sockaddr *)&address, sizeof address));
        idle.push_back(fd);
    }
    for (int i = 0; i < 5; i++) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct timeval patience = {10, 0}; // a host that cannot accept never answers
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        unsigned char request[24], reply[8];
        Request(request, 0x30, 1, i);
        EXPECT_TRUE(connect(fd, (sockaddr *)&address, sizeof address) == 0 && WriteFull(fd, request, 24) &&
                    ReadFull(fd, reply, 8) && (LRESULT)GetLittle(reply, 8) == Expected(0x30, 1, i))
            << i;
        close(fd);
    }
    int closedByHost = 0;
    for (int fd : idle) {
        struct pollfd ready = {fd, POLLIN, 0};
        char byte;
        if (poll(&ready, 1, 0) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) == 0)
            closedByHost++;
        close(fd);
    }
    EXPECT_GT(closedByHost, 0);
}

bool Readable(int fd, int ms)
{
    struct pollfd ready = {fd, POLLIN, 0};
    return poll(&ready, 1, ms) == 1;
}

long long TimedDispatch(KsHostWindow *window, std::atomic<int> *handled, int *result)
{
    auto start = std::chrono::steady_clock::now();
    *result = KsHostWindowDispatch(window, Echo, handled, 0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The host's descriptor is readable exactly while there is work; dispatching
// with a time-out of 0 handles it without blocking, also on a sender whose
// request is half written.
TEST_F(WindowConnectionTest, TheHostsDescriptorShowsItsWorkAndDispatchNeverBlocks)
{
    KsHostWindow *window = KsHostWindowCreate("RDTessaryClass");
    ASSERT_NE(nullptr, window);
    int fd = KsHostWindowFd(window);
    ASSERT_GE(fd, 0);
    std::atomic<int> handled{0};
    int result = -1;
    EXPECT_FALSE(Readable(fd, 0)) << "no work yet";
    EXPECT_LT(TimedDispatch(window, &handled, &result), 1000);
    EXPECT_EQ(0, result);

    sockaddr_un address = AddressOf(SocketFile());
    int slow = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(slow, (sockaddr *)&address, sizeof address));
    EXPECT_TRUE(Readable(fd, 5000)) << "a new connection";
    unsigned char request[24], reply[8];
    Request(request, 0x10, 1, 2);
    ASSERT_TRUE(WriteFull(slow, request, 10));
    EXPECT_LT(TimedDispatch(window, &handled, &result), 1000) << "half a request is not waited for";
    EXPECT_EQ(0, result);
    EXPECT_FALSE(Readable(fd, 0)) << "all that has arrived was taken";

    // Another sender is served meanwhile.
    int quick = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(quick, (sockaddr *)&address, sizeof address));
    unsigned char other[24];
    Request(other, 0x20, 3, 4);
    ASSERT_TRUE(WriteFull(quick, other, 24));
    EXPECT_TRUE(Readable(fd, 5000));
    EXPECT_LT(TimedDispatch(window, &handled, &result), 1000);
    EXPECT_EQ(1, result) << "accepted and answered in one call";
    ASSERT_TRUE(ReadFull(quick, reply, 8));
    EXPECT_EQ(Expected(0x20, 3, 4), (LRESULT)GetLittle(reply, 8));

    // The rest of the first request, and a second one on the same connection.
    ASSERT_TRUE(WriteFull(slow, request + 10, 14));
    EXPECT_TRUE(Readable(fd, 5000));
    EXPECT_EQ(1, KsHostWindowDispatch(window, Echo, &handled, 0));
    ASSERT_TRUE(ReadFull(slow, reply, 8));
    EXPECT_EQ(Expected(0x10, 1, 2), (LRESULT)GetLittle(reply, 8));
    Request(request, 0x11, 5, 6);
    ASSERT_TRUE(WriteFull(slow, request, 24));
    EXPECT_TRUE(Readable(fd, 5000));
    EXPECT_EQ(1, KsHostWindowDispatch(window, Echo, &handled, 0));
    ASSERT_TRUE(ReadFull(slow, reply, 8));
    EXPECT_EQ(Expected(0x11, 5, 6), (LRESULT)GetLittle(reply, 8));

    // Senders that close: work too (the host closes its ends), then none.
    close(slow);
    close(quick);
    EXPECT_TRUE(Readable(fd, 5000));
    for (int i = 0; i < 2; i++)
        KsHostWindowDispatch(window, Echo, &handled, 0);
    EXPECT_FALSE(Readable(fd, 0)) << "nothing left to do";
    EXPECT_EQ(3, handled.load());
    KsHostWindowDestroy(window);
}

// A connection the host closed while a copy of its descriptor lives on in a
// child (as between fork and exec) leaves no trace in the host's descriptor:
// no endless readiness, no event for a connection that is gone.
TEST_F(WindowConnectionTest, AConnectionClosedWhileAChildHoldsItsDescriptorIsGone)
{
    KsHostWindow *window = KsHostWindowCreate("RDTessaryClass");
    ASSERT_NE(nullptr, window);
    int fd = KsHostWindowFd(window);
    sockaddr_un address = AddressOf(SocketFile());
    int sender = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(0, connect(sender, (sockaddr *)&address, sizeof address));
    unsigned char request[24], reply[8];
    Request(request, 0x40, 1, 1);
    ASSERT_TRUE(WriteFull(sender, request, 24));
    ASSERT_TRUE(Readable(fd, 5000));
    ASSERT_EQ(1, KsHostWindowDispatch(window, Echo, nullptr, 0));
    ASSERT_TRUE(ReadFull(sender, reply, 8));

    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(sender); // only the host's end stays copied
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;)
            pause();
    }
    struct Reaper {
        pid_t pid;
        ~Reaper()
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{holder};
    close(sender);
    ASSERT_TRUE(Readable(fd, 5000)) << "the sender's end";
    EXPECT_EQ(0, KsHostWindowDispatch(window, Echo, nullptr, 0));
    EXPECT_FALSE(Readable(fd, 0)) << "the closed connection is still watched";
    EXPECT_EQ(0, KsHostWindowDispatch(window, Echo, nullptr, 0));
    KsHostWindowDestroy(window);
}

} // namespace
