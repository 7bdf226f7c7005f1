// test_window_trust.cpp - whom a host window trusts: a peer of another user
// (made for the test with useradd) is sent nothing, also when a symbolic link
// is flipped under the sender; a runtime directory that is a symbolic link,
// another user's, open to others or not a directory is refused and explained;
// the LOCK of the runtime directory is never followed and never waited for
// without end.
#include "support/served_window.h"
#include "support/support.h"
#include "support/other_user.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kosched_window.h"
#include "platform.h"

namespace {

using kstest::OtherUser;

constexpr LRESULT kForeignReply = 666;
constexpr LRESULT kOwnReply = 1234;

void Pause(int ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

using kstest::ReadFull;
using kstest::RuntimeEnvironment;

void PutReply(char *out, LRESULT value)
{
    for (int i = 0; i < 8; i++)
        out[i] = (char)((uint64_t)value >> (8 * i));
}

// Serves one connection as a one-message host: one request, one reply.
bool ServeOne(int connection, LRESULT reply)
{
    char request[24];
    if (!ReadFull(connection, request, sizeof request))
        return false;
    char answer[8];
    PutReply(answer, reply);
    return write(connection, answer, sizeof answer) == (ssize_t)sizeof answer;
}

// A host in a process of another user: it answers every request with
// kForeignReply and reports each request it read as one byte on a pipe. It
// listens on a socket that the test bound (so the file is the test's and only
// the listening process is the other user's), or binds path itself.
class ForeignHost {
public:
    // Empty when it listens; else why it could not ("skip: ..." when the
    // machine does not let the test become another user).
    std::string Start(const OtherUser &user, int bound, const std::string &path)
    {
        int reports[2];
        if (pipe(reports) != 0)
            return "pipe";
        pid_ = fork();
        if (pid_ < 0)
            return "fork";
        if (pid_ == 0) {
            close(reports[0]);
            if (!user.Become()) {
                (void)!write(reports[1], "U", 1);
                _exit(1);
            }
            prctl(PR_SET_PDEATHSIG, SIGKILL); // after the change of user, which clears it

            int listener = bound;
            if (listener < 0) {
                listener = socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
                if (listener < 0 || bind(listener, (sockaddr *)&address, sizeof address) != 0) {
                    (void)!write(reports[1], "B", 1);
                    _exit(1);
                }
            }
            if (listen(listener, 64) != 0) {
                (void)!write(reports[1], "B", 1);
                _exit(1);
            }
            (void)!write(reports[1], "L", 1);
            for (;;) {
                int connection = accept(listener, nullptr, nullptr);
                if (connection < 0)
                    continue;
                char request[24];
                if (ReadFull(connection, request, sizeof request)) {
                    (void)!write(reports[1], "M", 1);
                    char answer[8];
                    PutReply(answer, kForeignReply);
                    (void)!write(connection, answer, sizeof answer);
                }
                close(connection);
            }
        }
        close(reports[1]);
        reports_ = reports[0];
        struct pollfd wait = {reports_, POLLIN, 0};
        char first = 0;
        if (poll(&wait, 1, 30000) != 1 || read(reports_, &first, 1) != 1)
            return "the other user's host did not start";
        if (first == 'U')
            return "skip: setuid to another user is not allowed here";
        if (first != 'L')
            return "the other user's host could not listen";
        fcntl(reports_, F_SETFL, O_NONBLOCK);
        return "";
    }
    // Requests it has read so far.
    int Messages()
    {
        char buffer[256];
        ssize_t n;
        while ((n = read(reports_, buffer, sizeof buffer)) > 0)
            messages_ += (int)n;
        return messages_;
    }
    ~ForeignHost()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reports_ >= 0)
            close(reports_);
    }

private:
    pid_t pid_ = -1;
    int reports_ = -1;
    int messages_ = 0;
};

#define START_FOREIGN(host, user, bound, path)                                                                         \
    do {                                                                                                               \
        std::string failure = (host).Start((user), (bound), (path));                                                   \
        if (failure.rfind("skip: ", 0) == 0)                                                                           \
            GTEST_SKIP() << failure.substr(6);                                                                         \
        ASSERT_EQ("", failure);                                                                                        \
    } while (0)

#define NEED_OTHER_USER(user)                                                                                          \
    do {                                                                                                               \
        if ((user).name().empty())                                                                                     \
            GTEST_SKIP() << (user).why();                                                                              \
    } while (0)

