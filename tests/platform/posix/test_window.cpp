// test_window.cpp - host windows on Unix-domain sockets: finding a host's
// window, messages and replies (also from a second process), senders whose host
// refuses or does not answer, replacing a stale socket, refusing a live one,
// the runtime directory and the ownership rules.
#include "support/served_window.h"
#include "support/support.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "kosched_window.h"
#include "platform.h"
#include "runtime_internal.h"

namespace {

using kstest::Echo;
using kstest::Expected;
using kstest::RuntimeEnvironment;
using kstest::ServedWindow;

class WindowTest : public kstest::StoreTest {
protected:
    std::string RunDir() const { return dir_ + "/run"; }
    std::string SocketFile(const char *name = "rdtessaryclass") const { return RunDir() + "/" + name; }

    // A socket at path that nobody listens on any more.
    static void MakeStaleSocket(const std::string &path)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(0, bind(fd, (sockaddr *)&address, sizeof address)) << strerror(errno);
        close(fd);
    }
    void MakeRunDir() const { ASSERT_EQ(0, mkdir(RunDir().c_str(), 0700)); }
};

TEST_F(WindowTest, NoHostNoWindow)
{
    EXPECT_EQ(nullptr, FindWindowA("RDTessaryClass", NULL));
    EXPECT_EQ(nullptr, FindWindowA(NULL, NULL));
    EXPECT_EQ(0, SendMessageA(NULL, KOSCHED_REFRESH_MESSAGE, 0, 0));
}

