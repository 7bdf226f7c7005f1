/* stamp.c - the command of the firing bench's events: appends the event's name
 * (KOSCHED_EVENT) and the wall-clock time it started at to the file named by
 * its argument, in one write. Plain C and linked statically, so that what it
 * measures is the agent's delay and the shell's start, not a loader's. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (argc < 2)
        return 2;
    const char *event = getenv("KOSCHED_EVENT");
    char line[256];
    int n = snprintf(line, sizeof line, "%s %lld.%09ld\n", event ? event : "?", (long long)now.tv_sec, now.tv_nsec);
    int fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, line, (size_t)n) != n)
        return 1;
    close(fd);
    return 0;
}
