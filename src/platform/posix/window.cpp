/* window.cpp - the sender's side of host windows over Unix-domain sockets:
 * FindWindowA finds the socket of a class in the runtime directory,
 * SendMessageA delivers a message and waits for its reply.
 *
 * A process keeps its connection to a host open between messages and sends
 * them one after another on it, each answered before the next is written. The
 * connections live in one table per process: a message takes an idle one of
 * its window (or makes one), and gives it back after the reply; threads that
 * send at the same time each take their own, and the table keeps one idle
 * connection per window. A child made by fork closes every connection it
 * inherited: it never reads or writes its parent's. A connection that the host
 * closed (it went away, or restarted, or it answers one message per
 * connection) is noticed by the next message and replaced.
 *
 * A connection is made only to a socket of the caller or root in a usable
 * runtime directory (runtime_dir.cpp), of a host that serves the caller's
 * store (or publishes none), and used only when the process that
 * listens on it runs as the caller's user or root (SO_PEERCRED, taken after the
 * connection is made, before a byte is written). A message waits for its host
 * at most PlatformWindowWaitMs in all (connect, send and reply); then the
 * connection is dropped and the result is 0. Window titles play no part: a
 * class has one window. */
#include "window_internal.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* The window handle: one record per class, made on first sight and kept for the
 * life of the process, so that the same class always gives the same handle. */
struct KsWindow {
    KsWindow *next;
    char name[KS_CLASS_SIZE];
};

