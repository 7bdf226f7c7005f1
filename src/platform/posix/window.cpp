/* window.cpp - host windows over Unix-domain sockets.
 *
 * A host owns the window of class C by listening on the socket named after C in
 * lower case inside the runtime directory; FindWindowA looks for that socket,
 * SendMessageA delivers one message per connection and waits for the reply.
 * The runtime directory is used only when it is a real directory (not a
 * symbolic link) of the caller or root that group and others cannot enter; the
 * socket only when it belongs to the caller or root; and a message is sent only
 * to a peer whose credentials (SO_PEERCRED, taken after the connection is made)
 * are the caller's or root's. Window titles play no part: a class has one
 * window. */
#include "runtime_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* The window handle: one record per class, made on first sight and kept for the
 * life of the process, so that the same class always gives the same handle. */
struct KsWindow {
    KsWindow *next;
    char name[256];
};

struct KsHostWindow {
    int fd;
    dev_t device;
    ino_t inode;
    char path[sizeof(((struct sockaddr_un *)0)->sun_path)];
};

namespace {

constexpr size_t kRequestSize = 24;
constexpr size_t kReplySize = 8;
/* How long a host waits for the request of a connection it accepted. */
constexpr int kRequestTimeoutSeconds = 5;
/* A name no class can have (class names are lower-cased): the lock that orders
 * hosts taking over a class. */
constexpr const char *kLockName = "LOCK";
/* How long a host waits for the LOCK that another process holds. Hosts hold it
 * only while they look at a socket left behind, a matter of milliseconds. */
constexpr int kLockWaitMs = 2000;

std::mutex gWindowsLock;
KsWindow *gWindows = nullptr;

/* The class name in lower case; FALSE for a name that cannot name a socket. */
bool NormalizeClass(LPCSTR className, char *out, size_t size)
{
    if (className == NULL || lstrcpynA(out, className, (int)size) == NULL)
        return false;
    size_t length = strlen(out);
    if (length == 0 || length + 1 >= size || lstrlenA(className) != (int)length)
        return false;
    if (strcmp(out, ".") == 0 || strcmp(out, "..") == 0 || strchr(out, '/') != NULL)
        return false;
    for (char *p = out; *p != '\0'; p++)
        if (*p >= 'A' && *p <= 'Z')
            *p = (char)(*p + ('a' - 'A'));
    return true;
}

bool OwnerAllowed(uid_t owner, uid_t self)
{
    return owner == self || owner == 0;
}

/* Whether what lstat or fstat found may be the runtime directory: a directory
 * (not a symbolic link) of the caller or root, closed to group and others.
 * 0 when it may, else ELOOP, ENOTDIR or EPERM. */
int RuntimeDirProblem(const struct stat *st, uid_t self)
{
    if (S_ISLNK(st->st_mode))
        return ELOOP;
    if (!S_ISDIR(st->st_mode))
        return ENOTDIR;
    if (!OwnerAllowed(st->st_uid, self) || (st->st_mode & 077) != 0)
        return EPERM;
    return 0;
}

/* Whether the runtime directory dir exists and may be used (see above); FALSE
 * with errno set when not. */
bool DirectoryUsable(const char *dir, uid_t self)
{
    struct stat st;
    if (lstat(dir, &st) < 0)
        return false;
    int problem = RuntimeDirProblem(&st, self);
    errno = problem;
    return problem == 0;
}

/* Opens the runtime directory for a host: checked with lstat, opened without
 * following a symbolic link, and checked again on the open descriptor, so that
 * what is used is what was checked. -1 with errno set (ELOOP, ENOTDIR, EPERM or
 * the system's) when it may not be used. */
int OpenRuntimeDir(const char *dir, uid_t self)
{
    if (!DirectoryUsable(dir, self))
        return -1;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    int problem = fstat(fd, &st) < 0 ? errno : RuntimeDirProblem(&st, self);
    if (problem != 0) {
        close(fd);
        errno = problem;
        return -1;
    }
    return fd;
}

/* The user name of uid, or "uid N" when it has none. */
void OwnerName(uid_t uid, char *out, size_t size)
{
    struct passwd entry;
    struct passwd *found = NULL;
    char buffer[1024];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != NULL && found->pw_name != NULL)
        snprintf(out, size, "%s (uid %u)", found->pw_name, (unsigned)uid);
    else
        snprintf(out, size, "uid %u", (unsigned)uid);
}

