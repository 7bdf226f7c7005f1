/* window_host.cpp - the host's side of host windows: owning a class by
 * listening on its socket in the runtime directory, and serving the messages
 * of every connection.
 *
 * A host serves many connections at once, each carrying any number of
 * messages one after another (a sender keeps its connection open), as well as
 * senders that send one message and close. Everything waits in one epoll
 * descriptor, the listening socket and each connection, so that
 * KsHostWindowFd is one descriptor to poll and KsHostWindowDispatch never
 * waits on a single sender: a request that arrives in pieces is kept until it
 * is whole, for kPartialRequestMs at most; a timer in the same epoll set closes
 * a connection that holds part of a request longer. */
#include "window_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

/* A sender's connection, with the part of a request read so far. */
struct HostConnection {
    HostConnection *prev, *next;
    int fd;
    size_t have;
    /* The host's count of connections and messages when it was accepted or
     * last carried a message: when descriptors run out, the connection idle
     * the longest is closed first. */
    unsigned long long used;
    long long partialSince; /* monotonic ms when the part of a request kept began */
    unsigned char request[KS_REQUEST_SIZE];
};

struct KsHostWindow {
    int listener;
    int poller; /* epoll: the listener (data NULL), the timer (data the window) and every connection */
    int timer;  /* CLOCK_MONOTONIC timerfd: the first partial request's time-out */
    dev_t device;
    ino_t inode;
    unsigned long long clock;
    HostConnection *connections;
    char path[KS_SOCKET_PATH_SIZE];
};

namespace {

/* A name no class can have (class names are lower-cased): the lock that orders
 * hosts taking over a class. */
constexpr const char *kLockName = "LOCK";
/* How long a host waits for the LOCK that another process holds. Hosts hold it
 * only while they look at a socket left behind, a matter of milliseconds. */
constexpr int kLockWaitMs = 2000;
/* How many events one KsHostWindowDispatch(..., 0) handles at most while none
 * of them completes a message (new connections, pieces of requests). */
constexpr int kRoundsWithoutWait = 64;
/* How long a connection may hold part of a request: a sender writes its 24
 * bytes at once, so a request still in pieces after this long is a stalled
 * or hostile peer's, and its connection is closed (the sender then sees the
 * host close without a reply: 0). */
constexpr long long kPartialRequestMs = 5000;

/* Closes a descriptor on every way out of a scope. */
struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0) {
            int saved = errno;
            close(fd);
            errno = saved;
        }
    }
};

/* Creates the directory and any missing one above it, mode 0700; the machine
 * store's runtime directory itself 0755 (exactly). */
void MakeDirectories(const char *dir)
{
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s", dir) >= (int)sizeof path)
        return;
    for (char *p = path + 1; *p != '\0'; p++) {
        if (*p != '/')
            continue;
        *p = '\0';
        mkdir(path, 0700);
        *p = '/';
    }
    if (MachineRuntimeDirIs(dir)) {
        if (mkdir(path, 0755) == 0)
            chmod(path, 0755);
        return;
    }
    mkdir(path, 0700);
}

/* Publishes the store the host serves (the creator's) in the marker file
 * beside the socket of class name, so that senders of other stores pass it
 * by; written whole under a name of its own and renamed into place. Without a
 * store, or when it cannot be written, any marker left is removed: the host
 * then serves every caller, as hosts that publish nothing do. */
void PublishStore(int directory, const char *name)
{
    char marker[NAME_MAX + 1], temporary[NAME_MAX + 1], store[PATH_MAX];
    if (!MarkerName(name, "", marker, sizeof marker))
        return;
    bool written = false;
    if (MarkerName(name, "-new", temporary, sizeof temporary) && AbsoluteStorePath(store, sizeof store)) {
        int fd = openat(directory, temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            size_t length = strlen(store);
            written = write(fd, store, length) == (ssize_t)length;
            close(fd);
            written = written && renameat(directory, temporary, directory, marker) == 0;
            if (!written)
                unlinkat(directory, temporary, 0);
        }
    }
    if (!written)
        unlinkat(directory, marker, 0);
}

/* Removes the marker beside the socket at path. */
void WithdrawStore(const char *path)
{
    const char *slash = strrchr(path, '/');
    char marker[NAME_MAX + 1], markerPath[PATH_MAX];
    if (slash == NULL || !MarkerName(slash + 1, "", marker, sizeof marker) ||
        snprintf(markerPath, sizeof markerPath, "%.*s/%s", (int)(slash - path), path, marker) >= (int)sizeof markerPath)
        return;
    unlink(markerPath);
}

/* Takes the LOCK of a runtime directory, waiting up to kLockWaitMs for another
 * holder; -1 with errno EBUSY when it is still held then. */
int LockWithin(int fd)
{
    long long start = MonotonicMs();
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return -1;
        if (MonotonicMs() - start >= kLockWaitMs) {
            errno = EBUSY;
            return -1;
        }
        struct timespec pause = {0, 10'000'000};
        nanosleep(&pause, NULL);
    }
}

