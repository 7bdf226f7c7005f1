// test_failure_pending.cpp - the test seams' word on a planned failure: still
// to come until the planned call is made, then no longer (with repeat too),
// for registry functions, the commit and allocations; a cleared plan leaves
// nothing pending.
#include "support/support.h"

#include "platform.h"

namespace {

class FailurePending : public kstest::StoreTest {};

TEST_F(FailurePending, APlannedFailureIsPendingUntilItsCallIsMade)
{
    EXPECT_EQ(0, SeamFailurePending()) << "nothing planned";
    HKEY key = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_LOCAL_MACHINE, "Pending", &key));
    DWORD one = 1;
    const BYTE *data = reinterpret_cast<const BYTE *>(&one);

    SeamFailRegistry("RegSetValueExA", ERROR_ACCESS_DENIED, 2, 0);
    EXPECT_NE(0, SeamFailurePending());
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "A", 0, REG_DWORD, data, 4));
    EXPECT_NE(0, SeamFailurePending()) << "the first call is not the planned one";
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExA(key, "B", 0, REG_DWORD, data, 4));
    EXPECT_EQ(0, SeamFailurePending()) << "the planned call failed";

    // With repeat: no longer to come once the first planned call failed.
    SeamFailRegistry("RegQueryValueExA", ERROR_ACCESS_DENIED, 1, 1);
    EXPECT_NE(0, SeamFailurePending());
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegQueryValueExA(key, "A", NULL, NULL, NULL, NULL));
    EXPECT_EQ(0, SeamFailurePending());
    SeamFailRegistry(NULL, 0, 0, 0);

    // A commit's failure is pending until a transaction ends.
    SeamFailRegistry("Commit", ERROR_REGISTRY_IO_FAILED, 1, 0);
    EXPECT_NE(0, SeamFailurePending());
    ASSERT_EQ(0, KsRegistryBegin());
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "C", 0, REG_DWORD, data, 4));
    EXPECT_NE(0, SeamFailurePending());
    EXPECT_NE(0, KsRegistryEnd(1));
    EXPECT_EQ(0, SeamFailurePending());

    // Clearing every plan leaves nothing pending.
    SeamFailRegistry("RegOpenKeyA", ERROR_ACCESS_DENIED, 5, 0);
    SeamFailRegistry(NULL, 0, 0, 0);
    EXPECT_EQ(0, SeamFailurePending());
    RegCloseKey(key);

    // Allocations: pending until the nth, and none after 0 cancels a plan.
    SeamFailAllocation(2);
    EXPECT_NE(0, SeamFailurePending());
    HLOCAL first = LocalAlloc(LMEM_ZEROINIT, 8);
    EXPECT_NE(0, SeamFailurePending());
    EXPECT_EQ(nullptr, LocalAlloc(LMEM_ZEROINIT, 8));
    EXPECT_EQ(0, SeamFailurePending());
    LocalFree(first);
    SeamFailAllocation(3);
    SeamFailAllocation(0);
    EXPECT_EQ(0, SeamFailurePending());
}

} // namespace
