// test_barrier.cpp - the fault barrier: each fault signal and C++ exceptions
// become their exception codes, barriers nest per thread, a caught fault leaves
// the thread fully usable, and signals outside any barrier still reach the
// handler that was there before.
#include "support/support.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform.h"
#include "runtime_internal.h"

namespace {

DWORD WriteUnreadable(void *)
{
    *static_cast<volatile int *>(kstest::UnreadablePointer()) = 1;
    return 0;
}

int *volatile gNull = nullptr;

// The load itself is the point: UBSan must not stop it first.
__attribute__((no_sanitize("undefined"))) DWORD ReadNull(void *)
{
    return (DWORD)*gNull;
}

// arg: a byte of a file mapping past the end of the file.
DWORD ReadPastEndOfFile(void *arg)
{
    return *static_cast<volatile char *>(arg);
}

DWORD DivideByZero(void *)
{
    int dividend = 1;
    volatile int divisor = 0;
    int zero = divisor;
#if defined(__x86_64__) || defined(__i386__)
    // The division itself, beyond the reach of the optimiser and UBSan.
    __asm__ volatile("cltd\n\tidivl %1" : "+a"(dividend) : "r"(zero) : "edx", "cc");
#else
    dividend /= zero;
#endif
    return (DWORD)dividend;
}

DWORD IllegalInstruction(void *)
{
    __builtin_trap();
}

// The kernel signals an overflow trap as SIGFPE with FPE_INTOVF; x86-64 has no
// instruction left that raises one, so the thread queues it to itself.
DWORD OverflowTrap(void *)
{
    siginfo_t info;
    memset(&info, 0, sizeof info);
    info.si_signo = SIGFPE;
    info.si_code = FPE_INTOVF;
    syscall(SYS_rt_tgsigqueueinfo, getpid(), (pid_t)syscall(SYS_gettid), SIGFPE, &info);
    return 0;
}

DWORD RaiseSegv(void *)
{
    raise(SIGSEGV);
    return 0;
}

DWORD ThrowStd(void *)
{
    throw std::runtime_error("from a callback");
}

DWORD ThrowInt(void *)
{
    throw 42;
}

DWORD Return1234(void *)
{
    return 1234;
}

class BarrierTest : public kstest::StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // A mapping of an empty file: reading its first page raises SIGBUS.
        std::string path = dir_ + "/empty";
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        pastEnd_ = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        ASSERT_NE(MAP_FAILED, pastEnd_);
    }
    void TearDown() override
    {
        munmap(pastEnd_, 4096);
        StoreTest::TearDown();
    }
    void *pastEnd_ = nullptr;
};

struct FaultCase {
    const char *name;
    PlatformBody body;
    DWORD code;
};

const FaultCase kFaults[] = {
    {"write to an unreadable page (SIGSEGV)", WriteUnreadable, EXCEPTION_ACCESS_VIOLATION},
    {"read through NULL (SIGSEGV)", ReadNull, EXCEPTION_ACCESS_VIOLATION},
    {"read past the end of a mapped file (SIGBUS)", ReadPastEndOfFile, EXCEPTION_ACCESS_VIOLATION},
    {"integer divide by zero (SIGFPE)", DivideByZero, EXCEPTION_INT_DIVIDE_BY_ZERO},
    {"integer overflow trap (SIGFPE, FPE_INTOVF)", OverflowTrap, EXCEPTION_INT_OVERFLOW},
    {"illegal instruction (SIGILL)", IllegalInstruction, EXCEPTION_ILLEGAL_INSTRUCTION},
    {"raise(SIGSEGV) by the thread itself", RaiseSegv, EXCEPTION_ACCESS_VIOLATION},
    {"std::runtime_error thrown", ThrowStd, KOSCHED_EXCEPTION_CPP},
    {"int thrown", ThrowInt, KOSCHED_EXCEPTION_CPP},
    {"no fault: the body's status", Return1234, 1234},
};

TEST_F(BarrierTest, EachFaultBecomesItsExceptionCode)
{
    for (const FaultCase &c : kFaults)
        EXPECT_EQ(c.code, PlatformGuard(c.body, pastEnd_)) << c.name;
}

