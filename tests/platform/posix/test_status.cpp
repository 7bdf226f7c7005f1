// test_status.cpp - the table of statuses behind KsStatusName and
// KsStatusMeaning: every status the library's calls return has a name and a
// meaning, exception codes their Windows names, and a status outside the
// table gives NULL for both.
#include <gtest/gtest.h>

#include <string>

#include "KoSched.h"
#include "kosched_status.h"

namespace {

TEST(Status, EveryStatusOfTheLibraryHasItsNameAndAMeaning)
{
    const struct {
        DWORD status;
        const char *name;
    } cases[] = {
        {ERROR_SUCCESS, "ERROR_SUCCESS"},
        {1, "ERROR_INVALID_FUNCTION"},
        {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND"},
        {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED"},
        {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE"},
        {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY"},
        {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"},
        {ERROR_BAD_PATHNAME, "ERROR_BAD_PATHNAME"},
        {183, "ERROR_ALREADY_EXISTS"},
        {ERROR_FILENAME_EXCED_RANGE, "ERROR_FILENAME_EXCED_RANGE"},
        {ERROR_MORE_DATA, "ERROR_MORE_DATA"},
        {ERROR_NO_MORE_ITEMS, "ERROR_NO_MORE_ITEMS"},
        {ERROR_BADDB, "ERROR_BADDB"},
        {ERROR_REGISTRY_CORRUPT, "ERROR_REGISTRY_CORRUPT"},
        {ERROR_REGISTRY_IO_FAILED, "ERROR_REGISTRY_IO_FAILED"},
        {ERROR_KEY_DELETED, "ERROR_KEY_DELETED"},
        {EXCEPTION_ACCESS_VIOLATION, "EXCEPTION_ACCESS_VIOLATION"},
        {EXCEPTION_ILLEGAL_INSTRUCTION, "EXCEPTION_ILLEGAL_INSTRUCTION"},
        {EXCEPTION_INT_DIVIDE_BY_ZERO, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
        {EXCEPTION_INT_OVERFLOW, "EXCEPTION_INT_OVERFLOW"},
        {KOSCHED_EXCEPTION_CPP, "C++ exception"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        ASSERT_NE(KsStatusName(c.status), nullptr);
        EXPECT_EQ(std::string(KsStatusName(c.status)), c.name);
        ASSERT_NE(KsStatusMeaning(c.status), nullptr);
        EXPECT_NE(std::string(KsStatusMeaning(c.status)), "");
    }
    EXPECT_EQ(std::string(KsStatusMeaning(ERROR_FILE_NOT_FOUND)), "not found");
}

TEST(Status, AStatusOutsideTheTableHasNoText)
{
    for (DWORD status : {3UL, 4UL, 9999UL, 0x20004B53UL, 0xFFFFFFFFUL}) {
        SCOPED_TRACE(status);
        EXPECT_EQ(KsStatusName(status), nullptr);
        EXPECT_EQ(KsStatusMeaning(status), nullptr);
    }
}

} // namespace
