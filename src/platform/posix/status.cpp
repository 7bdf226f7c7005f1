/* status.cpp - the table of the statuses the library's functions return, with
 * their Windows names and meanings, and KsStatusName and KsStatusMeaning that
 * give them to the command line, the host agent and the language bindings. */
#include "kosched_status.h"

#include <stddef.h>

namespace {

struct StatusEntry {
    DWORD code;
    LPCSTR name;
    LPCSTR meaning;
};

const StatusEntry Statuses[] = {
    {0, "ERROR_SUCCESS", "success"},
    {1, "ERROR_INVALID_FUNCTION", "not allowed here"},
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
    {183, "ERROR_ALREADY_EXISTS", "already exists"},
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

/* The entry of status, or NULL. */
const StatusEntry *FindStatus(DWORD status)
{
    for (const StatusEntry &entry : Statuses)
        if (entry.code == status)
            return &entry;
    return NULL;
}

} // namespace

extern "C" {

KOSCHED_API LPCSTR KsStatusName(DWORD status)
{
    const StatusEntry *entry = FindStatus(status);
    return entry != NULL ? entry->name : NULL;
}

KOSCHED_API LPCSTR KsStatusMeaning(DWORD status)
{
    const StatusEntry *entry = FindStatus(status);
    return entry != NULL ? entry->meaning : NULL;
}

} // extern "C"
