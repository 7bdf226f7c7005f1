/* kosched_window.h - host windows of KoSched's POSIX platform layer.
 *
 * A host agent "owns a window of class C" by listening on a Unix-domain stream
 * socket named after C, lower-cased, in the runtime directory: KOSCHED_RUNTIME_DIR
 * if set, else $XDG_RUNTIME_DIR/kosched, else /tmp/kosched-UID (created with mode
 * 0700; a directory or socket owned by another user than the caller or root is
 * not used).
 *
 * Protocol, one message per connection: the sender connects and writes 24 bytes,
 * little-endian: u32 message, u32 zero, u64 wParam, u64 lParam. The host handles
 * the message and answers with 8 bytes, a little-endian i64 result, then the
 * connection is closed. A sender whose connection is refused, or whose host closes
 * without replying, takes the result as 0. */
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

/* Owns a window of the class: binds and listens on its socket, replacing a stale
 * socket left by a host that is gone. NULL (errno set) when the socket cannot be
 * made or another live host owns the class. */
KOSCHED_API KsHostWindow *KsHostWindowCreate(LPCSTR className);
/* The listening descriptor, for poll(). */
KOSCHED_API int KsHostWindowFd(const KsHostWindow *window);
/* Waits up to timeoutMs (-1: forever) for one message, handles it with proc and
 * replies. Returns 1 when a message was handled, 0 on time-out, -1 on error. */
KOSCHED_API int KsHostWindowDispatch(KsHostWindow *window, KsWindowProc proc, void *context,
                                     int timeoutMs);
/* Stops owning the class and removes the socket. */
KOSCHED_API void KsHostWindowDestroy(KsHostWindow *window);

#ifdef __cplusplus
}
#endif

#ifdef KOSCHED_NO_WIN32_NAMES
#include "kosched_names_pop.h"
#endif

#endif /* KOSCHED_WINDOW_H */
