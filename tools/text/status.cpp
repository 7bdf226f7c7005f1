// status.cpp - failures of a command and the texts of the statuses it reports.
#include "text/status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sys/stat.h>

#include "KoSched.h"
#include "kosched_registry.h"
#include "kosched_status.h"

namespace ks {

[[noreturn]] void Usage(const std::string &message)
{
    throw Failure(kExitUsage, message);
}
[[noreturn]] void Fail(const std::string &message)
{
    throw Failure(kExitFailed, message);
}

std::string StatusText(unsigned long status)
{
    char buf[32];
    bool hex = status >= 0x10000000UL;
    snprintf(buf, sizeof buf, hex ? "0x%08lX" : "%lu", status);
    const char *name = KsStatusName(static_cast<DWORD>(status));
    const char *meaning = KsStatusMeaning(static_cast<DWORD>(status));
    if (name != nullptr && meaning != nullptr && status <= 0xFFFFFFFFUL)
        return std::string("status ") + buf + " (" + name + ": " + meaning + ")";
    return std::string("status ") + buf;
}

[[noreturn]] void FailStatus(const std::string &what, unsigned long status, const std::string &notFoundHint)
{
    std::string message = what + ": " + StatusText(status);
    if (status == ERROR_FILE_NOT_FOUND && !notFoundHint.empty())
        message += "; " + notFoundHint;
    if (status == ERROR_BADDB || status == ERROR_REGISTRY_CORRUPT || status == ERROR_REGISTRY_IO_FAILED ||
        status == ERROR_ACCESS_DENIED) {
        const char *path = KsRegistryPath();
        if (path && *path)
            message += "; store file: " + std::string(path);
    }
    if (status == ERROR_INVALID_PARAMETER)
        message += "; names must not be empty";
    throw Failure(kExitFailed, message);
}

void Check(const std::string &what, unsigned long status, const std::string &notFoundHint)
{
    if (status != 0)
        FailStatus(what, status, notFoundHint);
}

void RequireStore()
{
    const char *path = KsRegistryPath();
    struct stat st;
    if (path != nullptr && stat(path, &st) != 0 && errno == ENOENT)
        Fail(std::string("no registry store at ") + path +
             " (app create and import make one; --system, --user, --registry or KOSCHED_REGISTRY names another store)");
}

void CheckOutput()
{
    int error = errno; // of the write that failed, when one did
    bool failed = !std::cout.good();
    if (!failed) {
        errno = 0;
        std::cout.flush();
        failed = !std::cout.good();
        error = errno;
    }
    errno = 0;
    if (fflush(stdout) != 0 || ferror(stdout)) {
        failed = true;
        if (errno != 0)
            error = errno;
    }
    errno = error;
    if (failed)
        Fail(std::string("writing standard output: ") + (errno != 0 ? strerror(errno) : "write error") +
             "; the output is incomplete");
}

} // namespace ks