int BoundSocket(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && bind(fd, (sockaddr *)&address, sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends one request straight to the socket at path, without the library.
std::optional<LRESULT> RawSend(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::optional<LRESULT> result;
    char request[24] = {0x02, 0x06};
    char reply[8];
    if (connect(fd, (sockaddr *)&address, sizeof address) == 0 && write(fd, request, 24) == 24 &&
        ReadFull(fd, reply, 8)) {
        uint64_t value = 0;
        for (int i = 0; i < 8; i++)
            value |= (uint64_t)(unsigned char)reply[i] << (8 * i);
        result = (LRESULT)value;
    }
    close(fd);
    return result;
}

// A one-message host of the test's own user on a thread: every connection gets
// one reply (kOwnReply) and is closed, so every message is a new connection.
class OwnHost {
public:
    explicit OwnHost(const std::string &path) : listener_(BoundSocket(path))
    {
        if (listener_ < 0 || listen(listener_, 64) != 0)
            return;
        thread_ = std::thread([this] {
            while (!stop_) {
                struct pollfd ready = {listener_, POLLIN, 0};
                if (poll(&ready, 1, 20) != 1)
                    continue;
                int connection = accept(listener_, nullptr, nullptr);
                if (connection < 0)
                    continue;
                struct timeval limit = {2, 0};
                setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                ServeOne(connection, kOwnReply);
                close(connection);
            }
        });
    }
    ~OwnHost()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            close(listener_);
    }
    bool ok() const { return thread_.joinable(); }

private:
    int listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class WindowTrustTest : public kstest::StoreTest {
protected:
    std::string RunDir() const { return dir_ + "/run"; }
    std::string SocketFile() const { return RunDir() + "/rdtessaryclass"; }
    void MakeRunDir() const { ASSERT_EQ(0, mkdir(RunDir().c_str(), 0700)); }
};

// The socket file is the caller's, in the caller's directory: only the process
// that listens on it is another user's. Path checks all pass; the peer's
// credentials do not, and nothing is sent.
TEST_F(WindowTrustTest, APeerOfAnotherUserIsSentNothing)
{
    OtherUser user;
    NEED_OTHER_USER(user);
    MakeRunDir();
    int bound = BoundSocket(SocketFile());
    ASSERT_GE(bound, 0) << strerror(errno);
    ForeignHost foreign;
    START_FOREIGN(foreign, user, bound, "");
    close(bound);

    HWND window = FindWindowA("RDTessaryClass", NULL);
    ASSERT_NE(nullptr, window) << "the socket is the caller's";
    EXPECT_EQ(0, SendMessageA(window, KOSCHED_REFRESH_MESSAGE, 0, 0));
    EXPECT_EQ(0, KoSchedRefreshTessary());
    // The other user's host does answer whoever writes to it.
    EXPECT_EQ(kForeignReply, RawSend(SocketFile()).value_or(-1));
    EXPECT_EQ(1, foreign.Messages()) << "only the test's own request reached the other user";
}

KSTEST_CHILD(window_trust_refresh)
{
    (void)args;
    return KoSchedRefreshTessary() == 0 ? 0 : 1;
}

// The socket's name is flipped, again and again, between the caller's own host
// and a symbolic link to a host of another user, while the caller sends: each
// message reaches the caller's host or nobody, never the other user.
TEST_F(WindowTrustTest, ASymlinkFlippedUnderTheSenderReachesNoOtherUser)
{
    OtherUser user;
    NEED_OTHER_USER(user);
    MakeRunDir();
    char pattern[] = "/tmp/kosched-foreign-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    std::string foreignDir = pattern;
    struct Cleanup {
        std::string dir;
        ~Cleanup()
        {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } cleanup{foreignDir};
    ASSERT_EQ(0, chown(foreignDir.c_str(), user.uid(), user.gid()));
    ASSERT_EQ(0, chmod(foreignDir.c_str(), 0755));
    std::string foreignSocket = foreignDir + "/sock";
    ForeignHost foreign;
    START_FOREIGN(foreign, user, -1, foreignSocket);

    OwnHost own(SocketFile());
    ASSERT_TRUE(own.ok());
    std::string keep = RunDir() + "/own.keep", flip = RunDir() + "/flip.tmp", back = RunDir() + "/back.tmp";
    ASSERT_EQ(0, link(SocketFile().c_str(), keep.c_str())) << strerror(errno);
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        while (!stop) {
            unlink(flip.c_str());
            if (symlink(foreignSocket.c_str(), flip.c_str()) == 0)
                rename(flip.c_str(), SocketFile().c_str());
            sched_yield();
            unlink(back.c_str());
            if (link(keep.c_str(), back.c_str()) == 0)
                rename(back.c_str(), SocketFile().c_str());
            sched_yield();
        }
    });
    int own_replies = 0, foreign_replies = 0, others = 0;
    // At least 3,000 sends, and on a loaded machine more, for at most 20 s,
    // until the caller's own host has been reached.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 3000 || (own_replies == 0 && std::chrono::steady_clock::now() < give_up); i++) {
        HWND window = FindWindowA("RDTessaryClass", NULL);
        LRESULT result = window ? SendMessageA(window, KOSCHED_REFRESH_MESSAGE, 0, 0) : 0;
        if (result == kOwnReply)
            own_replies++;
        else if (result == kForeignReply)
            foreign_replies++;
        else if (result != 0)
            others++;
    }
    stop = true;
    flipper.join();
    EXPECT_EQ(0, foreign_replies);
    EXPECT_EQ(0, others);
    EXPECT_GT(own_replies, 0) << "the caller's own host was reached at times";
    EXPECT_EQ(0, foreign.Messages()) << "no request reached the other user";
}