namespace {

constexpr int kDefaultWaitMs = 10000;
std::atomic<int> gWaitSeamMs{0};

pthread_mutex_t gWindowsLock = PTHREAD_MUTEX_INITIALIZER;
KsWindow *gWindows = nullptr;

/* An open connection to a host: free, idle (kept for the next message of its
 * window) or busy (a message is under way on it, in the thread that took it). */
struct Connection {
    bool used;
    bool busy;
    int fd;
    unsigned long long released; /* when it was last given back: the oldest idle one makes room */
    KsWindow *window;
    char path[KS_SOCKET_PATH_SIZE]; /* the socket it was made to */
};

constexpr int kConnections = 32;
/* Held only to take, give back or look at a slot, never while waiting. */
pthread_mutex_t gConnectionsLock = PTHREAD_MUTEX_INITIALIZER;
Connection gConnections[kConnections];
unsigned long long gReleases = 0;
pthread_once_t gForkOnce = PTHREAD_ONCE_INIT;

/* fork: the tables are locked across it, so that the child finds them whole;
 * the child closes every connection it inherited. */
void BeforeFork()
{
    pthread_mutex_lock(&gWindowsLock);
    pthread_mutex_lock(&gConnectionsLock);
}

void AfterForkInParent()
{
    pthread_mutex_unlock(&gConnectionsLock);
    pthread_mutex_unlock(&gWindowsLock);
}

void AfterForkInChild()
{
    for (Connection &c : gConnections) {
        if (c.used)
            close(c.fd);
        c.used = false;
        c.busy = false;
    }
    pthread_mutex_unlock(&gConnectionsLock);
    pthread_mutex_unlock(&gWindowsLock);
}

void WatchForks()
{
    pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
}

void CloseKeepingErrno(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

/* Takes an idle connection of window to path: its slot, marked busy, or -1. */
int TakeConnection(KsWindow *window, const char *path)
{
    pthread_once(&gForkOnce, WatchForks);
    int found = -1;
    pthread_mutex_lock(&gConnectionsLock);
    for (int i = 0; i < kConnections; i++) {
        Connection &c = gConnections[i];
        if (c.used && !c.busy && c.window == window && strcmp(c.path, path) == 0) {
            c.busy = true;
            found = i;
            break;
        }
    }
    pthread_mutex_unlock(&gConnectionsLock);
    return found;
}

/* Records a new connection as busy: its slot, or -1 when every slot is busy
 * (the connection then serves this message only). Idle connections of the
 * window to another socket (the runtime directory has changed) are closed, and
 * when no slot is free the idle connection given back the longest ago makes
 * room. */
int AddConnection(KsWindow *window, const char *path, int fd)
{
    int slot = -1;
    pthread_mutex_lock(&gConnectionsLock);
    for (int i = 0; i < kConnections; i++) {
        Connection &c = gConnections[i];
        if (c.used && !c.busy && c.window == window && strcmp(c.path, path) != 0) {
            c.used = false;
            CloseKeepingErrno(c.fd);
        }
        if (!c.used) {
            if (slot < 0 || gConnections[slot].used)
                slot = i;
        } else if (!c.busy && (slot < 0 || (gConnections[slot].used && c.released < gConnections[slot].released))) {
            slot = i;
        }
    }
    if (slot >= 0) {
        Connection &c = gConnections[slot];
        if (c.used)
            CloseKeepingErrno(c.fd);
        c.used = true;
        c.busy = true;
        c.fd = fd;
        c.window = window;
        snprintf(c.path, sizeof c.path, "%s", path);
    }
    pthread_mutex_unlock(&gConnectionsLock);
    return slot;
}

/* Gives a connection back after a message: kept idle when it carried the
 * message and no other idle connection of its window is kept, else closed. */
void ReleaseConnection(int slot, int fd, bool keep)
{
    if (slot < 0) {
        CloseKeepingErrno(fd);
        return;
    }
    pthread_mutex_lock(&gConnectionsLock);
    Connection &mine = gConnections[slot];
    for (int i = 0; keep && i < kConnections; i++) {
        const Connection &c = gConnections[i];
        if (i != slot && c.used && !c.busy && c.window == mine.window && strcmp(c.path, mine.path) == 0)
            keep = false;
    }
    mine.busy = false;
    mine.released = ++gReleases;
    if (!keep) {
        mine.used = false;
        CloseKeepingErrno(mine.fd);
    }
    pthread_mutex_unlock(&gConnectionsLock);
}

/* Whether an idle connection of window to path is open and quiet: the host has
 * not closed it and has written nothing unasked. One that is not is closed. */
bool IdleConnectionAlive(KsWindow *window, const char *path)
{
    bool alive = false;
    pthread_mutex_lock(&gConnectionsLock);
    for (int i = 0; i < kConnections && !alive; i++) {
        Connection &c = gConnections[i];
        if (!c.used || c.busy || c.window != window || strcmp(c.path, path) != 0)
            continue;
        struct pollfd check = {c.fd, POLLIN | POLLRDHUP, 0};
        int n = poll(&check, 1, 0);
        if (n == 0) {
            alive = true;
        } else if (n > 0) {
            c.used = false;
            CloseKeepingErrno(c.fd);
        }
    }
    pthread_mutex_unlock(&gConnectionsLock);
    return alive;
}

/* How long a sender looks for the reply before it sleeps until the reply
 * comes. A host answers a refresh at once, in about the time of the round trip;
 * a thread that slept meanwhile pays for being woken again (on a virtual
 * machine an idle processor's wake-up costs as much as the round trip itself),
 * and a longer answer costs the sender this much processor time, no more. */
constexpr long long kReplySpinNs = 100'000;

/* Whether looking for the reply without sleeping can pay: only when the host
 * can run beside the sender, on another processor the sender may leave it. */
bool SpinningPays()
{
    static const bool pays = [] {
        cpu_set_t cpus;
        return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
    }();
    return pays;
}

long long MonotonicNs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000 + now.tv_nsec;
}

/* Waits until fd is ready for events or the deadline passes; false then. */
bool WaitFor(int fd, short events, long long deadline)
{
    for (;;) {
        long long left = deadline - MonotonicMs();
        if (left <= 0)
            return false;
        struct pollfd ready = {fd, events, 0};
        int n = poll(&ready, 1, left > INT_MAX ? INT_MAX : (int)left);
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

/* Connects to the socket at path, waiting for a host whose queue is full until
 * the deadline; -1 with errno set when it cannot. */
int ConnectBefore(const char *path, long long deadline)
{
    struct sockaddr_un address;
    if (!MakeAddress(path, &address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    for (;;) {
        long long left = deadline - MonotonicMs();
        if (left <= 0) {
            close(fd);
            errno = ETIMEDOUT;
            return -1;
        }
        /* A blocking connect to a Unix socket waits for room in the host's
         * queue as long as the send time-out allows. */
        struct timeval limit = {(time_t)(left / 1000), (suseconds_t)(left % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (connect(fd, (struct sockaddr *)&address, sizeof address) == 0 || errno == EISCONN)
            return fd;
        if (errno != EINTR && errno != EAGAIN) {
            CloseKeepingErrno(fd);
            return -1;
        }
    }
}

/* A new connection for window: the socket and the directory are checked, the
 * connection made, and its peer checked. -1 when there is none to be had. */
int OpenConnection(const char *dir, const char *path, long long deadline)
{
    uid_t self;
    if (!SocketUsable(path, &self) || !DirectoryUsable(dir, self))
        return -1;
    int fd = ConnectBefore(path, deadline);
    if (fd < 0)
        return -1;
    struct ucred peer;
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer ||
        !OwnerAllowed(peer.uid, self)) {
        close(fd);
        return -1;
    }
    return fd;
}

enum Outcome {
    kAnswered,
    kNotDelivered, /* the host had closed the connection before it read the request */
    kFailed,       /* no reply: the host closed after reading, failed, or the time ran out */
};

/* One request and its reply on a connection, before the deadline. */
Outcome Exchange(int fd, const unsigned char *request, unsigned char *reply, long long deadline)
{
    size_t sent = 0;
    while (sent < KS_REQUEST_SIZE) {
        ssize_t n = send(fd, request + sent, KS_REQUEST_SIZE - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(fd, POLLOUT, deadline))
                return kFailed;
            continue;
        }
        return sent == 0 && n < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) ? kNotDelivered
                                                                                                  : kFailed;
    }
    size_t got = 0;
    long long spinUntil = SpinningPays() ? MonotonicNs() + kReplySpinNs : 0;
    while (got < KS_REPLY_SIZE) {
        if ((spinUntil == 0 || MonotonicNs() >= spinUntil) && !WaitFor(fd, POLLIN, deadline))
            return kFailed;
        ssize_t n = recv(fd, reply + got, KS_REPLY_SIZE - got, MSG_DONTWAIT);
        if (n > 0) {
            got += (size_t)n;
            continue;
        }
        if (n == 0)
            return kFailed;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
            continue;
        /* A host that closes a connection with a request unread resets it. */
        return got == 0 && errno == ECONNRESET ? kNotDelivered : kFailed;
    }
    return kAnswered;
}

KsWindow *FindKnown(const char *name)
{
    pthread_mutex_lock(&gWindowsLock);
    KsWindow *w = gWindows;
    while (w != nullptr && strcmp(w->name, name) != 0)
        w = w->next;
    pthread_mutex_unlock(&gWindowsLock);
    return w;
}

bool KnownWindow(HWND window)
{
    pthread_mutex_lock(&gWindowsLock);
    KsWindow *w = gWindows;
    while (w != nullptr && w != window)
        w = w->next;
    pthread_mutex_unlock(&gWindowsLock);
    return w != nullptr;
}

HWND Intern(const char *name)
{
    pthread_mutex_lock(&gWindowsLock);
    KsWindow *w = gWindows;
    while (w != nullptr && strcmp(w->name, name) != 0)
        w = w->next;
    if (w == nullptr) {
        w = static_cast<KsWindow *>(malloc(sizeof *w));
        if (w != nullptr) {
            w->next = gWindows;
            snprintf(w->name, sizeof w->name, "%s", name);
            gWindows = w;
        }
    }
    pthread_mutex_unlock(&gWindowsLock);
    return w;
}

} // namespace

extern "C" void SeamSetWindowWait(int ms)
{
    gWaitSeamMs.store(ms > 0 ? ms : 0);
}

extern "C" int PlatformWindowWaitMs(void)
{
    int seam = gWaitSeamMs.load(std::memory_order_relaxed);
    return seam > 0 ? seam : kDefaultWaitMs;
}

/* A window with an open, quiet connection is found without looking at the file
 * system; any other is looked up: a usable directory holding a socket of the
 * caller or root. */
extern "C" HWND FindWindowA(LPCSTR className, LPCSTR windowName)
{
    (void)windowName;
    char name[KS_CLASS_SIZE];
    char dir[PATH_MAX];
    char path[KS_SOCKET_PATH_SIZE];
    if (!NormalizeClass(className, name, sizeof name))
        return NULL;
    PlatformRuntimeDir(dir, sizeof dir);
    if (!SocketPath(dir, name, path, sizeof path))
        return NULL;
    KsWindow *known = FindKnown(name);
    if (known != nullptr && IdleConnectionAlive(known, path))
        return ServesCallersStore(dir, name) ? known : NULL;
    uid_t self;
    if (!SocketUsable(path, &self) || !DirectoryUsable(dir, self) || !ServesCallersStore(dir, name))
        return NULL;
    return known != nullptr ? known : Intern(name);
}

/* A request that the host never read (it had closed the connection kept from
 * an earlier message) is sent again once on a new connection; one that it may
 * have read never is. */
extern "C" LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (window == NULL || !KnownWindow(window))
        return 0;
    long long deadline = MonotonicMs() + PlatformWindowWaitMs();
    char dir[PATH_MAX];
    char path[KS_SOCKET_PATH_SIZE];
    PlatformRuntimeDir(dir, sizeof dir);
    if (!SocketPath(dir, window->name, path, sizeof path))
        return 0;
    unsigned char request[KS_REQUEST_SIZE];
    PutLittle(request, message, 4);
    PutLittle(request + 4, 0, 4);
    PutLittle(request + 8, (uint64_t)wParam, 8);
    PutLittle(request + 16, (uint64_t)lParam, 8);
    for (int attempt = 0; attempt < 2; attempt++) {
        int slot = TakeConnection(window, path);
        bool reused = slot >= 0;
        int fd;
        if (reused) {
            fd = gConnections[slot].fd;
        } else {
            fd = OpenConnection(dir, path, deadline);
            if (fd < 0)
                return 0;
            slot = AddConnection(window, path, fd);
        }
        unsigned char reply[KS_REPLY_SIZE];
        Outcome outcome = Exchange(fd, request, reply, deadline);
        ReleaseConnection(slot, fd, outcome == kAnswered);
        if (outcome == kAnswered)
            return (LRESULT)(int64_t)GetLittle(reply, 8);
        if (outcome != kNotDelivered || !reused)
            return 0;
    }
    return 0;
}
