// filemap.h - a file read in place for import: its bytes mapped into memory
// and given back to the system as the reader moves past them, so that reading
// a file of any size keeps about a mebibyte of it resident.
#pragma once

#include <cstddef>
#include <string>

namespace ks {

class FileMap {
public:
    // Maps the file read-only; a file that cannot be mapped (a pipe, a
    // terminal) is read whole instead. Fails naming the command when the file
    // cannot be read.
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

private:
    const char *data_ = nullptr;
    size_t size_ = 0;
    bool mapped_ = false;
    size_t released_ = 0;
    std::string copy_; // the bytes of a file that could not be mapped
};

} // namespace ks
