// child.h - what the POSIX tests that run real programs share: a temporary
// directory of their own, and reading a child's standard output and error to
// their end.
#ifndef KOSCHED_TESTS_CHILD_H
#define KOSCHED_TESTS_CHILD_H

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace kstest {

// A new directory $TMPDIR/prefix-XXXXXX (/tmp without TMPDIR); "" when it
// cannot be made.
inline std::string MakeTempDir(const std::string &prefix)
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    return mkdtemp(buffer.data()) != nullptr ? std::string(buffer.data()) : std::string();
}

// Appends what out and err carry to *outText and *errText until both end (a
// terminal's side ends with EIO) or nothing comes for timeoutMs (-1: no
// bound), and closes both.
inline void ReadToEnd(int out, int err, std::string *outText, std::string *errText, int timeoutMs = -1)
{
    struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        int ready = poll(fds, 2, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? outText : errText)->append(buf, (size_t)n);
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0)
            close(f.fd);
}

} // namespace kstest

#endif