/* Creates the directory and any missing one above it, mode 0700. */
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
    mkdir(path, 0700);
}

/* dir/name into out; FALSE when it does not fit a socket address. */
bool SocketPath(const char *dir, const char *name, char *out, size_t size)
{
    if (*dir == '\0')
        return false;
    int n = snprintf(out, size, "%s/%s", dir, name);
    return n > 0 && (size_t)n < size;
}

bool SocketUsable(const char *path, uid_t self)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && OwnerAllowed(st.st_uid, self);
}

/* The socket of a class, when the directory and the socket may be used. */
bool FindSocket(const char *name, char *path, size_t size, uid_t self)
{
    char dir[PATH_MAX];
    PlatformRuntimeDir(dir, sizeof dir);
    return SocketPath(dir, name, path, size) && SocketUsable(path, self) && DirectoryUsable(dir, self);
}

/* Whether the process at the other end of a connection is the caller or root:
 * its credentials as the kernel took them when it listened. */
bool PeerAllowed(int fd, uid_t self)
{
    struct ucred peer;
    socklen_t length = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
           OwnerAllowed(peer.uid, self);
}

/* Takes the LOCK of a runtime directory, waiting up to kLockWaitMs for another
 * holder; -1 with errno EBUSY when it is still held then. */
int LockWithin(int fd)
{
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return -1;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long waited = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited >= kLockWaitMs) {
            errno = EBUSY;
            return -1;
        }
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
}

bool MakeAddress(const char *path, struct sockaddr_un *address)
{
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    size_t length = strlen(path);
    if (length >= sizeof address->sun_path)
        return false;
    memcpy(address->sun_path, path, length + 1);
    return true;
}

bool SendAll(int fd, const unsigned char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= (size_t)n;
    }
    return true;
}

bool ReceiveAll(int fd, unsigned char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= (size_t)n;
    }
    return true;
}

void PutLittle(unsigned char *p, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        p[i] = (unsigned char)(value >> (8 * i));
}

uint64_t GetLittle(const unsigned char *p, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; i++)
        value |= (uint64_t)p[i] << (8 * i);
    return value;
}

/* Connects to the socket at path; -1 (errno set) when it cannot. A connection
 * interrupted by a signal goes on; its outcome is waited for. */
