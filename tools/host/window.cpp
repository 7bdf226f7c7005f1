// window.cpp - the host window "RDTessaryClass": a thread of its own answers
// every refresh at once, whatever the loop is doing (firing, reaping, applying
// a reload, writing history), and tells the loop, which reloads.
#include "agent.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ks::host {

// Makes the two descriptors between the window thread and the loop: false
// when the system has none to give.
bool Agent::OpenWindowSignals()
{
    refreshed_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    windowQuit_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return refreshed_ >= 0 && windowQuit_ >= 0;
}

void Agent::StartWindowThread()
{
    windowThread_ = std::thread([this] { WindowThread(); });
}

// Ends the window thread and waits for it (it is never waiting on anything
// but its descriptors); the window answers nothing from then on.
void Agent::StopWindowThread()
{
    if (!windowThread_.joinable())
        return;
    windowQuitting_.store(true);
    uint64_t one = 1;
    if (write(windowQuit_, &one, sizeof one) < 0)
        Error("error: ending the window thread: %s", strerror(errno));
    windowThread_.join();
}

// Answers every message that comes to the window until StopWindowThread, also
// while a writer sends without a pause. After an answer it looks for the next
// message a short while before it sleeps again: a writer that sets many events sends its refreshes back to
// back, a few tens of microseconds apart, and a sleeping thread makes each of
// them wait for its wake-up (on a virtual machine about as long as the round
// trip itself). Only when a writer can run beside it (spinPays_).
void Agent::WindowThread()
{
    using Clock = std::chrono::steady_clock;
    constexpr auto kLookFor = std::chrono::microseconds(200);
    for (;;) {
        struct pollfd ready[2] = {{KsHostWindowFd(window_), POLLIN, 0}, {windowQuit_, POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) {
            // Out of memory for the wait, most likely: tried again shortly.
            if (errno != EINTR) {
                Error("error: waiting for the window: %s", strerror(errno));
                usleep(100000);
            }
            continue;
        }
        if (ready[1].revents != 0)
            return;
        auto answered = Clock::now();
        for (;;) {
            bool more = false;
            while (!windowQuitting_.load(std::memory_order_relaxed) &&
                   KsHostWindowDispatch(window_, WindowProc, this, 0) > 0)
                more = true;
            if (windowQuitting_.load())
                return;
            auto now = Clock::now();
            if (more)
                answered = now;
            if (!spinPays_ || now - answered >= kLookFor)
                break;
        }
    }
}

// On the window thread: a refresh is counted and the loop told before the
// answer goes out, so that a writer's refresh returns once the agent knows it
// has a reload to make; the reload runs after the reply. The loop is woken
// only for the first refresh since it last started a reload (StartReload):
// the reload it starts next reads what all of them committed.
LRESULT Agent::WindowProc(void *context, UINT message, WPARAM, LPARAM)
{
    Agent *agent = static_cast<Agent *>(context);
    if (message != KOSCHED_REFRESH_MESSAGE)
        return 0;
    agent->refreshes_.fetch_add(1);
    uint64_t one = 1;
    if (!agent->refreshTold_.exchange(true) && write(agent->refreshed_, &one, sizeof one) < 0)
        Error("error: telling the loop of a refresh: %s", strerror(errno));
    return 1;
}

// The refreshes the window thread answered since the loop last looked: a
// reload is wanted.
void Agent::ServeWindowNow()
{
    uint64_t count = 0;
    if (read(refreshed_, &count, sizeof count) == (ssize_t)sizeof count && count > 0)
        pendingRefresh_ = true;
}

// The loop's handler of the window thread's word: the reload starts at once
// when none is going on.
void Agent::ServeWindow()
{
    ServeWindowNow();
    if (pendingRefresh_ && !reloading_ && !stopping_ && retryAt_ == 0)
        StartReload();
}

} // namespace ks::host
