// status.cpp - failures of a command and the texts of the statuses it reports.
#include "text/status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sys/stat.h>

#include "KoSched.h"
#include "kosched_registry.h"

namespace ks {

[[noreturn]] void Usage(const std::string &message)
{
    throw Failure(kExitUsage, message);
}
[[noreturn]] void Fail(const std::string &message)
{
    throw Failure(kExitFailed, message);
}

namespace {

struct StatusName {
    unsigned long code;
    const char *name;
    const char *meaning;
};
const StatusName kStatuses[] = {
    {0, "ERROR_SUCCESS", "success"},
    {2, "ERROR_FILE_NOT_FOUND", "not found"},
    {5, "ERROR_ACCESS_DENIED", "access denied"},
    {6, "ERROR_INVALID_HANDLE", "invalid handle"},
    {8, "ERROR_NOT_ENOUGH_MEMORY", "not enough memory"},
    {14, "ERROR_OUTOFMEMORY", "out of memory"},
    {29, "ERROR_WRITE_FAULT", "the store could not be written"},
    {30, "ERROR_READ_FAULT", "the store could not be read"},
    {87, "ERROR_INVALID_PARAMETER", "invalid parameter"},
    {120, "ERROR_CALL_NOT_IMPLEMENTED", "not implemented in this build"},
    {161, "ERROR_BAD_PATHNAME", "bad path name"},
    {206, "ERROR_FILENAME_EXCED_RANGE", "name too long: the registry path would exceed 259 characters"},
    {234, "ERROR_MORE_DATA", "more data"},
    {259, "ERROR_NO_MORE_ITEMS", "no more items"},
    {1009, "ERROR_BADDB", "the registry store is not a database or is corrupt"},
    {1015, "ERROR_REGISTRY_CORRUPT", "the registry store is corrupt"},
    {1016, "ERROR_REGISTRY_IO_FAILED", "the registry store could not be opened or written"},
    {1018, "ERROR_KEY_DELETED", "the key was deleted"},
    {0xC0000005UL, "EXCEPTION_ACCESS_VIOLATION", "access violation inside the call"},
    {0xC000001DUL, "EXCEPTION_ILLEGAL_INSTRUCTION", "illegal instruction inside the call"},
    {0xC0000094UL, "EXCEPTION_INT_DIVIDE_BY_ZERO", "division by zero inside the call"},
    {0xC0000095UL, "EXCEPTION_INT_OVERFLOW", "integer overflow inside the call"},
    {0xE06D7363UL, "C++ exception", "a C++ exception left a callback"},
};

} // namespace

std::string StatusText(unsigned long status)
{
    char buf[32];
    bool hex = status >= 0x10000000UL;
    snprintf(buf, sizeof buf, hex ? "0x%08lX" : "%lu", status);
    for (const StatusName &s : kStatuses)
        if (s.code == status)
            return std::string("status ") + buf + " (" + s.name + ": " + s.meaning + ")";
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
