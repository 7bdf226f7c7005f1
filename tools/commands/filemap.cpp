// filemap.cpp - a file mapped read-only for import, its pages dropped behind
// the reader, its pages cut off by a truncation read as zeros; and the stamp
// that tells whether a file changed while it was read.
#include "commands/filemap.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/common.h"
#include "commands/transfer.h"

namespace ks {

FileStamp StampOf(int fd)
{
    FileStamp stamp;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return stamp;
    stamp.regular = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = st.st_mtim;
    stamp.changed = st.st_ctim;
    return stamp;
}

bool Differs(const FileStamp &before, const FileStamp &after)
{
    if (!before.regular)
        return false;
    auto same = [](const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return !after.regular || before.device != after.device || before.inode != after.inode ||
           before.size != after.size || !same(before.modified, after.modified) || !same(before.changed, after.changed);
}

void FailChanged(const char *command, const std::string &file, const std::string &outcome)
{
    Fail(std::string(command) + ": " + file + " changed while it was read; " + outcome);
}

namespace {

// The maps a fault may hit: a fault inside one of them is a page that a
// truncation cut off the file. The handler only reads these slots, so each is
// claimed and given back with atomic stores.
struct FaultGuard {
    std::atomic<uintptr_t> start{0}, end{0};
    std::atomic<int> torn{0};
};
constexpr int kGuards = 4;
FaultGuard gGuards[kGuards];
std::mutex gGuardsLock; // claims and gives back slots
uintptr_t gPage = 4096;
struct sigaction gPrevious {};

// SIGBUS: a fault inside a guarded map puts zero pages, read-only, over the
// rest of that map and returns, so that the read that faulted reads zeros; any
// other fault goes to the handler that was there before (the default one
// ends the process as it would have ended).
void OnBusFault(int signal, siginfo_t *info, void *context)
{
    auto at = (uintptr_t)info->si_addr;
    for (FaultGuard &guard : gGuards) {
        uintptr_t start = guard.start.load(), end = guard.end.load();
        if (start == 0 || at < start || at >= end)
            continue;
        uintptr_t page = at & ~(gPage - 1);
        if (mmap((void *)page, end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            guard.torn.store(1);
            return;
        }
        break;
    }
    if ((gPrevious.sa_flags & SA_SIGINFO) != 0 && gPrevious.sa_sigaction != nullptr) {
        gPrevious.sa_sigaction(signal, info, context);
        return;
    }
    if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
        gPrevious.sa_handler(signal);
        return;
    }
    // The fault happens again on return, now with the default action.
    std::signal(SIGBUS, SIG_DFL);
}

// A slot for the map [data, data + size), the handler installed on first use;
// -1 when every slot is taken.
int ClaimGuard(const char *data, size_t size)
{
    std::lock_guard<std::mutex> hold(gGuardsLock);
    static bool installed = false;
    if (!installed) {
        gPage = (uintptr_t)sysconf(_SC_PAGESIZE);
        struct sigaction action {};
        action.sa_sigaction = OnBusFault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGBUS, &action, &gPrevious) != 0)
            return -1;
        installed = true;
    }
    for (int i = 0; i < kGuards; ++i) {
        if (gGuards[i].start.load() != 0)
            continue;
        gGuards[i].torn.store(0);
        gGuards[i].end.store((uintptr_t)data + size);
        gGuards[i].start.store((uintptr_t)data);
        return i;
    }
    return -1;
}

void ReleaseGuard(int slot)
{
    std::lock_guard<std::mutex> hold(gGuardsLock);
    gGuards[slot].start.store(0);
    gGuards[slot].end.store(0);
}

} // namespace

FileMap::FileMap(const std::string &file, const char *command) : file_(file), command_(command)
{
    fd_ = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        Fail(std::string(command) + ": cannot read " + file + ": " + strerror(errno));
    stamp_ = StampOf(fd_);
    if (const char *fifo = getenv("KOSCHED_TEST_READ_PAUSE_FIFO"); fifo && *fifo) {
        const char *sweep = getenv("KOSCHED_TEST_READ_PAUSE_SWEEP");
        pauseFifo_ = fifo;
        pauseSweep_ = sweep && *sweep ? atoi(sweep) : 1;
    }
    if (stamp_.regular && stamp_.size > 0) {
        void *at = mmap(nullptr, (size_t)stamp_.size, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (at != MAP_FAILED) {
            guard_ = ClaimGuard(static_cast<const char *>(at), (size_t)stamp_.size);
            if (guard_ >= 0) {
                madvise(at, (size_t)stamp_.size, MADV_SEQUENTIAL);
                data_ = static_cast<const char *>(at);
                size_ = (size_t)stamp_.size;
                mapped_ = true;
                return;
            }
            munmap(at, (size_t)stamp_.size);
        }
    }
    close(fd_);
    fd_ = -1;
    // ReadWholeFile checks the stamp of what it reads itself.
    stamp_ = FileStamp{};
    copy_ = ReadWholeFile(file, command);
    data_ = copy_.data();
    size_ = copy_.size();
}

FileMap::~FileMap()
{
    if (mapped_) {
        munmap(const_cast<char *>(data_), size_);
        ReleaseGuard(guard_);
    }
    if (fd_ >= 0)
        close(fd_);
}

void FileMap::Release(size_t offset)
{
    if (!mapped_)
        return;
    if (offset < lastOffset_)
        ++sweep_;
    lastOffset_ = offset;
    if (sweep_ == pauseSweep_ && offset >= size_ / 2) {
        pauseSweep_ = 0;
        PauseForTest();
    }
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t end = std::min(offset, size_) / page * page;
    if (end < released_)
        released_ = 0; // read again from the start
    if (end == released_)
        return;
    // Pages of a read-only private mapping are only ever the file's: dropping
    // them loses nothing.
    madvise(const_cast<char *>(data_) + released_, end - released_, MADV_DONTNEED);
    released_ = end;
}

bool FileMap::Changed() const
{
    if (guard_ >= 0 && gGuards[guard_].torn.load() != 0)
        return true;
    return fd_ >= 0 && Differs(stamp_, StampOf(fd_));
}

void FileMap::RequireUnchanged(const std::string &outcome) const
{
    if (Changed())
        FailChanged(command_, file_, outcome);
}

// A test's handshake in the middle of a sweep, so that a second process can
// change the file at a known point of the read: a byte written to the FIFO
// that KOSCHED_TEST_READ_PAUSE_FIFO names tells it the reader is there (in the
// sweep KOSCHED_TEST_READ_PAUSE_SWEEP counts, 1 when unset), a byte read from
// the FIFO beside it, named with ".go" added, lets the read go on. Two FIFOs,
// so that neither side can take its own byte back, and the test holds the
// ".go" one open from before the import starts, so that no open waits on the
// order in which the two sides come.
void FileMap::PauseForTest()
{
    char byte = 'p';
    int out = open(pauseFifo_.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0)
        return;
    bool told = write(out, &byte, 1) == 1;
    close(out);
    if (!told)
        return;
    int in = open((pauseFifo_ + ".go").c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return;
    while (read(in, &byte, 1) < 0 && errno == EINTR) {
    }
    close(in);
}

} // namespace ks