int Connect(const char *path, bool blocking)
{
    struct sockaddr_un address;
    if (!MakeAddress(path, &address)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0)
        return -1;
    if (connect(fd, (struct sockaddr *)&address, sizeof address) == 0)
        return fd;
    if (errno == EINTR && blocking) {
        struct pollfd wait = {fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        while (poll(&wait, 1, -1) < 0 && errno == EINTR) {
        }
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
            return fd;
        errno = error != 0 ? error : ECONNREFUSED;
    }
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

bool KnownWindow(HWND window)
{
    std::lock_guard<std::mutex> hold(gWindowsLock);
    for (KsWindow *w = gWindows; w != nullptr; w = w->next)
        if (w == window)
            return true;
    return false;
}

HWND Intern(const char *name)
{
    std::lock_guard<std::mutex> hold(gWindowsLock);
    for (KsWindow *w = gWindows; w != nullptr; w = w->next)
        if (strcmp(w->name, name) == 0)
            return w;
    KsWindow *w = new KsWindow;
    w->next = gWindows;
    snprintf(w->name, sizeof w->name, "%s", name);
    gWindows = w;
    return w;
}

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

/* Whether a host listens on the socket now. A full queue counts as alive. */
bool SocketAlive(const char *path)
{
    int fd = Connect(path, false);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    return errno != ECONNREFUSED && errno != ENOENT;
}

} // namespace

extern "C" void PlatformRuntimeDir(char *out, size_t size)
{
    const char *chosen = getenv("KOSCHED_RUNTIME_DIR");
    const char *xdg = getenv("XDG_RUNTIME_DIR");
    int n;
    if (chosen != NULL && *chosen != '\0')
        n = snprintf(out, size, "%s", chosen);
    else if (xdg != NULL && *xdg != '\0')
        n = snprintf(out, size, "%s/kosched", xdg);
    else
        n = snprintf(out, size, "/tmp/kosched-%u", (unsigned)geteuid());
    if (n < 0 || (size_t)n >= size)
        out[0] = '\0';
}

extern "C" HWND FindWindowA(LPCSTR className, LPCSTR windowName)
{
    (void)windowName;
    char name[256];
    char path[sizeof(((struct sockaddr_un *)0)->sun_path)];
    if (!NormalizeClass(className, name, sizeof name) || !FindSocket(name, path, sizeof path, geteuid()))
        return NULL;
    return Intern(name);
}

extern "C" LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (window == NULL || !KnownWindow(window))
        return 0;
    char path[sizeof(((struct sockaddr_un *)0)->sun_path)];
    uid_t self = geteuid();
    if (!FindSocket(window->name, path, sizeof path, self))
        return 0;
    Descriptor connection{Connect(path, true)};
    if (connection.fd < 0 || !PeerAllowed(connection.fd, self))
        return 0;
    unsigned char request[kRequestSize];
    PutLittle(request, message, 4);
    PutLittle(request + 4, 0, 4);
    PutLittle(request + 8, (uint64_t)wParam, 8);
    PutLittle(request + 16, (uint64_t)lParam, 8);
    unsigned char reply[kReplySize];
    if (!SendAll(connection.fd, request, sizeof request) || !ReceiveAll(connection.fd, reply, sizeof reply))
        return 0;
    return (LRESULT)(int64_t)GetLittle(reply, 8);
}

extern "C" KsHostWindow *KsHostWindowCreate(LPCSTR className)
{
    char name[256];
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
    KsHostWindow window;
    struct sockaddr_un address;
    if (!SocketPath(dir, name, window.path, sizeof window.path) || !MakeAddress(window.path, &address)) {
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
        if (lstat(window.path, &st) == 0 && !S_ISSOCK(st.st_mode)) {
            /* Not a socket: something else of that name, left alone. */
            errno = EEXIST;
            return NULL;
        }
        if (SocketAlive(window.path)) {
            errno = EADDRINUSE;
            return NULL;
        }
        /* Left by a host that is gone. */
        if (unlink(window.path) < 0 && errno != ENOENT)
            return NULL;
        if (bind(listener.fd, (struct sockaddr *)&address, sizeof address) < 0)
            return NULL;
    }
    struct stat st;
    if (listen(listener.fd, SOMAXCONN) < 0 || lstat(window.path, &st) < 0) {
        int saved = errno;
        unlink(window.path);
        errno = saved;
        return NULL;
    }
    KsHostWindow *made = static_cast<KsHostWindow *>(malloc(sizeof *made));
    if (made == NULL) {
        unlink(window.path);
        errno = ENOMEM;
        return NULL;
    }
    *made = window;
    made->fd = listener.fd;
    made->device = st.st_dev;
    made->inode = st.st_ino;
    listener.fd = -1;
    return made;
}

extern "C" int KsHostWindowFd(const KsHostWindow *window)
{
    return window != NULL ? window->fd : -1;
}

