/* barrier.cpp - the fault barrier: faults and C++ exceptions raised inside a
 * guarded body become the Windows exception codes the core reports as status.
 *
 * Each thread keeps a stack of jump targets. PlatformGuard pushes one for the
 * body it runs (barriers nest: a call made from a callback pushes its own), and
 * the layer's own probes (lstrlenA and friends) push one around a read that may
 * fault. A SIGSEGV, SIGBUS, SIGFPE or SIGILL raised while a target is on the
 * stack jumps back to the innermost one with the fault's code. With no target on
 * the stack the signal goes on to whatever handler was installed before ours,
 * as if we were not there.
 *
 * A signal counts as a fault of the thread when the kernel raised it (a real
 * fault, si_code > 0) or this process sent it (raise()). A signal that another
 * process sends with kill() is no fault of the running call: it is passed on.
 *
 * Our handlers are installed once, on top of whatever is there then (including
 * AddressSanitizer's), when the first barrier or probe runs. */
#include "runtime_internal.h"

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstring>

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

struct Target {
    sigjmp_buf env; /* saved without the signal mask (see OnFault) */
    Target *prev;
    volatile DWORD code;
    volatile bool maskSaved; /* mask holds the mask from before a callout */
    sigset_t mask;
};

/* The innermost target of each thread, in a thread-specific slot. Reading it
 * in a signal handler never allocates (glibc's pthread_getspecific is a plain
 * read; a thread-local of a library loaded with dlopen may instead be allocated
 * on its first use, which could be inside the handler), and the library needs
 * no room in the static TLS block, so that it can be loaded with dlopen. */
pthread_key_t gTopKey;

inline Target *Top()
{
    return static_cast<Target *>(pthread_getspecific(gTopKey));
}

/* Fails only when the thread's slot must first be allocated (a process that
 * made more than 32 keys before ours) and no memory is left; setting a slot
 * set before never fails. */
inline bool SetTop(Target *target)
{
    return pthread_setspecific(gTopKey, target) == 0;
}

const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

struct sigaction gPrevious[kSignalCount];
pthread_once_t gInstallOnce = PTHREAD_ONCE_INIT;
std::atomic<bool> gInstalled{false}; /* gTopKey is made */

int SignalIndex(int signo)
{
    for (int i = 0; i < kSignalCount; i++)
        if (kSignals[i] == signo)
            return i;
    return -1;
}

/* Hands the signal to the handler that was installed before ours. For the
 * default action the default is put back: a real fault then happens again when
 * the handler returns and ends the process as it would have without us; a sent
 * signal is raised again. */
void PassOn(int signo, siginfo_t *info, void *context)
{
    int index = SignalIndex(signo);
    const struct sigaction *previous = index >= 0 ? &gPrevious[index] : nullptr;
    bool sent = info == nullptr || info->si_code <= 0;

    if (previous != nullptr) {
        if (previous->sa_flags & SA_SIGINFO) {
            if (previous->sa_sigaction != nullptr) {
                previous->sa_sigaction(signo, info, context);
                return;
            }
        } else if (previous->sa_handler == SIG_IGN) {
            if (sent)
                return;
            /* An ignored fault cannot be ignored: it would only happen again. */
        } else if (previous->sa_handler != SIG_DFL) {
            previous->sa_handler(signo);
            return;
        }
    }
    struct sigaction fallback;
    memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signo, &fallback, nullptr);
    if (sent)
        raise(signo);
}

bool IsFaultOfThisProcess(const siginfo_t *info)
{
    if (info->si_code > 0)
        return true;
    return info->si_pid == getpid();
}

