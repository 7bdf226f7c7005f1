/* barrier.cpp - the fault barrier of the 32-bit DLL: a frame-based structured
 * exception handler.
 *
 * The compiler has no __try, so the barrier builds the frame itself. It puts an
 * exception registration record on the thread's handler chain (fs:[0]) and runs
 * the body. When a structured exception is raised in the body, or in anything the
 * body calls (a platform call, a caller's callback), the system offers it to the
 * handlers on the chain, innermost first. Ours takes every exception: it keeps
 * the exception code, lets the system unwind every registration above ours
 * (running the cleanup handlers of the frames in between), and resumes inside
 * PlatformGuard, which takes its record off the chain and returns the code.
 *
 * A C++ exception leaving the body (thrown in a callback compiled into the same
 * module) is caught as well and returned as 0xE06D7363, the code under which
 * C++ exceptions travel as structured exceptions on Windows; a C++ exception of
 * an MSVC-built caller arrives as that structured exception in the first place.
 *
 * Barriers nest: each has its own record, and the innermost one whose body
 * raised the exception handles it. */
#define KOSCHED_PLATFORM_INTERNAL
#include "platform.h"

#ifndef __i386__
#error "the fault barrier is the x86 frame-based one"
#endif

#define GUARD_CPP_EXCEPTION 0xE06D7363UL

namespace {

/* The first two fields are the system's EXCEPTION_REGISTRATION_RECORD. */
struct GuardRecord {
    GuardRecord *next;
    void *handler;
    void *resume[5]; /* __builtin_setjmp buffer: where the handler resumes */
    DWORD code;      /* the code of the exception that ended the body */
};

void *ReadHandlerChain(void)
{
    void *head;
    __asm__ __volatile__("movl %%fs:0, %0" : "=r"(head) : : "memory");
    return head;
}

void WriteHandlerChain(void *head)
{
    __asm__ __volatile__("movl %0, %%fs:0" : : "r"(head) : "memory");
}

/* RtlUnwind runs the unwind handlers of every registration above frame, leaves
 * frame at the head of the chain and continues at TargetIp, here the
 * instruction after the call, with the stack as after a return. It is not
 * relied on to keep the caller's ebx, esi, edi and ebp, so they are saved
 * around it here. */
void UnwindTo(void *frame, EXCEPTION_RECORD *record)
{
    __asm__ __volatile__("pushl %%ebp\n\t"
                         "pushl %%ebx\n\t"
                         "pushl %%esi\n\t"
                         "pushl %%edi\n\t"
                         "pushl $0\n\t"  /* ReturnValue */
                         "pushl %1\n\t"  /* ExceptionRecord */
                         "pushl $1f\n\t" /* TargetIp */
                         "pushl %0\n\t"  /* TargetFrame */
                         "call *%2\n"
                         "1:\n\t"
                         "popl %%edi\n\t"
                         "popl %%esi\n\t"
                         "popl %%ebx\n\t"
                         "popl %%ebp\n\t"
                         :
                         : "r"(frame), "r"(record), "r"(&RtlUnwind)
                         : "eax", "ecx", "edx", "memory", "cc");
}

extern "C" EXCEPTION_DISPOSITION __cdecl GuardHandler(EXCEPTION_RECORD *record, void *establisher, CONTEXT *context,
                                                      void *dispatcher)
{
    (void)context;
    (void)dispatcher;
    /* Unwinding passes through here too, on the way to an outer handler. */
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return ExceptionContinueSearch;
    GuardRecord *guard = static_cast<GuardRecord *>(establisher);
    guard->code = record->ExceptionCode;
    UnwindTo(establisher, record);
    __builtin_longjmp(guard->resume, 1);
}

/* Kept apart from PlatformGuard: the C++ catch and the resume point of the
 * structured handler do not share a function. */
__attribute__((noinline)) DWORD RunBody(PlatformBody body, void *arg)
{
    try {
        return body(arg);
    } catch (...) {
        return GUARD_CPP_EXCEPTION;
    }
}

} // namespace

extern "C" __attribute__((noinline)) DWORD PlatformGuard(PlatformBody body, void *arg)
{
    /* volatile: read again after the handler resumed here. */
    volatile GuardRecord guard;
    DWORD status;

    guard.handler = reinterpret_cast<void *>(&GuardHandler);
    guard.code = 0;
    guard.next = static_cast<GuardRecord *>(ReadHandlerChain());
    if (__builtin_setjmp(const_cast<void **>(guard.resume)) != 0) {
        /* Resumed by the handler: the chain ends at our record again. */
        WriteHandlerChain(guard.next);
        return guard.code;
    }
    WriteHandlerChain(const_cast<GuardRecord *>(&guard));
    status = RunBody(body, arg);
    WriteHandlerChain(guard.next);
    return status;
}
