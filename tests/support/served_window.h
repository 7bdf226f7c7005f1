// served_window.h - what the POSIX tests of host windows share: a reply that
// tells what arrived, a host window of the library served on a thread of its
// own or in a child process, whole reads and writes on a socket, and the
// variables that name the runtime directory saved and restored.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "kosched_window.h"
#include "platform.h"

namespace kstest {

// The reply tells what arrived: message, wParam and lParam all count. A
// context, when given, is a std::atomic<int> counting the messages.
inline LRESULT Echo(void *context, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (context)
        ++*static_cast<std::atomic<int> *>(context);
    return (LRESULT)((uint64_t)lParam - (uint64_t)wParam * 3 + message);
}

// The reply Echo gives to a message.
inline LRESULT Expected(UINT message, WPARAM wParam, LPARAM lParam)
{
    return Echo(nullptr, message, wParam, lParam);
}

// A host window of the library, answering with Echo on a thread of its own
// while the object lives; get() is null when the window could not be made.
class ServedWindow {
public:
    explicit ServedWindow(const char *className) : window_(KsHostWindowCreate(className))
    {
        if (window_ == nullptr)
            return;
        thread_ = std::thread([this] {
            while (!stop_)
                KsHostWindowDispatch(window_, Echo, &handled_, 20);
        });
    }
    ~ServedWindow()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        KsHostWindowDestroy(window_);
    }
    ServedWindow(const ServedWindow &) = delete;
    ServedWindow &operator=(const ServedWindow &) = delete;
    KsHostWindow *get() const { return window_; }
    int handled() const { return handled_; }

private:
    KsHostWindow *window_;
    std::atomic<bool> stop_{false};
    std::atomic<int> handled_{0};
    std::thread thread_;
};

// For a child process that is a host: the window "RDTessaryClass" answering
// every message with Echo until the process is killed; 1 when the window
// cannot be made.
inline int ServeEchoUntilKilled()
{
    KsHostWindow *window = KsHostWindowCreate("RDTessaryClass");
    if (window == nullptr)
        return 1;
    for (;;)
        KsHostWindowDispatch(window, Echo, nullptr, -1);
}

// The address of a Unix-domain socket at path (cut to the address's size).
inline sockaddr_un AddressOf(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// Reads exactly size bytes; false at the end of the stream or an error.
inline bool ReadFull(int fd, void *data, size_t size)
{
    auto *at = static_cast<char *>(data);
    while (size > 0) {
        ssize_t n = read(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= (size_t)n;
    }
    return true;
}

// Sends all of size bytes on a socket (never raising SIGPIPE); false when the
// peer is gone or an error came.
inline bool WriteFull(int fd, const void *data, size_t size)
{
    const auto *at = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = send(fd, at, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= (size_t)n;
    }
    return true;
}

// Saves the variables that name the runtime directory and restores them
// (set or unset as they were) when it ends.
class RuntimeEnvironment {
public:
    RuntimeEnvironment()
    {
        for (int i = 0; i < 2; i++)
            if (const char *value = getenv(kNames[i]))
                saved_[i] = value;
    }
    ~RuntimeEnvironment()
    {
        for (int i = 0; i < 2; i++) {
            if (saved_[i])
                setenv(kNames[i], saved_[i]->c_str(), 1);
            else
                unsetenv(kNames[i]);
        }
    }
    RuntimeEnvironment(const RuntimeEnvironment &) = delete;
    RuntimeEnvironment &operator=(const RuntimeEnvironment &) = delete;
    // Sets a variable, or unsets it for a null value.
    static void Set(const char *name, const char *value)
    {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    static constexpr const char *kNames[2] = {"KOSCHED_RUNTIME_DIR", "XDG_RUNTIME_DIR"};

private:
    std::optional<std::string> saved_[2];
};

} // namespace kstest