/* Whether a host listens on the socket now. A full queue counts as alive. */
bool SocketAlive(const char *path)
{
    struct sockaddr_un address;
    if (!MakeAddress(path, &address))
        return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return true;
    int result = connect(fd, (struct sockaddr *)&address, sizeof address);
    int error = errno;
    close(fd);
    return result == 0 || (error != ECONNREFUSED && error != ENOENT);
}

void CloseConnection(KsHostWindow *window, HostConnection *c)
{
    if (c->prev != nullptr)
        c->prev->next = c->next;
    else
        window->connections = c->next;
    if (c->next != nullptr)
        c->next->prev = c->prev;
    /* Out of the epoll set first: closing alone would leave it there while a
     * copy of the descriptor lives on (a child between fork and exec holds
     * one), and its events would name a freed record. */
    epoll_ctl(window->poller, EPOLL_CTL_DEL, c->fd, NULL);
    close(c->fd);
    free(c);
}

/* Closes the connection idle the longest (no part of a request read); false
 * when there is none. */
bool ShedConnection(KsHostWindow *window)
{
    HostConnection *oldest = nullptr;
    for (HostConnection *c = window->connections; c != nullptr; c = c->next)
        if (c->have == 0 && (oldest == nullptr || c->used < oldest->used))
            oldest = c;
    if (oldest == nullptr)
        return false;
    CloseConnection(window, oldest);
    return true;
}

/* Sets the timer to the first time-out of a partial request, or disarms it
 * when no connection holds one. */
void ArmPartialTimer(KsHostWindow *window)
{
    long long first = 0;
    for (HostConnection *c = window->connections; c != nullptr; c = c->next)
        if (c->have > 0 && (first == 0 || c->partialSince < first))
            first = c->partialSince;
    struct itimerspec when = {};
    if (first != 0) {
        long long at = first + kPartialRequestMs;
        when.it_value.tv_sec = (time_t)(at / 1000);
        when.it_value.tv_nsec = (long)(at % 1000) * 1000000L;
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
            when.it_value.tv_nsec = 1; /* zero would disarm it */
    }
    timerfd_settime(window->timer, TFD_TIMER_ABSTIME, &when, NULL);
}

/* The timer went off: closes every connection that has held part of a request
 * for kPartialRequestMs, and sets the timer for the next. */
void ClosePartialRequests(KsHostWindow *window)
{
    uint64_t expirations;
    if (read(window->timer, &expirations, sizeof expirations) < 0) {
        /* not due after all (set again meanwhile): looked at all the same */
    }
    long long now = MonotonicMs();
    for (HostConnection *c = window->connections, *next; c != nullptr; c = next) {
        next = c->next;
        if (c->have > 0 && now - c->partialSince >= kPartialRequestMs)
            CloseConnection(window, c);
    }
    ArmPartialTimer(window);
}

/* Accepts one waiting connection; -1 (errno set) on a failure of the host. */
int AcceptConnection(KsHostWindow *window)
{
    int fd = accept4(window->listener, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            return ShedConnection(window) ? 0 : -1;
        return 0; /* gone before it was accepted, or interrupted: nothing to do */
    }
    HostConnection *c = static_cast<HostConnection *>(calloc(1, sizeof *c));
    if (c == nullptr) {
        close(fd);
        return 0;
    }
    c->fd = fd;
    c->used = ++window->clock;
    struct epoll_event event = {};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.ptr = c;
    if (epoll_ctl(window->poller, EPOLL_CTL_ADD, fd, &event) < 0) {
        close(fd);
        free(c);
        return 0;
    }
    c->next = window->connections;
    if (c->next != nullptr)
        c->next->prev = c;
    window->connections = c;
    return 0;
}

/* Reads what a connection has; when that completes a request, handles it with
 * proc and replies. true when a message was handled. */
bool ServeConnection(KsHostWindow *window, HostConnection *c, KsWindowProc proc, void *context)
{
    ssize_t n = recv(c->fd, c->request + c->have, KS_REQUEST_SIZE - c->have, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return false;
    if (n <= 0) {
        /* Closed by the sender (after its last message, or a liveness check
         * that sent none), or failed. */
        CloseConnection(window, c);
        return false;
    }
    bool began = c->have == 0;
    c->have += (size_t)n;
    if (c->have < KS_REQUEST_SIZE) {
        if (began) {
            c->partialSince = MonotonicMs();
            ArmPartialTimer(window);
        }
        return false;
    }
    c->have = 0;
    c->used = ++window->clock;
    UINT message = (UINT)GetLittle(c->request, 4);
    WPARAM wParam = (WPARAM)GetLittle(c->request + 8, 8);
    LPARAM lParam = (LPARAM)(int64_t)GetLittle(c->request + 16, 8);
    LRESULT result = proc(context, message, wParam, lParam);
    unsigned char reply[KS_REPLY_SIZE];
    PutLittle(reply, (uint64_t)(int64_t)result, 8);
    /* The sender reads each reply before it writes its next request, so the
     * reply always has room; a sender that does not read is dropped. */
    if (send(c->fd, reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT) != (ssize_t)sizeof reply)
        CloseConnection(window, c);
    return true;
}

} // namespace

