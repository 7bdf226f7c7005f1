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
#include <unistd.h>

namespace {

struct Target {
    sigjmp_buf env;
    Target *prev;
    volatile DWORD code;
};

/* The innermost target of this thread. Initial-exec TLS: reading it in a signal
 * handler never allocates. */
__thread Target *gTop __attribute__((tls_model("initial-exec")));

const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

struct sigaction gPrevious[kSignalCount];
pthread_once_t gInstallOnce = PTHREAD_ONCE_INIT;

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
    Target *target = gTop;
    if (target != nullptr && IsFaultOfThisProcess(info)) {
        DWORD code = PlatformFaultCode(signo, info->si_code);
        if (code != 0) {
            target->code = code;
            siglongjmp(target->env, 1);
        }
    }
    PassOn(signo, info, context);
    errno = savedErrno;
}

void Install()
{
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

void EnsureInstalled()
{
    pthread_once(&gInstallOnce, Install);
}

/* The body with C++ exceptions caught: one that leaves a caller's callback ends
 * the body like a fault. A thread being cancelled is let through, its target
 * popped first. */
DWORD RunCatching(PlatformBody body, void *arg, Target *target)
{
    try {
        return body(arg);
    } catch (abi::__forced_unwind &) {
        gTop = target->prev;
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
    EnsureInstalled();
    Target target;
    target.prev = gTop;
    target.code = 0;
    /* The signal mask is saved too: the body (a callback) may change it. */
    if (sigsetjmp(target.env, 1) != 0) {
        gTop = target.prev;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return target.code;
    }
    gTop = &target;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    DWORD status = RunCatching(body, arg, &target);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    gTop = target.prev;
    return status;
}

extern "C" BOOL PlatformProbe(PlatformProbeBody body, void *arg)
{
    EnsureInstalled();
    Target target;
    target.prev = gTop;
    target.code = 0;
    /* Our handler leaves the mask alone (SA_NODEFER), so there is none to save. */
    if (sigsetjmp(target.env, 0) != 0) {
        gTop = target.prev;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return FALSE;
    }
    gTop = &target;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    body(arg);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    gTop = target.prev;
    return TRUE;
}
