// small_disk.h - a small tmpfs of a test's own, for the behaviour on a full
// disk: mounted in the test's directory, filled on demand, unmounted at the end.
// Mounting needs root or CAP_SYS_ADMIN; a test skips when it is refused.
#ifndef KOSCHED_TESTS_SMALL_DISK_H
#define KOSCHED_TESTS_SMALL_DISK_H

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kstest {

struct SmallDisk {
    std::string path;
    bool mounted = false;
    int error = 0;
    explicit SmallDisk(const std::string &at, const char *size = "2m") : path(at)
    {
        mkdir(path.c_str(), 0700);
        mounted = mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                        (std::string("size=") + size + ",mode=0700").c_str()) == 0;
        error = mounted ? 0 : errno;
    }
    ~SmallDisk()
    {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
    // Writes a file until the disk has no room left.
    void Fill(const std::string &name)
    {
        int fd = open((path + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<char> chunk(4096, 'x');
        for (size_t size : {chunk.size(), (size_t)512, (size_t)1}) {
            while (write(fd, chunk.data(), size) == (ssize_t)size) {
            }
        }
        EXPECT_EQ(ENOSPC, errno);
        close(fd);
    }
};

} // namespace kstest

#endif
