// filemap.h - a file read in place for import: its bytes mapped into memory
// and given back to the system as the reader moves past them, so that reading
// a file of any size keeps about a mebibyte of it resident; and the check
// that a file read (mapped or whole) did not change while it was read.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#include <sys/types.h>

namespace ks {

// What identifies one content of a regular file: a change to it (a write, a
// truncation, another file renamed over it) changes one of these.
struct FileStamp {
    bool regular = false; // only a regular file's stamp says anything
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{}, changed{};
};
// The stamp of an open file (not regular when fstat fails).
FileStamp StampOf(int fd);
// Whether two stamps of a file say it changed in between; a file that is not
// regular (a pipe, a terminal) never counts as changed.
bool Differs(const FileStamp &before, const FileStamp &after);
// Fails with "<command>: <file> changed while it was read; <outcome>".
[[noreturn]] void FailChanged(const char *command, const std::string &file, const std::string &outcome);

class FileMap {
public:
    // Maps the file read-only; a file that cannot be mapped (a pipe, a
    // terminal) is read whole instead. Fails naming the command when the file
    // cannot be read. While the map lives, a page of it that another process
    // cut off the file (a truncation) reads as zeros instead of ending the
    // process with SIGBUS, and the map counts as changed.
    FileMap(const std::string &file, const char *command);
    ~FileMap();
    FileMap(const FileMap &) = delete;
    FileMap &operator=(const FileMap &) = delete;

    const char *data() const { return data_; }
    size_t size() const { return size_; }
    // The bytes below offset will not be read again in this sweep over the
    // file: their pages leave the process's memory (a later read maps them in
    // again from the file). An offset below the last one starts a new sweep.
    void Release(size_t offset);
    // Whether the file changed since it was opened: its stamp differs, or a
    // read found a page of the map cut off the file.
    bool Changed() const;
    // Fails with FailChanged when Changed(): to be called after each sweep,
    // before what it read is trusted or committed.
    void RequireUnchanged(const std::string &outcome) const;

private:
    void PauseForTest();

    std::string file_;
    const char *command_;
    int fd_ = -1; // kept open, so that its stamp can be taken again
    FileStamp stamp_;
    const char *data_ = nullptr;
    size_t size_ = 0;
    bool mapped_ = false;
    int guard_ = -1; // the fault guard's slot of the map, or -1
    size_t released_ = 0;
    size_t lastOffset_ = 0;
    int sweep_ = 1;         // the sweeps begun, counting from 1
    std::string pauseFifo_; // a test's handshake (see PauseForTest)
    int pauseSweep_ = 0;
    std::string copy_; // the bytes of a file that could not be mapped
};

} // namespace ks
