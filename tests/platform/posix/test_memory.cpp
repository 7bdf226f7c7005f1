// test_memory.cpp - local memory blocks, the allocation-failure seam and the
// atomic pointer exchange.
#include "support/support.h"

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "platform.h"

namespace {

// Checks three primitives through their return values and the bytes they leave, with no fixture
// state beyond the base class's. The single-threaded tests allocate, inspect and free blocks, the
// second one first arming a failure plan that counts allocations from that point. The last test
// races threads on one shared slot and then accounts for each pointer that passed through it.
class MemoryTest : public kstest::StoreTest {};

TEST_F(MemoryTest, ZeroInitClearsAndFreeReturnsNull)
{
    // Size 0 must still give a non-null block; its zero check then passes over an empty range.
    for (SIZE_T size : {SIZE_T(0), SIZE_T(1), SIZE_T(148), SIZE_T(1 << 20)}) {
        unsigned char *block = static_cast<unsigned char *>(LocalAlloc(LMEM_ZEROINIT, size));
        ASSERT_NE(nullptr, block) << size;
        EXPECT_TRUE(std::all_of(block, block + size, [](unsigned char c) { return c == 0; })) << size;
        EXPECT_EQ(nullptr, LocalFree(block));
    }
    void *fixed = LocalAlloc(LMEM_FIXED, 16);
    ASSERT_NE(nullptr, fixed);
    memset(fixed, 0xBD, 16);
    EXPECT_EQ(nullptr, LocalFree(fixed));
    EXPECT_EQ(nullptr, LocalFree(NULL));
}

TEST_F(MemoryTest, TheSeamFailsExactlyTheNthAllocation)
{
    for (long nth : {1L, 2L, 5L}) {
        SeamFailAllocation(nth);
        std::vector<void *> blocks;
        for (int i = 1; i <= 7; i++)
            blocks.push_back(LocalAlloc(LMEM_ZEROINIT, 8));
        for (int i = 1; i <= 7; i++) {
            if (i == nth)
                EXPECT_EQ(nullptr, blocks[i - 1]) << "allocation " << i << " of plan " << nth;
            else
                EXPECT_NE(nullptr, blocks[i - 1]) << "allocation " << i << " of plan " << nth;
            // For the failed allocation this frees NULL, which LocalFree accepts.
            LocalFree(blocks[i - 1]);
        }
    }
    // 0 cancels a plan that has not come due.
    SeamFailAllocation(2);
    // Were the plan still armed, the second allocation below (i == 1) would fail.
    SeamFailAllocation(0);
    for (int i = 0; i < 4; i++) {
        void *block = LocalAlloc(LMEM_ZEROINIT, 8);
        EXPECT_NE(nullptr, block) << i;
        LocalFree(block);
    }
}

TEST_F(MemoryTest, InterlockedExchangeHandsEachValueOutOnce)
{
    // Threads swap their own tokens into one slot; every token that went in
    // comes out exactly once (from an exchange or as the slot's last value).
    constexpr int kThreads = 8, kRounds = 5000;
    // Only the addresses matter. Thread t owns indexes t * 5000 to t * 5000 + 4999, and the extra
    // one, 40000, is the slot's starting value.
    static char tokens[kThreads * kRounds + 1];
    void *volatile slot = &tokens[kThreads * kRounds];
    std::vector<std::vector<void *>> out(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // Each thread appends only to its own out[t], so the results need no lock; t is captured
        // by value because the loop goes on changing it.
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; r++)
                out[t].push_back(InterlockedExchangePointer(&slot, &tokens[t * kRounds + r]));
        });
    }
    for (auto &thread : threads)
        thread.join();
    // A multiset keeps duplicates, so a token handed out twice stays visible.
    std::multiset<void *> seen;
    for (auto &values : out)
        seen.insert(values.begin(), values.end());
    seen.insert(static_cast<void *>(slot));
    EXPECT_EQ(size_t(kThreads * kRounds + 1), seen.size());
    // The total alone would miss one token lost and another doubled.
    for (int i = 0; i <= kThreads * kRounds; i++)
        ASSERT_EQ(1u, seen.count(&tokens[i])) << i;
    // The previous value is returned.
    void *volatile single = nullptr;
    EXPECT_EQ(nullptr, InterlockedExchangePointer(&single, &tokens[0]));
    EXPECT_EQ(&tokens[0], InterlockedExchangePointer(&single, nullptr));
    EXPECT_EQ(nullptr, single);
}

} // namespace