extern "C" int KsHostWindowDispatch(KsHostWindow *window, KsWindowProc proc, void *context, int timeoutMs)
{
    if (window == NULL || proc == NULL) {
        errno = EINVAL;
        return -1;
    }
    struct pollfd ready = {window->fd, POLLIN, 0};
    int n = poll(&ready, 1, timeoutMs);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    if (n == 0)
        return 0;
    Descriptor connection{accept4(window->fd, NULL, NULL, SOCK_CLOEXEC)};
    if (connection.fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)
            return 0;
        return -1;
    }
    /* A sender that connects and never writes cannot hold the host forever. */
    struct timeval limit = {kRequestTimeoutSeconds, 0};
    setsockopt(connection.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(connection.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    unsigned char request[kRequestSize];
    if (!ReceiveAll(connection.fd, request, sizeof request))
        return 0; /* a connection that carried no message (a liveness check) */
    UINT message = (UINT)GetLittle(request, 4);
    WPARAM wParam = (WPARAM)GetLittle(request + 8, 8);
    LPARAM lParam = (LPARAM)(int64_t)GetLittle(request + 16, 8);
    LRESULT result = proc(context, message, wParam, lParam);
    unsigned char reply[kReplySize];
    PutLittle(reply, (uint64_t)(int64_t)result, 8);
    SendAll(connection.fd, reply, sizeof reply);
    return 1;
}

extern "C" void KsHostWindowDestroy(KsHostWindow *window)
{
    if (window == NULL)
        return;
    /* Only our own socket: a host that took over the class keeps its own. */
    struct stat st;
    if (lstat(window->path, &st) == 0 && st.st_dev == window->device && st.st_ino == window->inode)
        unlink(window->path);
    close(window->fd);
    free(window);
}

extern "C" int KsRuntimeDirExplain(char *buffer, size_t size)
{
    char scratch[1];
    if (buffer == NULL || size == 0) {
        buffer = scratch;
        size = sizeof scratch;
    }
    char dir[PATH_MAX];
    PlatformRuntimeDir(dir, sizeof dir);
    if (dir[0] == '\0') {
        snprintf(buffer, size, "the runtime directory's name is too long (KOSCHED_RUNTIME_DIR or XDG_RUNTIME_DIR)");
        return ENAMETOOLONG;
    }
    uid_t self = geteuid();
    struct stat st;
    if (lstat(dir, &st) < 0) {
        int error = errno;
        if (error == ENOENT) {
            snprintf(buffer, size, "the runtime directory %s does not exist yet; the first host creates it", dir);
            return 0;
        }
        snprintf(buffer, size, "the runtime directory %s cannot be examined: %s", dir, strerror(error));
        return error;
    }
    char owner[128];
    OwnerName(st.st_uid, owner, sizeof owner);
    int problem = RuntimeDirProblem(&st, self);
    const char *advice = "; host windows are not used there (remove it, or name another directory with "
                         "KOSCHED_RUNTIME_DIR)";
    switch (problem) {
    case 0:
        snprintf(buffer, size, "the runtime directory %s is usable (owner %s, mode %04o)", dir, owner,
                 (unsigned)(st.st_mode & 07777));
        break;
    case ELOOP:
        snprintf(buffer, size, "the runtime directory %s is a symbolic link (owner %s), not a directory%s", dir,
                 owner, advice);
        break;
    case ENOTDIR:
        snprintf(buffer, size, "the runtime directory %s is not a directory (owner %s)%s", dir, owner, advice);
        break;
    default:
        if (!OwnerAllowed(st.st_uid, self))
            snprintf(buffer, size, "the runtime directory %s belongs to %s, not to you (uid %u) or root%s", dir,
                     owner, (unsigned)self, advice);
        else
            snprintf(buffer, size,
                     "the runtime directory %s (owner %s) has mode %04o: group or others may enter it, it must "
                     "be 0700%s",
                     dir, owner, (unsigned)(st.st_mode & 07777), advice);
        break;
    }
    return problem;
}
