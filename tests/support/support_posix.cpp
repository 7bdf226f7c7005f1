// support_posix.cpp - the Linux side of the test support: a store in a
// temporary directory, a host window on a socket served by a thread, and child
// processes by fork and exec of this binary.
#include "support/support.h"
#include "support/child.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kosched_window.h"

namespace kstest {

static void ResetSeams()
{
    SeamSetClock(NULL);
    SeamFailAllocation(0);
    SeamFailRegistry(NULL, 0, 0, 0);
    SeamSetCodePage(0);
}

void StoreTest::SetUp()
{
    dir_ = MakeTempDir("kosched-test");
    // A fatal failure here makes googletest skip the test body, but TearDown still runs.
    ASSERT_FALSE(dir_.empty());
    setenv("KOSCHED_REGISTRY", (dir_ + "/registry.db").c_str(), 1);
    setenv("KOSCHED_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    ResetSeams();
    // Taken last, so that TearDown's comparison covers just what the test opened.
    keysAtStart_ = SeamOpenKeyCount();
}

void StoreTest::TearDown()
{
    EXPECT_EQ(keysAtStart_, SeamOpenKeyCount()) << "key handles left open";
    ResetSeams();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

struct Host::Impl {
    KsHostWindow *window = nullptr;
    // Set by the destructor and read by the thread; atomic, like the counters, because two threads
    // use it.
    std::atomic<bool> stop{false};
    std::atomic<int> refreshes{0};
    std::atomic<int> messages{0};
    long reply = 1;
    Host *owner = nullptr;
    std::thread thread;
};

static LRESULT HostProc(void *context, UINT message, WPARAM, LPARAM)
{
    Host::Impl *impl = static_cast<Host::Impl *>(context);
    impl->messages++;
    if (message == KOSCHED_REFRESH_MESSAGE) {
        // Raised before the callback, so onRefresh gets 1 for the first refresh and refreshes()
        // already includes it.
        int count = ++impl->refreshes;
        if (impl->owner->onRefresh)
            impl->owner->onRefresh(count);
    }
    return impl->reply;
}

Host::Host(long reply) : impl_(new Impl)
{
    impl_->reply = reply;
    impl_->owner = this;
    impl_->window = KsHostWindowCreate(KOSCHED_HOST_CLASS);
    EXPECT_NE(nullptr, impl_->window) << "cannot own the host window";
    // Without a window no thread starts; the destructor checks for both.
    if (!impl_->window)
        return;
    // The thread looks at stop after each dispatch, so the destructor waits no longer than the
    // dispatch under way.
    impl_->thread = std::thread([impl = impl_] {
        while (!impl->stop)
            KsHostWindowDispatch(impl->window, HostProc, impl, 20);
    });
}

Host::~Host()
{
    impl_->stop = true;
    // Joined before the window and the Impl are freed, because the thread uses both to its end.
    if (impl_->thread.joinable())
        impl_->thread.join();
    if (impl_->window)
        KsHostWindowDestroy(impl_->window);
    delete impl_;
}

int Host::refreshes() const
{
    return impl_->refreshes;
}
int Host::messages() const
{
    return impl_->messages;
}

Child StartChild(const std::string &mode, const std::vector<std::string> &args)
{
    // Built before fork, so that the child, which may be forked from a process with a host thread,
    // only calls execv and _exit.
    std::vector<std::string> all = {"/proc/self/exe", "--child", mode};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    char self[4096];
    // One byte is held back because readlink adds no terminating zero.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return Child{};
    self[n] = '\0';
    pid_t pid = fork();
    if (pid == 0) {
        execv(self, argv.data());
        _exit(126);
    }
    // A failed fork becomes id 0, which WaitChild and KillChild take as no child.
    return Child{pid > 0 ? pid : 0};
}

int WaitChild(Child child)
{
    if (child.id <= 0)
        return -1;
    int status = 0;
    if (waitpid(static_cast<pid_t>(child.id), &status, 0) < 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void KillChild(Child child)
{
    // The child is not collected here; WaitChild does that and returns -1 for it.
    if (child.id > 0)
        kill(static_cast<pid_t>(child.id), SIGKILL);
}

int RunChild(const std::string &mode, const std::vector<std::string> &args)
{
    return WaitChild(StartChild(mode, args));
}

void *UnreadablePointer()
{
    // Mapped on the first call and kept, so later calls return the same page.
    static void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page;
}

} // namespace kstest
