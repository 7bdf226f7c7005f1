/* runtime_dir.cpp - the runtime directory that holds the host windows'
 * sockets: where it is (it follows the store: the machine store's is the
 * system agent's), whether it may be used, and why not; the names of the
 * sockets in it, and the store a host publishes beside its socket. A directory
 * is used only when it is a real directory (not a symbolic link) of the caller
 * or root that group and others cannot enter; the machine store's, root's,
 * may be entered by everyone (every user reaches the system agent's control
 * socket there) but written by root alone. */
#include "window_internal.h"

#include "kosched_window.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

namespace {

/* The machine store's runtime directory: KS_MACHINE_RUNTIME_DIR, or the one
 * the test seam KOSCHED_TEST_MACHINE_RUNTIME_DIR names. */
const char *MachineRuntimeDir()
{
    const char *test = getenv("KOSCHED_TEST_MACHINE_RUNTIME_DIR");
    return test != NULL && *test != '\0' ? test : KS_MACHINE_RUNTIME_DIR;
}

/* Whether what lstat or fstat found may be the runtime directory dir; 0 when
 * it may, else ELOOP, ENOTDIR or EPERM. */
int RuntimeDirProblem(const char *dir, const struct stat *st, uid_t self)
{
    if (S_ISLNK(st->st_mode))
        return ELOOP;
    if (!S_ISDIR(st->st_mode))
        return ENOTDIR;
    if (!OwnerAllowed(st->st_uid, self))
        return EPERM;
    bool shared = st->st_uid == 0 && (st->st_mode & 022) == 0 && strcmp(dir, MachineRuntimeDir()) == 0;
    if ((st->st_mode & 077) != 0 && !shared)
        return EPERM;
    return 0;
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

} // namespace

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

bool SocketPath(const char *dir, const char *name, char *out, size_t size)
{
    if (*dir == '\0')
        return false;
    int n = snprintf(out, size, "%s/%s", dir, name);
    return n > 0 && (size_t)n < size;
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

bool OwnerAllowed(uid_t owner, uid_t self)
{
    return owner == self || owner == 0;
}

bool DirectoryUsable(const char *dir, uid_t self)
{
    struct stat st;
    if (lstat(dir, &st) < 0)
        return false;
    int problem = RuntimeDirProblem(dir, &st, self);
    errno = problem;
    return problem == 0;
}

int OpenRuntimeDir(const char *dir, uid_t self)
{
    if (!DirectoryUsable(dir, self))
        return -1;
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    int problem = fstat(fd, &st) < 0 ? errno : RuntimeDirProblem(dir, &st, self);
    if (problem != 0) {
        close(fd);
        errno = problem;
        return -1;
    }
    return fd;
}

bool SocketUsable(const char *path, uid_t *self)
{
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    *self = geteuid();
    return OwnerAllowed(st.st_uid, *self);
}

long long MonotonicMs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

bool MachineRuntimeDirIs(const char *dir)
{
    return strcmp(dir, MachineRuntimeDir()) == 0;
}

bool AbsoluteStorePath(char *out, size_t size)
{
    char path[PATH_MAX];
    if (PlatformStorePath(path, sizeof path) == 0)
        return false;
    if (path[0] == '/')
        return snprintf(out, size, "%s", path) < (int)size;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == NULL)
        return false;
    return snprintf(out, size, "%s/%s", cwd, path) < (int)size;
}

bool MarkerName(const char *name, const char *suffix, char *out, size_t size)
{
    int n = snprintf(out, size, "%s.Store%s", name, suffix);
    return n > 0 && (size_t)n < size && (size_t)n <= NAME_MAX;
}

bool ServesCallersStore(const char *dir, const char *name)
{
    char marker[NAME_MAX + 1], path[PATH_MAX];
    if (!MarkerName(name, "", marker, sizeof marker) ||
        snprintf(path, sizeof path, "%s/%s", dir, marker) >= (int)sizeof path)
        return true;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return true; /* a host that publishes no store serves every caller */
    char published[PATH_MAX];
    ssize_t length = read(fd, published, sizeof published - 1);
    close(fd);
    char mine[PATH_MAX];
    if (length <= 0 || !AbsoluteStorePath(mine, sizeof mine))
        return true;
    published[length] = '\0';
    if (strcmp(published, mine) == 0)
        return true;
    struct stat a, b;
    return stat(published, &a) == 0 && stat(mine, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

extern "C" void PlatformRuntimeDir(char *out, size_t size)
{
    const char *chosen = getenv("KOSCHED_RUNTIME_DIR");
    const char *xdg = getenv("XDG_RUNTIME_DIR");
    int n;
    if (chosen != NULL && *chosen != '\0')
        n = snprintf(out, size, "%s", chosen);
    else if (PlatformStoreIsMachine())
        n = snprintf(out, size, "%s", MachineRuntimeDir());
    else if (xdg != NULL && *xdg != '\0')
        n = snprintf(out, size, "%s/kosched", xdg);
    else
        n = snprintf(out, size, "/tmp/kosched-%u", (unsigned)geteuid());
    if (n < 0 || (size_t)n >= size)
        out[0] = '\0';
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
    int problem = RuntimeDirProblem(dir, &st, self);
    const char *advice = "; host windows are not used there (remove it, or name another directory with "
                         "KOSCHED_RUNTIME_DIR)";
    switch (problem) {
    case 0:
        snprintf(buffer, size, "the runtime directory %s is usable (owner %s, mode %04o)", dir, owner,
                 (unsigned)(st.st_mode & 07777));
        break;
    case ELOOP:
        snprintf(buffer, size, "the runtime directory %s is a symbolic link (owner %s), not a directory%s", dir, owner,
                 advice);
        break;
    case ENOTDIR:
        snprintf(buffer, size, "the runtime directory %s is not a directory (owner %s)%s", dir, owner, advice);
        break;
    default:
        if (!OwnerAllowed(st.st_uid, self))
            snprintf(buffer, size, "the runtime directory %s belongs to %s, not to you (uid %u) or root%s", dir, owner,
                     (unsigned)self, advice);
        else
            snprintf(buffer, size,
                     "the runtime directory %s (owner %s) has mode %04o: group or others may enter it, it must "
                     "be 0700%s",
                     dir, owner, (unsigned)(st.st_mode & 07777), advice);
        break;
    }
    return problem;
}