void OnFault(int signo, siginfo_t *info, void *context)
{
    int savedErrno = errno;
    Target *target = gInstalled.load(std::memory_order_acquire) ? Top() : nullptr;
    if (target != nullptr && IsFaultOfThisProcess(info)) {
        DWORD code = PlatformFaultCode(signo, info->si_code);
        if (code != 0) {
            target->code = code;
            /* The thread leaves with the mask its guarded code ran with: the one
             * saved before a caller's callback ran (which may have changed it),
             * else the one of the faulting context, which is the mask before
             * this signal was delivered (a handler that calls ours may have
             * blocked signals, SIGSEGV itself among them). Only a caught fault
             * pays for this; no guard saves a mask when it starts. */
            const sigset_t *mask = target->maskSaved ? &target->mask : &static_cast<ucontext_t *>(context)->uc_sigmask;
            pthread_sigmask(SIG_SETMASK, mask, nullptr);
            siglongjmp(target->env, 1);
        }
    }
    PassOn(signo, info, context);
    errno = savedErrno;
}

void Install()
{
    if (pthread_key_create(&gTopKey, nullptr) != 0)
        return; /* no key left in the process: every barrier fails (see Ready) */
    gInstalled.store(true, std::memory_order_release);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = OnFault;
    sigemptyset(&action.sa_mask);
    /* SA_NODEFER: the signal stays unblocked while the handler runs, so a probe
     * can jump out of it without restoring the signal mask. */
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    for (int i = 0; i < kSignalCount; i++)
        sigaction(kSignals[i], &action, &gPrevious[i]);
}

/* Installs the handlers once; false when no barrier can be set up. */
bool Ready()
{
    pthread_once(&gInstallOnce, Install);
    return gInstalled.load(std::memory_order_acquire);
}

/* The body with C++ exceptions caught: one that leaves a caller's callback ends
 * the body like a fault. A thread being cancelled is let through, its target
 * popped first. */
DWORD RunCatching(PlatformBody body, void *arg, Target *target)
{
    try {
        return body(arg);
    } catch (abi::__forced_unwind &) {
        SetTop(target->prev);
        throw;
    } catch (...) {
        return KOSCHED_EXCEPTION_CPP;
    }
}

} // namespace

extern "C" DWORD PlatformFaultCode(int signo, int code)
{
    switch (signo) {
    case SIGSEGV:
    case SIGBUS:
        return EXCEPTION_ACCESS_VIOLATION;
    case SIGFPE:
        return code == FPE_INTOVF ? EXCEPTION_INT_OVERFLOW : EXCEPTION_INT_DIVIDE_BY_ZERO;
    case SIGILL:
        return EXCEPTION_ILLEGAL_INSTRUCTION;
    default:
        return 0;
    }
}

extern "C" DWORD PlatformGuard(PlatformBody body, void *arg)
{
    /* A body is never run unguarded: without a target the call fails as an
     * allocation that failed. */
    if (!Ready())
        return ERROR_NOT_ENOUGH_MEMORY;
    Target target;
    target.prev = Top();
    target.code = 0;
    target.maskSaved = false;
    /* The mask is not saved here (a system call on every call): only a
     * caller's callback may change it, and the mask is saved before the first
     * one runs (PlatformBeforeCallout). */
    if (sigsetjmp(target.env, 0) != 0) {
        SetTop(target.prev);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return target.code;
    }
    if (!SetTop(&target))
        return ERROR_NOT_ENOUGH_MEMORY;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    DWORD status = RunCatching(body, arg, &target);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    SetTop(target.prev);
    return status;
}

/* Without a barrier the read is not made: it counts as one that faulted. */
extern "C" BOOL PlatformProbe(PlatformProbeBody body, void *arg)
{
    if (!Ready())
        return FALSE;
    Target target;
    target.prev = Top();
    target.code = 0;
    target.maskSaved = false;
    if (sigsetjmp(target.env, 0) != 0) {
        SetTop(target.prev);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return FALSE;
    }
    if (!SetTop(&target))
        return FALSE;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    body(arg);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    SetTop(target.prev);
    return TRUE;
}

extern "C" void PlatformBeforeCallout(void)
{
    if (!gInstalled.load(std::memory_order_acquire))
        return;
    Target *target = Top();
    if (target == nullptr || target->maskSaved)
        return;
    pthread_sigmask(SIG_BLOCK, nullptr, &target->mask);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    target->maskSaved = true;
}