extern "C" KsHostWindow *KsHostWindowCreate(LPCSTR className)
{
    char name[KS_CLASS_SIZE];
    if (!NormalizeClass(className, name, sizeof name)) {
        errno = EINVAL;
        return NULL;
    }
    char dir[PATH_MAX];
    PlatformRuntimeDir(dir, sizeof dir);
    if (dir[0] == '\0') {
        errno = ENAMETOOLONG;
        return NULL;
    }
    MakeDirectories(dir);
    Descriptor directory{OpenRuntimeDir(dir, geteuid())};
    if (directory.fd < 0)
        return NULL;
    char path[KS_SOCKET_PATH_SIZE];
    struct sockaddr_un address;
    if (!SocketPath(dir, name, path, sizeof path) || !MakeAddress(path, &address)) {
        errno = ENAMETOOLONG;
        return NULL;
    }

    /* One host at a time decides whether a socket left behind is stale. */
    Descriptor lock{openat(directory.fd, kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (lock.fd < 0)
        return NULL;
    struct stat lockStat;
    if (fstat(lock.fd, &lockStat) < 0)
        return NULL;
    if (!S_ISREG(lockStat.st_mode)) {
        errno = EEXIST;
        return NULL;
    }
    if (LockWithin(lock.fd) < 0)
        return NULL;

    Descriptor listener{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (listener.fd < 0)
        return NULL;
    if (bind(listener.fd, (struct sockaddr *)&address, sizeof address) < 0) {
        if (errno != EADDRINUSE)
            return NULL;
        struct stat st;
        if (lstat(path, &st) == 0 && !S_ISSOCK(st.st_mode)) {
            /* Not a socket: something else of that name, left alone. */
            errno = EEXIST;
            return NULL;
        }
        if (SocketAlive(path)) {
            errno = EADDRINUSE;
            return NULL;
        }
        /* Left by a host that is gone. */
        if (unlink(path) < 0 && errno != ENOENT)
            return NULL;
        if (bind(listener.fd, (struct sockaddr *)&address, sizeof address) < 0)
            return NULL;
    }
    struct stat st;
    Descriptor poller{epoll_create1(EPOLL_CLOEXEC)};
    Descriptor timer{timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)};
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.ptr = NULL;
    KsHostWindow *made = static_cast<KsHostWindow *>(calloc(1, sizeof *made));
    struct epoll_event timed = {};
    timed.events = EPOLLIN;
    timed.data.ptr = made;
    if (made == NULL || listen(listener.fd, SOMAXCONN) < 0 || lstat(path, &st) < 0 || poller.fd < 0 || timer.fd < 0 ||
        epoll_ctl(poller.fd, EPOLL_CTL_ADD, listener.fd, &event) < 0 ||
        epoll_ctl(poller.fd, EPOLL_CTL_ADD, timer.fd, &timed) < 0) {
        int saved = errno;
        free(made);
        unlink(path);
        errno = saved;
        return NULL;
    }
    PublishStore(directory.fd, name);
    made->listener = listener.fd;
    made->poller = poller.fd;
    made->timer = timer.fd;
    timer.fd = -1;
    made->device = st.st_dev;
    made->inode = st.st_ino;
    snprintf(made->path, sizeof made->path, "%s", path);
    listener.fd = -1;
    poller.fd = -1;
    return made;
}

extern "C" int KsHostWindowFd(const KsHostWindow *window)
{
    return window != NULL ? window->poller : -1;
}

extern "C" int KsHostWindowDispatch(KsHostWindow *window, KsWindowProc proc, void *context, int timeoutMs)
{
    if (window == NULL || proc == NULL) {
        errno = EINVAL;
        return -1;
    }
    long long deadline = timeoutMs > 0 ? MonotonicMs() + timeoutMs : 0;
    for (int round = 0;; round++) {
        int wait = timeoutMs < 0 ? -1 : 0;
        if (timeoutMs > 0) {
            long long left = deadline - MonotonicMs();
            wait = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left;
        } else if (timeoutMs == 0 && round >= kRoundsWithoutWait) {
            return 0;
        }
        struct epoll_event event;
        int n = epoll_wait(window->poller, &event, 1, wait);
        if (n < 0)
            return errno == EINTR ? 0 : -1;
        if (n == 0) {
            if (wait == 0)
                return 0;
            continue;
        }
        HostConnection *c = static_cast<HostConnection *>(event.data.ptr);
        if (c == NULL) {
            if (AcceptConnection(window) < 0)
                return -1;
        } else if (event.data.ptr == window) {
            ClosePartialRequests(window);
        } else if (ServeConnection(window, c, proc, context)) {
            return 1;
        }
    }
}

extern "C" void KsHostWindowDestroy(KsHostWindow *window)
{
    if (window == NULL)
        return;
    while (window->connections != nullptr)
        CloseConnection(window, window->connections);
    /* Only our own socket: a host that took over the class keeps its own. */
    struct stat st;
    if (lstat(window->path, &st) == 0 && st.st_dev == window->device && st.st_ino == window->inode) {
        unlink(window->path);
        WithdrawStore(window->path);
    }
    close(window->listener);
    close(window->poller);
    close(window->timer);
    free(window);
}
