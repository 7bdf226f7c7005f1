// log.cpp - the agent's log lines and its messages to systemd.
#include "agent.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <time.h>

#ifdef KOSCHED_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace ks::host {

namespace {

// Log lines go to standard output, one line each, flushed at once; errors that
// keep the agent from starting go to standard error. When the stream is the
// journal (systemd sets JOURNAL_STREAM to its device and inode), each line
// starts with its priority, "<3>" error, "<4>" warning, "<6>" info, which
// journald takes as the line's priority.
bool ToJournal(int fd)
{
    static int known[3] = {-1, -1, -1};
    if (known[fd] < 0) {
        known[fd] = 0;
        const char *stream = getenv("JOURNAL_STREAM");
        struct stat st;
        unsigned long long dev = 0, ino = 0;
        if (stream && sscanf(stream, "%llu:%llu", &dev, &ino) == 2 && fstat(fd, &st) == 0 &&
            (unsigned long long)st.st_dev == dev && (unsigned long long)st.st_ino == ino)
            known[fd] = 1;
    }
    return known[fd] == 1;
}

// A line is written whole under the stream's lock: the notifier's thread
// logs too.
void VLog(int priority, const char *format, va_list args)
{
    flockfile(stdout);
    if (ToJournal(1))
        printf("<%d>", priority);
    vprintf(format, args);
    putchar('\n');
    fflush(stdout);
    funlockfile(stdout);
}

} // namespace

void Log(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    VLog(6, format, args);
    va_end(args);
}

void Warn(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    VLog(4, format, args);
    va_end(args);
}

void Error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    VLog(3, format, args);
    va_end(args);
}

void StartError(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (ToJournal(2))
        fputs("<3>", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

void Notify(const char *state)
{
#ifdef KOSCHED_HAVE_SYSTEMD
    sd_notify(0, state);
#else
    (void)state;
#endif
}

int64_t MonoMs()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

const char *Plural(size_t n, const char *one, const char *many)
{
    return n == 1 ? one : many;
}

} // namespace ks::host
