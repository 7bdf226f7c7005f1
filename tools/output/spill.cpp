// spill.cpp - rows put in order in bounded memory: sorted runs spilled to an
// unlinked temporary file and merged, at most kFanIn runs at a time.
#include "output/spill.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <queue>

#include <fcntl.h>
#include <unistd.h>

#include "text/status.h"

namespace ks {

namespace {

constexpr size_t kRunBytes = 4u << 20; // a run's bytes held in memory at most
constexpr size_t kBlock = 32u << 10;   // a reader's and the writer's buffer

std::string TempDir()
{
    const char *dir = getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

[[noreturn]] void FailTemp(const std::string &what, int error)
{
    Fail(what + " the listing's temporary file in " + TempDir() + ": " + strerror(error) +
         " (the listing sorts its rows there; TMPDIR picks the directory)");
}

// An unlinked temporary file open for reading and writing.
int OpenTemp()
{
    std::string dir = TempDir();
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    // A file system without O_TMPFILE: a named file, unlinked at once.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
        std::string path = dir + "/kosched-list-XXXXXX";
        fd = mkostemp(path.data(), O_CLOEXEC);
        if (fd >= 0) {
            unlink(path.c_str());
            return fd;
        }
    }
    FailTemp("making", errno);
}

// Appends records to the end of a file through one buffer.
class RunWriter {
public:
    RunWriter(int fd, off_t at) : fd_(fd), at_(at) {}
    void Put(std::string_view key, std::string_view payload)
    {
        uint32_t sizes[2] = {(uint32_t)key.size(), (uint32_t)payload.size()};
        buf_.append(reinterpret_cast<const char *>(sizes), sizeof sizes);
        buf_ += key;
        buf_ += payload;
        if (buf_.size() >= kBlock)
            Flush();
    }
    // The offset after the last record; everything written.
    off_t Flush()
    {
        for (size_t done = 0; done < buf_.size();) {
            ssize_t n = pwrite(fd_, buf_.data() + done, buf_.size() - done, at_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                FailTemp("writing", n < 0 ? errno : ENOSPC);
            done += (size_t)n;
            at_ += n;
        }
        buf_.clear();
        return at_;
    }

private:
    int fd_;
    off_t at_;
    std::string buf_;
};

// Reads the records of one run in order through one buffer.
class RunReader {
public:
    RunReader(int fd, RowSorter::Run run) : fd_(fd), at_(run.begin), end_(run.end) {}
    bool Next()
    {
        uint32_t sizes[2];
        if (!Take(sizeof sizes))
            return false;
        memcpy(sizes, buf_.data() + used_, sizeof sizes);
        used_ += sizeof sizes;
        if (!Take((size_t)sizes[0] + sizes[1]))
            FailTemp("reading", EIO);
        key.assign(buf_, used_, sizes[0]);
        payload.assign(buf_, used_ + sizes[0], sizes[1]);
        used_ += (size_t)sizes[0] + sizes[1];
        return true;
    }
    std::string key, payload;

private:
    // Makes n bytes from used_ on available; false at the run's end.
    bool Take(size_t n)
    {
        if (buf_.size() - used_ >= n)
            return true;
        buf_.erase(0, used_);
        used_ = 0;
        while (buf_.size() < n && at_ < end_) {
            size_t want = (size_t)std::min<off_t>(end_ - at_, (off_t)std::max(kBlock, n - buf_.size()));
            size_t had = buf_.size();
            buf_.resize(had + want);
            ssize_t got = pread(fd_, buf_.data() + had, want, at_);
            if (got < 0 && errno == EINTR) {
                buf_.resize(had);
                continue;
            }
            if (got <= 0)
                FailTemp("reading", got < 0 ? errno : EIO);
            buf_.resize(had + (size_t)got);
            at_ += got;
        }
        if (buf_.size() >= n)
            return true;
        if (!buf_.empty())
            FailTemp("reading", EIO); // a run that ends inside a record
        return false;
    }
    int fd_;
    off_t at_, end_;
    std::string buf_;
    size_t used_ = 0;
};

// Merges runs of one file, calling out(key, payload) in order.
template <class Out> void Merge(int fd, const std::vector<RowSorter::Run> &runs, Out out)
{
    std::vector<RunReader> readers;
    readers.reserve(runs.size());
    for (const auto &r : runs)
        readers.emplace_back(fd, r);
    auto later = [&readers](size_t a, size_t b) { return readers[a].key > readers[b].key; };
    std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heads(later);
    for (size_t i = 0; i < readers.size(); ++i)
        if (readers[i].Next())
            heads.push(i);
    while (!heads.empty()) {
        size_t i = heads.top();
        heads.pop();
        out(readers[i].key, readers[i].payload);
        if (readers[i].Next())
            heads.push(i);
    }
}

} // namespace

size_t RowSorter::RunRows()
{
    const char *text = getenv("KOSCHED_LIST_RUN_ROWS");
    if (text != nullptr && *text != '\0') {
        char *end = nullptr;
        unsigned long long n = strtoull(text, &end, 10);
        if (*end == '\0' && n >= 1 && n <= 100000000ULL)
            return (size_t)n;
    }
    return 10000;
}

RowSorter::RowSorter() : runRows_(RunRows()) {}

RowSorter::~RowSorter()
{
    if (fd_ >= 0)
        close(fd_);
}

void RowSorter::Add(std::string_view key, std::string_view payload)
{
    // The row's number after its key keeps rows of equal keys in their order.
    Entry e = {held_.size(), (uint32_t)(key.size() + 8), (uint32_t)payload.size()};
    held_ += key;
    for (int shift = 56; shift >= 0; shift -= 8)
        held_.push_back((char)(uint8_t)((uint64_t)count_ >> shift));
    held_ += payload;
    ++count_;
    pending_.push_back(e);
    if (pending_.size() >= runRows_ || held_.size() + pending_.size() * sizeof(Entry) >= kRunBytes)
        Spill();
}

void RowSorter::SortHeld()
{
    std::sort(pending_.begin(), pending_.end(), [this](const Entry &a, const Entry &b) { return KeyOf(a) < KeyOf(b); });
}

void RowSorter::Spill()
{
    SortHeld();
    if (fd_ < 0)
        fd_ = OpenTemp();
    RunWriter writer(fd_, size_);
    for (const auto &e : pending_)
        writer.Put(KeyOf(e), PayloadOf(e));
    off_t end = writer.Flush();
    runs_.push_back({size_, end});
    size_ = end;
    pending_.clear();
    held_.clear();
}

void RowSorter::Drain(const std::function<void(std::string_view payload)> &each)
{
    if (runs_.empty()) {
        SortHeld();
        for (const auto &e : pending_)
            each(PayloadOf(e));
        pending_.clear();
        held_.clear();
        return;
    }
    if (!pending_.empty())
        Spill();
    // While there are more runs than one merge takes, merge them kFanIn at a
    // time into longer runs in a new file.
    while (runs_.size() > kFanIn) {
        int next = OpenTemp();
        std::vector<Run> merged;
        off_t size = 0;
        try {
            for (size_t from = 0; from < runs_.size(); from += kFanIn) {
                std::vector<Run> group(runs_.begin() + from, runs_.begin() + std::min(runs_.size(), from + kFanIn));
                RunWriter writer(next, size);
                Merge(fd_, group, [&writer](const std::string &k, const std::string &p) { writer.Put(k, p); });
                off_t end = writer.Flush();
                merged.push_back({size, end});
                size = end;
            }
        } catch (...) {
            close(next);
            throw;
        }
        close(fd_);
        fd_ = next;
        size_ = size;
        runs_ = std::move(merged);
    }
    Merge(fd_, runs_, [&each](const std::string &, const std::string &p) { each(p); });
    runs_.clear();
}

} // namespace ks
