// control.cpp - the client side of the control protocol (docs/protocol.md):
// where the agent's files live in the runtime directory, and one JSON request
// line to the agent's control socket, one JSON reply line back.
#include "client/client.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ks::host {

// The first rule that applies wins: the override variable, the system agent's directory when the
// store in use is the machine store, the XDG directory, then a per-user name under /tmp. Variables
// that are set but empty count as unset, and a relative XDG_RUNTIME_DIR is passed over.
std::string RuntimeDir()
{
    if (const char *dir = getenv("KOSCHED_RUNTIME_DIR"); dir && *dir)
        return dir;
    if (ServesMachineStore())
        return MachineRuntimeDir();
    if (const char *xdg = getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/')
        return std::string(xdg) + "/kosched";
    return "/tmp/kosched-" + std::to_string(getuid());
}

std::string ControlSocketPath()
{
    return RuntimeDir() + "/host-control";
}
std::string LockPath()
{
    return RuntimeDir() + "/host.lock";
}

int ControlConnect(const std::string &socketPath, std::string *error)
{
    std::string path = socketPath.empty() ? ControlSocketPath() : socketPath;
    struct stat st;
    // lstat judges the entry itself, so a symbolic link is refused even when it leads to a socket.
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        *error = "no host agent is running (no control socket " + path + ")";
        return -1;
    }
    if (st.st_uid != getuid() && st.st_uid != 0) {
        *error = "the control socket " + path + " belongs to another user; not used";
        return -1;
    }
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL, which the copy below includes: with the
    // 108 bytes of sun_path on Linux, 107 characters is the longest that passes.
    if (path.size() >= sizeof addr.sun_path) {
        *error = "the control socket path is too long: " + path;
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        *error = "no host agent answers on " + path + ": " + strerror(errno);
        // Both failures come here: the descriptor exists only if connect was the one that failed.
        // The message is built first because close may change errno.
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

bool ControlRequest(const std::string &request, std::string *reply, std::string *error, const std::string &socketPath)
{
    int fd = ControlConnect(socketPath, error);
    if (fd < 0)
        return false;
    std::string line = request + "\n";
    size_t sent = 0;
    // send may take only part of the line, so each round goes on from the bytes already sent.
    // MSG_NOSIGNAL makes an agent that hung up an error here instead of a SIGPIPE that would end
    // the process.
    while (sent < line.size()) {
        ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = std::string("sending to the host agent: ") + strerror(errno);
            close(fd);
            return false;
        }
        sent += (size_t)n;
    }
    reply->clear();
    // The reply ends when the agent closes the connection, not at a newline. The 30 seconds start
    // again at each poll, so they limit a silence and not the whole reply.
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, 30000);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            *error = "the host agent did not answer within 30 seconds";
            close(fd);
            return false;
        }
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        reply->append(buf, (size_t)n);
    }
    close(fd);
    // Line ends are stripped before the test for an empty reply, so a bare newline counts as no
    // reply.
    while (!reply->empty() && (reply->back() == '\n' || reply->back() == '\r'))
        reply->pop_back();
    if (reply->empty()) {
        *error = "the host agent closed the connection without a reply";
        return false;
    }
    return true;
}

} // namespace ks::host