TEST_F(BarrierTest, SignalsMapToTheirCodes)
{
    struct {
        int signo, code;
        DWORD expected;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, EXCEPTION_ACCESS_VIOLATION},
        {SIGSEGV, SEGV_ACCERR, EXCEPTION_ACCESS_VIOLATION},
        {SIGBUS, BUS_ADRERR, EXCEPTION_ACCESS_VIOLATION},
        {SIGFPE, FPE_INTDIV, EXCEPTION_INT_DIVIDE_BY_ZERO},
        {SIGFPE, FPE_INTOVF, EXCEPTION_INT_OVERFLOW},
        {SIGILL, ILL_ILLOPC, EXCEPTION_ILLEGAL_INSTRUCTION},
        {SIGUSR1, 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, PlatformFaultCode(c.signo, c.code)) << c.signo << "/" << c.code;
}

// Runs the fault at *arg inside a barrier of its own and passes its code on
// only when it is the expected one; then the outer body carries on.
struct NestArgs {
    int depth;
    std::vector<DWORD> *seen;
};

DWORD NestedBody(void *arg)
{
    NestArgs *args = static_cast<NestArgs *>(arg);
    if (args->depth == 0)
        return PlatformGuard(WriteUnreadable, nullptr);
    NestArgs inner{args->depth - 1, args->seen};
    DWORD code = PlatformGuard(NestedBody, &inner);
    args->seen->push_back(code);
    // Each level goes on after its inner barrier caught the fault, and
    // faults again in a way of its own, caught by its own barrier.
    if (args->depth % 2 == 1)
        throw std::logic_error("level");
    return IllegalInstruction(nullptr);
}

TEST_F(BarrierTest, BarriersNestAndEachCatchesItsOwn)
{
    std::vector<DWORD> seen;
    NestArgs args{4, &seen};
    // Levels 4..1 each see the code of the level below them.
    EXPECT_EQ(EXCEPTION_ILLEGAL_INSTRUCTION, PlatformGuard(NestedBody, &args));
    ASSERT_EQ(4u, seen.size());
    EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, seen[0]); // level 1 sees level 0's fault
    EXPECT_EQ(KOSCHED_EXCEPTION_CPP, seen[1]);      // level 2 sees level 1's throw
    EXPECT_EQ(EXCEPTION_ILLEGAL_INSTRUCTION, seen[2]);
    EXPECT_EQ(KOSCHED_EXCEPTION_CPP, seen[3]);
}

DWORD ProbeThenSucceed(void *)
{
    // lstrlenA catches the fault itself; the barrier around it sees nothing.
    if (lstrlenA(static_cast<LPCSTR>(kstest::UnreadablePointer())) != 0)
        return 1;
    char buffer[8];
    if (lstrcpynA(buffer, static_cast<LPCSTR>(kstest::UnreadablePointer()), 8) != NULL)
        return 2;
    return 77;
}

TEST_F(BarrierTest, ProbesInsideABarrierDoNotEndIt)
{
    EXPECT_EQ(77u, PlatformGuard(ProbeThenSucceed, nullptr));
}

// A caller's callback that changes the mask and then faults; the core flushes
// before every callback, as here.
DWORD BlockUsr1ThenFault(void *)
{
    PlatformFlush();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return WriteUnreadable(nullptr);
}

TEST_F(BarrierTest, TheThreadIsUsableAfterACaughtFault)
{
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    for (int round = 0; round < 50; round++) {
        const FaultCase &c = kFaults[round % (sizeof kFaults / sizeof kFaults[0])];
        ASSERT_EQ(c.code, PlatformGuard(c.body, pastEnd_)) << c.name << " in round " << round;
    }
    // The mask is as it was: no fault signal left blocked, and a change the body
    // made before faulting is undone.
    EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, PlatformGuard(BlockUsr1ThenFault, nullptr));
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    for (int signo : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGUSR1})
        EXPECT_EQ(sigismember(&before, signo), sigismember(&after, signo)) << signo;
    EXPECT_EQ(1234u, PlatformGuard(Return1234, nullptr));
}

struct sigaction gBarrierAction;

// A handler installed over the barrier's, as a runtime loaded later installs
// one: it blocks SIGUSR2 (and, without SA_NODEFER, SIGSEGV) while it runs, and
// hands the fault on to the barrier's handler.
void HandOnToTheBarrier(int signo, siginfo_t *info, void *context)
{
    gBarrierAction.sa_sigaction(signo, info, context);
}