TEST_F(WindowTest, AHostOwnsItsClassAndFindWindowMatchesWithoutCase)
{
    ServedWindow host("RDTessaryClass");
    ASSERT_NE(nullptr, host.get());
    struct stat st;
    ASSERT_EQ(0, stat(RunDir().c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777) << "the runtime directory is the user's alone";
    ASSERT_EQ(0, lstat(SocketFile().c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_GE(KsHostWindowFd(host.get()), 0);

    HWND window = FindWindowA("RDTessaryClass", NULL);
    ASSERT_NE(nullptr, window);
    EXPECT_EQ(window, FindWindowA("rdtessaryclass", NULL));
    EXPECT_EQ(window, FindWindowA("RDTESSARYCLASS", "any title"));
    EXPECT_EQ(nullptr, FindWindowA("OtherClass", NULL));
    EXPECT_EQ(nullptr, FindWindowA("RDTessaryClas", NULL));
}

TEST_F(WindowTest, MessagesCarryTheirParametersAndTheHostsReply)
{
    ServedWindow host("RDTessaryClass");
    ASSERT_NE(nullptr, host.get());
    HWND window = FindWindowA("RDTessaryClass", NULL);
    ASSERT_NE(nullptr, window);
    struct {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    } cases[] = {
        {KOSCHED_REFRESH_MESSAGE, 0, 0},
        {0x0400, 1, 2},
        {0xFFFFFFFFu, 0, 0},
        {0x10, (WPARAM)0xFFFFFFFFFFFFFFFFULL, (LPARAM)0x7FFFFFFFFFFFFFFFLL}, // every bit of both
        {0x602, 0x0123456789ABCDEFULL, -1},
        {0, 5, (LPARAM)INT64_MIN}, // a negative reply
    };
    for (const auto &c : cases)
        EXPECT_EQ(Expected(c.message, c.wParam, c.lParam), SendMessageA(window, c.message, c.wParam, c.lParam))
            << std::hex << c.message << " " << c.wParam << " " << c.lParam;
    EXPECT_EQ((int)(sizeof cases / sizeof cases[0]), host.handled());
}

} // namespace

KSTEST_CHILD(window_send)
{
    (void)args;
    HWND window = FindWindowA("RDTessaryClass", NULL);
    if (window == NULL)
        return 2;
    if (SendMessageA(window, 0x602, 7, -9) != Expected(0x602, 7, -9))
        return 3;
    return 0;
}

namespace {

TEST_F(WindowTest, AnotherProcessSendsAndSeesTheReply)
{
    ServedWindow host("RDTessaryClass");
    ASSERT_NE(nullptr, host.get());
    EXPECT_EQ(0, kstest::RunChild("window_send"));
    EXPECT_EQ(0, kstest::RunChild("window_send"));
    EXPECT_EQ(2, host.handled());
}

TEST_F(WindowTest, ARefusedConnectionGivesZero)
{
    MakeRunDir();
    MakeStaleSocket(SocketFile());
    HWND window = FindWindowA("RDTessaryClass", NULL);
    ASSERT_NE(nullptr, window) << "the socket exists";
    EXPECT_EQ(0, SendMessageA(window, KOSCHED_REFRESH_MESSAGE, 0, 0));
}

// A host that takes the connection and closes it, after reading the request
// or before: the sender gets 0 and is not killed by SIGPIPE.
TEST_F(WindowTest, AHostClosingWithoutAReplyGivesZero)
{
    MakeRunDir();
    for (bool readFirst : {true, false}) {
        int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, SocketFile().c_str(), sizeof address.sun_path - 1);
        unlink(address.sun_path);
        ASSERT_EQ(0, bind(listener, (sockaddr *)&address, sizeof address));
        ASSERT_EQ(0, listen(listener, 4));
        std::thread host([listener, readFirst] {
            int connection = accept(listener, NULL, NULL);
            if (readFirst) {
                char request[24];
                size_t got = 0;
                while (got < sizeof request) {
                    ssize_t n = read(connection, request + got, sizeof request - got);
                    if (n <= 0)
                        break;
                    got += (size_t)n;
                }
            }
            close(connection);
        });
        HWND window = FindWindowA("RDTessaryClass", NULL);
        ASSERT_NE(nullptr, window);
        EXPECT_EQ(0, SendMessageA(window, KOSCHED_REFRESH_MESSAGE, 1, 2)) << "read first: " << readFirst;
        host.join();
        close(listener);
    }
}

TEST_F(WindowTest, AStaleSocketIsReplaced)
{
    MakeRunDir();
    MakeStaleSocket(SocketFile());
    ServedWindow host("RDTessaryClass");
    ASSERT_NE(nullptr, host.get()) << strerror(errno);
    HWND window = FindWindowA("RDTessaryClass", NULL);
    ASSERT_NE(nullptr, window);
    EXPECT_EQ(Expected(1, 2, 3), SendMessageA(window, 1, 2, 3));
}

TEST_F(WindowTest, ALiveHostKeepsItsClass)
{
    ServedWindow host("RDTessaryClass");
    ASSERT_NE(nullptr, host.get());
    errno = 0;
    EXPECT_EQ(nullptr, KsHostWindowCreate("rdtessaryCLASS"));
    EXPECT_EQ(EADDRINUSE, errno);
    // The first host still answers, its socket untouched.
    EXPECT_EQ(Expected(4, 5, 6), SendMessageA(FindWindowA("RDTessaryClass", NULL), 4, 5, 6));
}

TEST_F(WindowTest, SomethingElseOfTheSocketsNameIsLeftAlone)
{
    MakeRunDir();
    std::ofstream(SocketFile()) << "not a socket";
    EXPECT_EQ(nullptr, FindWindowA("RDTessaryClass", NULL));
    errno = 0;
    EXPECT_EQ(nullptr, KsHostWindowCreate("RDTessaryClass"));
    EXPECT_EQ(EEXIST, errno);
    std::string kept;
    std::getline(std::ifstream(SocketFile()), kept);
    EXPECT_EQ("not a socket", kept);
}

TEST_F(WindowTest, DestroyRemovesOnlyItsOwnSocket)
{
    KsHostWindow *first = KsHostWindowCreate("RDTessaryClass");
    ASSERT_NE(nullptr, first);
    HWND window = FindWindowA("RDTessaryClass", NULL);
    KsHostWindowDestroy(first);
    EXPECT_EQ(nullptr, FindWindowA("RDTessaryClass", NULL));
    EXPECT_EQ(0, SendMessageA(window, 1, 0, 0)) << "the old handle finds no host";

    // A host whose socket was taken over by another does not remove the other's.
    KsHostWindow *old = KsHostWindowCreate("RDTessaryClass");
    ASSERT_NE(nullptr, old);
    ASSERT_EQ(0, unlink(SocketFile().c_str()));
    ServedWindow current("RDTessaryClass");
    ASSERT_NE(nullptr, current.get());
    KsHostWindowDestroy(old);
    EXPECT_EQ(Expected(7, 8, 9), SendMessageA(FindWindowA("RDTessaryClass", NULL), 7, 8, 9));
}

TEST_F(WindowTest, DispatchWaitsForItsTimeOut)
{
    KsHostWindow *window = KsHostWindowCreate("RDTessaryClass");
    ASSERT_NE(nullptr, window);
    EXPECT_EQ(0, KsHostWindowDispatch(window, Echo, nullptr, 0)) << "nothing sent";
    EXPECT_EQ(-1, KsHostWindowDispatch(window, nullptr, nullptr, 0));
    EXPECT_EQ(-1, KsHostWindowDispatch(nullptr, Echo, nullptr, 0));
    EXPECT_EQ(-1, KsHostWindowFd(nullptr));
    KsHostWindowDestroy(window);
    KsHostWindowDestroy(nullptr);
}

TEST_F(WindowTest, ClassNamesThatNameNoSocketAreRefused)
{
    for (const char *name : {"", ".", "..", "a/b", "../RDTessaryClass"}) {
        errno = 0;
        EXPECT_EQ(nullptr, KsHostWindowCreate(name)) << name;
        EXPECT_EQ(EINVAL, errno) << name;
        EXPECT_EQ(nullptr, FindWindowA(name, NULL)) << name;
    }
    EXPECT_EQ(nullptr, FindWindowA(static_cast<LPCSTR>(kstest::UnreadablePointer()), NULL));
    std::string tooLong(300, 'c');
    EXPECT_EQ(nullptr, KsHostWindowCreate(tooLong.c_str()));
    // A handle FindWindowA never gave is no window.
    int notAWindow = 0;
    EXPECT_EQ(0, SendMessageA(reinterpret_cast<HWND>(&notAWindow), 1, 0, 0));
}

TEST_F(WindowTest, TheRuntimeDirectoryComesFromTheEnvironment)
{
    RuntimeEnvironment restore;
    std::string fallback = "/tmp/kosched-" + std::to_string(geteuid());
    struct {
        const char *kosched, *xdg;
        std::string expected;
    } cases[] = {
        {"/a/run", "/x", "/a/run"}, {"/a/run", NULL, "/a/run"}, {NULL, "/x", "/x/kosched"},
        {"", "/x", "/x/kosched"},   {NULL, NULL, fallback},     {"", "", fallback},
    };
    for (const auto &c : cases) {
        RuntimeEnvironment::Set("KOSCHED_RUNTIME_DIR", c.kosched);
        RuntimeEnvironment::Set("XDG_RUNTIME_DIR", c.xdg);
        char dir[4096];
        PlatformRuntimeDir(dir, sizeof dir);
        EXPECT_EQ(c.expected, dir) << (c.kosched ? c.kosched : "unset") << " / " << (c.xdg ? c.xdg : "unset");
    }
}

TEST_F(WindowTest, WithoutItsOwnDirectoryTheSessionsRuntimeDirectoryIsUsed)
{
    RuntimeEnvironment restore;
    std::string xdg = dir_ + "/xdg";
    ASSERT_EQ(0, mkdir(xdg.c_str(), 0700));
    unsetenv("KOSCHED_RUNTIME_DIR");
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    ServedWindow host("RDTessaryClass");
    ASSERT_NE(nullptr, host.get());
    struct stat st;
    EXPECT_EQ(0, lstat((xdg + "/kosched/rdtessaryclass").c_str(), &st));
    EXPECT_EQ(Expected(1, 1, 1), SendMessageA(FindWindowA("RDTessaryClass", NULL), 1, 1, 1));
}

TEST_F(WindowTest, ADirectoryOrSocketOfAnotherUserIsNotUsed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    const uid_t other = 54321;
    ServedWindow host("RDTessaryClass");
    ASSERT_NE(nullptr, host.get());
    ASSERT_NE(nullptr, FindWindowA("RDTessaryClass", NULL));

    ASSERT_EQ(0, lchown(SocketFile().c_str(), other, other));
    EXPECT_EQ(nullptr, FindWindowA("RDTessaryClass", NULL)) << "a socket of another user";
    ASSERT_EQ(0, lchown(SocketFile().c_str(), 0, 0));
    HWND window = FindWindowA("RDTessaryClass", NULL);
    ASSERT_NE(nullptr, window);

    ASSERT_EQ(0, chown(RunDir().c_str(), other, other));
    EXPECT_EQ(nullptr, FindWindowA("RDTessaryClass", NULL)) << "a directory of another user";
    EXPECT_EQ(0, SendMessageA(window, 1, 0, 0)) << "nothing is sent there";
    EXPECT_EQ(nullptr, KsHostWindowCreate("OtherClass"));
    ASSERT_EQ(0, chown(RunDir().c_str(), 0, 0));
    EXPECT_EQ(Expected(1, 0, 0), SendMessageA(window, 1, 0, 0));
}

} // namespace
