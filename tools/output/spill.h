// spill.h - rows put in order in bounded memory: sorted runs of a bounded
// number of rows spilled to an unlinked temporary file and merged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ks {

// Rows (a key and a payload, both bytes) given in any order and taken back in
// the order of their keys compared byte by byte; rows of equal keys come back
// in the order they were added. Up to RunRows() rows (or 4 MiB of them) are
// held in memory; a fuller run is sorted and written to a temporary file in
// $TMPDIR (default /tmp), opened unlinked so that nothing is left behind, and
// the runs are merged at the end, at most kFanIn at a time. A temporary file
// that cannot be made, written or read fails the command (Fail) naming the
// directory: rows are never dropped. A listing that fits one run never
// touches the disk.
class RowSorter {
public:
    static constexpr size_t kFanIn = 64;
    // Rows of one run: KOSCHED_LIST_RUN_ROWS when it is a number from 1 on
    // (for tests), else 10,000.
    static size_t RunRows();

    RowSorter();
    ~RowSorter();
    RowSorter(const RowSorter &) = delete;
    RowSorter &operator=(const RowSorter &) = delete;

    void Add(std::string_view key, std::string_view payload);
    // Calls each(payload) for every row in order; once.
    void Drain(const std::function<void(std::string_view payload)> &each);
    size_t size() const { return count_; }

    struct Run {
        off_t begin, end;
    };

private:
    // A row held: its key (with the row's number after it) and its payload,
    // one after the other in held_ from at.
    struct Entry {
        size_t at;
        uint32_t keySize, payloadSize;
    };
    std::string_view KeyOf(const Entry &e) const { return {held_.data() + e.at, e.keySize}; }
    std::string_view PayloadOf(const Entry &e) const { return {held_.data() + e.at + e.keySize, e.payloadSize}; }
    void SortHeld();
    void Spill();
    std::string held_;
    std::vector<Entry> pending_;
    size_t runRows_, count_ = 0;
    int fd_ = -1;
    off_t size_ = 0;
    std::vector<Run> runs_;
};

} // namespace ks
