// filemap.cpp - a file mapped read-only for import, its pages dropped behind
// the reader.
#include "commands/filemap.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/common.h"
#include "commands/transfer.h"

namespace ks {

FileMap::FileMap(const std::string &file, const char *command)
{
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        Fail(std::string(command) + ": cannot read " + file + ": " + strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        void *at = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (at != MAP_FAILED) {
            close(fd);
            madvise(at, (size_t)st.st_size, MADV_SEQUENTIAL);
            data_ = static_cast<const char *>(at);
            size_ = (size_t)st.st_size;
            mapped_ = true;
            return;
        }
    }
    close(fd);
    copy_ = ReadWholeFile(file, command);
    data_ = copy_.data();
    size_ = copy_.size();
}

FileMap::~FileMap()
{
    if (mapped_)
        munmap(const_cast<char *>(data_), size_);
}

void FileMap::Release(size_t offset)
{
    if (!mapped_)
        return;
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

} // namespace ks