std::string NameOf(uid_t uid)
{
    struct passwd *entry = getpwuid(uid);
    return entry ? entry->pw_name : "uid " + std::to_string(uid);
}

// The default directory ($XDG_RUNTIME_DIR/kosched here, /tmp/kosched-UID
// without it: the same checks) made unusable in each way. A host that had made
// its socket there before is not reached, no host can be created, and the
// reason names the directory and its owner.
TEST_F(WindowTrustTest, AnUnusableDefaultDirectoryIsRefusedAndExplained)
{
    OtherUser user;
    RuntimeEnvironment restore;
    std::string xdg = dir_ + "/xdg", target = dir_ + "/target", def = xdg + "/kosched";
    ASSERT_EQ(0, mkdir(xdg.c_str(), 0700));
    unsetenv("KOSCHED_RUNTIME_DIR");
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
    std::string me = NameOf(geteuid());
    enum How { kSymlink, kOtherUsers, kOpenToOthers, kFile };
    struct {
        How how;
        int error;
        std::string mentions[2];
    } cases[] = {
        {kSymlink, ELOOP, {"symbolic link", me}},
        {kOtherUsers, EPERM, {"belongs to " + user.name(), "not to you"}},
        {kOpenToOthers, EPERM, {"mode 0755", me}},
        {kFile, ENOTDIR, {"not a directory", me}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        if (c.how == kOtherUsers && user.name().empty()) {
            printf("case %d left out: %s\n", c.how, user.why().c_str());
            continue;
        }
        std::error_code ignored;
        std::filesystem::remove_all(def, ignored);
        std::filesystem::remove_all(target, ignored);
        char why[512];
        ASSERT_EQ(0, KsRuntimeDirExplain(why, sizeof why)) << why;
        EXPECT_NE(nullptr, strstr(why, "does not exist yet")) << why;

        // A host owns the class in a good directory first.
        std::string hostDir = c.how == kSymlink ? target : def;
        setenv("KOSCHED_RUNTIME_DIR", hostDir.c_str(), 1);
        kstest::Host host;
        unsetenv("KOSCHED_RUNTIME_DIR");
        ASSERT_EQ(c.how == kSymlink ? 0 : 1, (int)(FindWindowA("RDTessaryClass", NULL) != NULL));

        switch (c.how) {
        case kSymlink:
            ASSERT_EQ(0, symlink(target.c_str(), def.c_str()));
            break;
        case kOtherUsers:
            ASSERT_EQ(0, chown(def.c_str(), user.uid(), user.gid()));
            break;
        case kOpenToOthers:
            ASSERT_EQ(0, chmod(def.c_str(), 0755));
            break;
        case kFile:
            ASSERT_EQ(0, rename(def.c_str(), target.c_str()));
            ASSERT_EQ(0, close(open(def.c_str(), O_CREAT | O_WRONLY, 0600)));
            break;
        }
        EXPECT_EQ(nullptr, FindWindowA("RDTessaryClass", NULL));
        EXPECT_EQ(0, KoSchedRefreshTessary());
        EXPECT_EQ(0, kstest::RunChild("window_trust_refresh")) << "another process is not let in either";
        EXPECT_EQ(0, host.refreshes());
        errno = 0;
        EXPECT_EQ(nullptr, KsHostWindowCreate("OtherClass"));
        EXPECT_EQ(c.error, errno);

        memset(why, 0xBD, sizeof why);
        EXPECT_EQ(c.error, KsRuntimeDirExplain(why, sizeof why));
        EXPECT_NE(nullptr, strstr(why, def.c_str())) << why;
        for (const std::string &word : c.mentions)
            EXPECT_NE(nullptr, strstr(why, word.c_str())) << word << " in: " << why;
        // Cut to fit, always terminated.
        char small[16];
        memset(small, 0xBD, sizeof small);
        EXPECT_EQ(c.error, KsRuntimeDirExplain(small, sizeof small));
        EXPECT_EQ(15u, strlen(small));
        EXPECT_EQ(c.error, KsRuntimeDirExplain(nullptr, 0));

        // Put right, the directory serves again.
        if (c.how == kOtherUsers) {
            ASSERT_EQ(0, chown(def.c_str(), geteuid(), getegid()));
        }
        if (c.how == kOpenToOthers) {
            ASSERT_EQ(0, chmod(def.c_str(), 0700));
        }
        if (c.how == kSymlink || c.how == kFile) {
            ASSERT_EQ(0, unlink(def.c_str()));
            ASSERT_EQ(0, rename(target.c_str(), def.c_str()));
        }
        EXPECT_EQ(0, KsRuntimeDirExplain(why, sizeof why)) << why;
        EXPECT_NE(nullptr, strstr(why, "is usable")) << why;
        EXPECT_EQ(1, KoSchedRefreshTessary());
        EXPECT_EQ(1, host.refreshes());
    }
}

// Starts a host in a child process: its exit code is the errno of a failed
// KsHostWindowCreate, 0 when it made the window.
KSTEST_CHILD(window_trust_create)
{
    (void)args;
    errno = 0;
    KsHostWindow *window = KsHostWindowCreate("RDTessaryClass");
    int error = errno;
    KsHostWindowDestroy(window);
    return window ? 0 : (error ? error : 255);
}

// Waits up to seconds for a child; -2 (and the child killed) when it is still
// running then.
int WaitAtMost(kstest::Child child, int seconds)
{
    for (int i = 0; i < seconds * 50; i++) {
        int status = 0;
        pid_t done = waitpid((pid_t)child.id, &status, WNOHANG);
        if (done == (pid_t)child.id)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        Pause(20);
    }
    kstest::KillChild(child);
    kstest::WaitChild(child);
    return -2;
}

TEST_F(WindowTrustTest, ALockHeldByAnotherProcessFailsTheHostInsteadOfBlockingIt)
{
    MakeRunDir();
    std::string lock = RunDir() + "/LOCK";
    int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        flock(fd, LOCK_EX);
        (void)!write(ready[1], "H", 1);
        for (;;)
            pause();
    }
    close(fd);
    close(ready[1]);
    char held = 0;
    ASSERT_EQ(1, read(ready[0], &held, 1));
    close(ready[0]);

    EXPECT_EQ(EBUSY, WaitAtMost(kstest::StartChild("window_trust_create"), 60)) << "-2: still blocked";
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(0, WaitAtMost(kstest::StartChild("window_trust_create"), 60)) << "the lock is free again";
}

TEST_F(WindowTrustTest, ALockThatIsASymbolicLinkIsNotFollowed)
{
    MakeRunDir();
    std::string elsewhere = dir_ + "/elsewhere";
    ASSERT_EQ(0, symlink(elsewhere.c_str(), (RunDir() + "/LOCK").c_str()));
    errno = 0;
    EXPECT_EQ(nullptr, KsHostWindowCreate("RDTessaryClass"));
    EXPECT_EQ(ELOOP, errno);
    struct stat st;
    EXPECT_NE(0, lstat(elsewhere.c_str(), &st)) << "nothing was made where the link points";
    EXPECT_EQ(nullptr, FindWindowA("RDTessaryClass", NULL));
}

} // namespace
