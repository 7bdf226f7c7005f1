/* runtime_dir.cpp - the runtime directory that holds the host windows'
 * sockets: where it is, whether it may be used, and why not; and the names of
 * the sockets in it. A directory is used only when it is a real directory (not
 * a symbolic link) of the caller or root that group and others cannot enter. */
#include "window_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

namespace {

/* Whether what lstat or fstat found may be the runtime directory; 0 when it
 * may, else ELOOP, ENOTDIR or EPERM. */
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
    int problem = RuntimeDirProblem(&st, self);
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
    int problem = fstat(fd, &st) < 0 ? errno : RuntimeDirProblem(&st, self);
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
