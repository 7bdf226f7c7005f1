/* window_internal.h - what the two sides of the host windows share: the sender
 * (window.cpp), the host (window_host.cpp) and the runtime directory with its
 * checks (runtime_dir.cpp); and the test seam of the sender's wait. Nothing
 * here is exported from libkosched.so. */
#ifndef KOSCHED_WINDOW_INTERNAL_H
#define KOSCHED_WINDOW_INTERNAL_H

#include "runtime_internal.h"

#include <stdint.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

/* The protocol's sizes: a request (u32 message, u32 zero, u64 wParam, u64
 * lParam) and a reply (i64 result), little-endian. */
#define KS_REQUEST_SIZE 24
#define KS_REPLY_SIZE 8
/* The room for a socket's path. */
#define KS_SOCKET_PATH_SIZE sizeof(((struct sockaddr_un *)0)->sun_path)
/* The longest class name, with its terminator. */
#define KS_CLASS_SIZE 256

#ifdef __cplusplus
extern "C" {
#endif

/* Test seam: a sender gives up on a host after ms milliseconds (connect, send
 * and reply together); 0 goes back to the default bound. */
void SeamSetWindowWait(int ms);
/* The bound in force, in milliseconds: the seam's, else 10,000. */
int PlatformWindowWaitMs(void);

#ifdef __cplusplus
}

/* The class name in lower case; false for a name that cannot name a socket
 * ("", ".", "..", a name with '/', one too long or unreadable). */
bool NormalizeClass(LPCSTR className, char *out, size_t size);
/* dir/name into out; false when it does not fit a socket address. */
bool SocketPath(const char *dir, const char *name, char *out, size_t size);
/* A socket address for path; false when path does not fit. */
bool MakeAddress(const char *path, struct sockaddr_un *address);
/* Whether a file or process of owner may be trusted by a caller of effective
 * user self: self's own, or root's. */
bool OwnerAllowed(uid_t owner, uid_t self);
/* Whether the runtime directory dir exists and may be used: a directory, not a
 * symbolic link, of self or root, closed to group and others (checked with
 * lstat). false with errno ELOOP, ENOTDIR, EPERM or lstat's when not. */
bool DirectoryUsable(const char *dir, uid_t self);
/* The same check, then the directory opened without following a link and
 * checked again on the descriptor, so that what is used is what was checked.
 * The descriptor, or -1 with errno set. */
int OpenRuntimeDir(const char *dir, uid_t self);
/* Whether path is a socket of the caller or root (lstat, not followed). *self
 * receives the caller's effective user, asked of the system only when there is
 * a socket (a look-up that finds no host costs one lstat). */
bool SocketUsable(const char *path, uid_t *self);
/* Whether dir is the machine store's runtime directory (the system agent's),
 * which may be 0755. */
bool MachineRuntimeDirIs(const char *dir);
/* The store calls use now, as an absolute path; false when there is none or it
 * does not fit. */
bool AbsoluteStorePath(char *out, size_t size);
/* The name of the file beside a host's socket that names the store it serves:
 * "<class>.Store" (suffix after it: "-new" while it is written). No class has
 * it, class names being lower-cased. false when it is too long for a name. */
bool MarkerName(const char *name, const char *suffix, char *out, size_t size);
/* Whether the host of class name in dir serves the caller's store: it
 * published none (a host of its own making, or one of an earlier version), or
 * the one it published is the caller's (the same path, or the same file). */
bool ServesCallersStore(const char *dir, const char *name);
/* Milliseconds of the monotonic clock. */
long long MonotonicMs(void);

inline void PutLittle(unsigned char *p, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        p[i] = (unsigned char)(value >> (8 * i));
}

inline uint64_t GetLittle(const unsigned char *p, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; i++)
        value |= (uint64_t)p[i] << (8 * i);
    return value;
}
#endif

#endif /* KOSCHED_WINDOW_INTERNAL_H */