TEST_F(BarrierTest, AFaultCaughtThroughAnotherHandlerLeavesNoSignalBlocked)
{
    ASSERT_EQ(1234u, PlatformGuard(Return1234, nullptr)); // the barrier's handlers are in place
    struct sigaction chained;
    memset(&chained, 0, sizeof chained);
    chained.sa_sigaction = HandOnToTheBarrier;
    chained.sa_flags = SA_SIGINFO;
    sigemptyset(&chained.sa_mask);
    sigaddset(&chained.sa_mask, SIGUSR2);
    ASSERT_EQ(0, sigaction(SIGSEGV, &chained, &gBarrierAction));
    ASSERT_TRUE(gBarrierAction.sa_flags & SA_SIGINFO);
    sigset_t before, after;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    DWORD first = PlatformGuard(WriteUnreadable, nullptr);
    DWORD second = PlatformGuard(WriteUnreadable, nullptr); // a blocked SIGSEGV would end the process here
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    sigaction(SIGSEGV, &gBarrierAction, nullptr);
    EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, first);
    EXPECT_EQ(EXCEPTION_ACCESS_VIOLATION, second);
    for (int signo : {SIGSEGV, SIGUSR2})
        EXPECT_EQ(sigismember(&before, signo), sigismember(&after, signo)) << signo;
}

TEST_F(BarrierTest, EachThreadHasItsOwnBarrier)
{
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                const FaultCase &c = kFaults[(t + i) % (sizeof kFaults / sizeof kFaults[0])];
                if (PlatformGuard(c.body, pastEnd_) != c.code)
                    wrong++;
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(0, wrong.load());
}

// Outside any barrier a fault goes to the handler installed before ours. The
// child installs a handler, lets the barrier install its own on top, shows
// that the barrier still catches, then faults outside it.
void ExitWith42(int, siginfo_t *, void *)
{
    _exit(42);
}

void ExitWith43(int)
{
    _exit(43);
}

void ExitWith44(int, siginfo_t *, void *)
{
    _exit(44);
}

} // namespace

KSTEST_CHILD(barrier_previous_handler)
{
    const std::string kind = args.empty() ? "" : args[0];
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    int signo = SIGSEGV;
    if (kind == "segv-siginfo") {
        action.sa_sigaction = ExitWith42;
        action.sa_flags = SA_SIGINFO;
    } else if (kind == "fpe-plain") {
        action.sa_handler = ExitWith43;
        signo = SIGFPE;
    } else if (kind == "segv-sent") {
        action.sa_sigaction = ExitWith44;
        action.sa_flags = SA_SIGINFO;
    } else {
        return 2;
    }
    if (sigaction(signo, &action, nullptr) != 0)
        return 3;
    if (PlatformGuard(WriteUnreadable, nullptr) != EXCEPTION_ACCESS_VIOLATION)
        return 4;
    if (PlatformGuard(DivideByZero, nullptr) != EXCEPTION_INT_DIVIDE_BY_ZERO)
        return 5;
    if (kind == "segv-sent") {
        // A SIGSEGV that another process sends while this one is inside a
        // barrier is no fault of the call: it reaches the previous handler.
        PlatformGuard(
            [](void *) -> DWORD {
                pid_t sender = fork();
                if (sender == 0) {
                    kill(getppid(), SIGSEGV);
                    _exit(0);
                }
                for (;;)
                    pause();
            },
            nullptr);
        return 6;
    }
    if (signo == SIGFPE)
        DivideByZero(nullptr);
    else
        WriteUnreadable(nullptr);
    return 7;
}

namespace {

TEST_F(BarrierTest, OutsideABarrierSignalsReachThePreviousHandler)
{
    struct {
        const char *kind;
        int exitCode;
    } cases[] = {{"segv-siginfo", 42}, {"fpe-plain", 43}, {"segv-sent", 44}};
    for (const auto &c : cases)
        EXPECT_EQ(c.exitCode, kstest::RunChild("barrier_previous_handler", {c.kind})) << c.kind;
}

bool DiedOfTheFault(int status)
{
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's handler was there before ours: it reports and ends
    // the process its own way.
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#else
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
#endif
}

#if defined(__SANITIZE_ADDRESS__)
const char kFaultReport[] = "AddressSanitizer.*SEGV";
#else
const char kFaultReport[] = "";
#endif

TEST_F(BarrierTest, OutsideABarrierADefaultFaultStillEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs the test again in a new process, whose SetUp
    // makes a temporary directory of its own that no TearDown removes: the
    // child removes it before it dies.
    EXPECT_EXIT(
        {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
            PlatformGuard(WriteUnreadable, nullptr);
            WriteUnreadable(nullptr);
            _exit(0);
        },
        DiedOfTheFault, kFaultReport);
}

} // namespace
