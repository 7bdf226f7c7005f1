/* kosched_window.h - host windows of KoSched's POSIX platform layer.
 *
 * A host agent "owns a window of class C" by listening on a Unix-domain stream
 * socket named after C, lower-cased, in the runtime directory: KOSCHED_RUNTIME_DIR
 * if set, else $XDG_RUNTIME_DIR/kosched, else /tmp/kosched-UID (created with mode
 * 0700). The runtime directory is used only when it is a directory, not a
 * symbolic link, owned by the caller or root, that group and others cannot
 * enter (mode 0700); a socket only when it is owned by the caller or root; and a
 * message is sent only to a host whose process (its credentials when it
 * listened, SO_PEERCRED) runs as the caller's user or root: any other connection
 * is closed unused and the sender's result is 0. KsRuntimeDirExplain tells why a
 * directory is refused.
 *
 * Protocol, one message per connection: the sender connects and writes 24 bytes,
 * little-endian: u32 message, u32 zero, u64 wParam, u64 lParam. The host handles
 * the message and answers with 8 bytes, a little-endian i64 result, then the
 * connection is closed. A sender whose connection is refused, or whose host closes
 * without replying, takes the result as 0. */
#ifndef KOSCHED_WINDOW_H
#define KOSCHED_WINDOW_H

#include "kosched_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Handles one message sent to a host window; the result is the sender's reply. */
typedef LRESULT (*KsWindowProc)(void *context, UINT message, WPARAM wParam, LPARAM lParam);

typedef struct KsHostWindow KsHostWindow;

/* Owns a window of the class: creates the runtime directory when missing,
 * binds and listens on its socket, replacing a stale socket left by a host that
 * is gone. NULL with errno set when it cannot:
 *   EINVAL        the class name cannot name a socket;
 *   ELOOP         the runtime directory is a symbolic link;
 *   ENOTDIR       it is not a directory;
 *   EPERM         it belongs to another user than the caller or root, or group
 *                 or others may enter it (KsRuntimeDirExplain says which);
 *   EBUSY         another process holds the directory's LOCK file for more
 *                 than 2 seconds;
 *   EADDRINUSE    another live host owns the class;
 *   EEXIST        something that is not a socket has the socket's name;
 *   ENAMETOOLONG  the socket's path does not fit a socket address;
 *   or the system's errno. */
KOSCHED_API KsHostWindow *KsHostWindowCreate(LPCSTR className);
/* The listening descriptor, for poll(). */
KOSCHED_API int KsHostWindowFd(const KsHostWindow *window);
/* Waits up to timeoutMs (-1: forever) for one message, handles it with proc and
 * replies. Returns 1 when a message was handled, 0 on time-out, -1 on error. */
KOSCHED_API int KsHostWindowDispatch(KsHostWindow *window, KsWindowProc proc, void *context,
                                     int timeoutMs);
/* Stops owning the class and removes the socket. */
KOSCHED_API void KsHostWindowDestroy(KsHostWindow *window);

/* Explains the state of the runtime directory as the environment names it now:
 * writes one line into buffer (size bytes, always terminated, cut to fit) that
 * names the directory and, when it exists, its owner, and returns 0 when host
 * windows can be used there (it is usable, or missing and a host will create
 * it), else the errno that KsHostWindowCreate fails with: ELOOP (a symbolic
 * link), ENOTDIR (not a directory), EPERM (another user's, or open to group or
 * others), ENAMETOOLONG, or the errno of examining it. While it is not 0,
 * FindWindowA finds no window and every refresh returns 0. */
KOSCHED_API int KsRuntimeDirExplain(char *buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* KOSCHED_WINDOW_H */
