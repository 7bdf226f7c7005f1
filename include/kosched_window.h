/* kosched_window.h - host windows of KoSched's POSIX platform layer.
 *
 * A host agent "owns a window of class C" by listening on a Unix-domain stream
 * socket named after C, lower-cased, in the runtime directory: KOSCHED_RUNTIME_DIR
 * if set; else, when the caller's store is the machine store, the system
 * agent's KS_MACHINE_RUNTIME_DIR (/run/kosched; for tests only,
 * KOSCHED_TEST_MACHINE_RUNTIME_DIR names another), created with mode 0755;
 * else $XDG_RUNTIME_DIR/kosched, else /tmp/kosched-UID (created with mode
 * 0700). The runtime directory is used only when it is a directory, not a
 * symbolic link, owned by the caller or root, that group and others cannot
 * enter (mode 0700; the machine store's may be 0755 when root owns it); a
 * socket only when it is owned by the caller or root; and a
 * message is sent only to a host whose process (its credentials when it
 * listened, SO_PEERCRED) runs as the caller's user or root: any other connection
 * is closed unused and the sender's result is 0. KsRuntimeDirExplain tells why a
 * directory is refused.
 *
 * Protocol (docs/protocol.md): a connection carries any number of messages, one
 * at a time. For each, the sender writes 24 bytes, little-endian: u32 message,
 * u32 zero, u64 wParam, u64 lParam; the host handles the message and answers
 * with 8 bytes, a little-endian i64 result; only then does the sender write its
 * next request, or close the connection. A host answers every request with
 * exactly one reply, in order, and may close a connection between messages. A
 * sender whose connection is refused, whose host closes after reading the
 * request without replying, or whose host does not answer within 10 seconds
 * (connect, send and reply together), takes the result as 0.
 *
 * A host publishes the store it serves (its creator's, as an absolute path)
 * in the file "<c>.Store" beside its socket "<c>" (no class name has capitals),
 * and FindWindowA finds only a host that serves the caller's store (the same
 * path or the same file) or that publishes none: so a write to one store never
 * refreshes the host of another that shares the runtime directory.
 *
 * SendMessageA keeps one connection per window open in each process for the
 * next message (threads that send at once each take their own; a child made by
 * fork never uses its parent's), and replaces it when the host has closed it. */
#ifndef KOSCHED_WINDOW_H
#define KOSCHED_WINDOW_H

#include "kosched_types.h"
#ifdef KOSCHED_NO_WIN32_NAMES
#include "kosched_names_push.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Handles one message sent to a host window; the result is the sender's reply. */
typedef LRESULT (*KsWindowProc)(void *context, UINT message, WPARAM wParam, LPARAM lParam);

typedef struct KsHostWindow KsHostWindow;

/* The runtime directory of the machine store's host, the system agent. */
#define KS_MACHINE_RUNTIME_DIR "/run/kosched"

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
/* One descriptor for poll() or epoll: readable whenever KsHostWindowDispatch
 * has work (a new connection, or data or an end on any open connection). It
 * stays the same for the life of the window. -1 for NULL. */
KOSCHED_API int KsHostWindowFd(const KsHostWindow *window);
/* Serves the window's connections, many at once, each carrying any number of
 * messages (and senders that send one message and close): accepts new
 * connections, reads what has arrived, and when a request is whole handles it
 * with proc and replies. Waits up to timeoutMs (-1: forever) for one message;
 * with 0 it handles what is there and never blocks, nor does it ever wait on a
 * sender whose request arrives in pieces. Returns 1 when a message was
 * handled, 0 when none was (time-out, or only connections came and went), -1
 * on error (errno set; EINVAL for a NULL window or proc). When descriptors run
 * out, the connection idle the longest is closed to make room. */
KOSCHED_API int KsHostWindowDispatch(KsHostWindow *window, KsWindowProc proc, void *context, int timeoutMs);
/* Stops owning the class: closes every connection and removes the socket
 * (only its own: not one that another host has put in its place). */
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

#ifdef KOSCHED_NO_WIN32_NAMES
#include "kosched_names_pop.h"
#endif

#endif /* KOSCHED_WINDOW_H */
