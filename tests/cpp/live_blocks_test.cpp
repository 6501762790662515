// The live-block table against a plain map: random inserts, replacements and removals over many
// growths, with the pool totals checked at every step; and its behaviour across fork.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "service/memory/live_blocks.h"

namespace Varnis {
namespace {

// Clearing before and after each test gives every test an empty table with zero totals and leaves
// none for the next.
class LiveBlocksTest : public ::testing::Test {
protected:
    void SetUp() override { LiveBlocks::Clear(); }
    void TearDown() override { LiveBlocks::Clear(); }
};

TEST_F(LiveBlocksTest, AgreesWithAPlainMapThroughGrowthAndRemoval) {
    struct Block {
        uint64_t size;
        MemoryPool pool;
    };
    std::unordered_map<uintptr_t, Block> expected;
    // Indexed by the pool's value: the checks at the end read index 0 as TORCH and index 1 as
    // HEAP.
    int64_t totals[MEMORY_POOLS] = {0, 0};
    // A fixed seed makes a failure at a given step repeat on the next run.
    std::mt19937_64 random(7);
    // Addresses close together and 64-byte aligned, as an allocator hands them out: they share
    // stripes and probe runs, so removals must move later entries up correctly.
    auto address = [&random] { return uintptr_t{0x7f0000000000} + (random() % 40000) * 64; };
    for (int step = 0; step < 200000; ++step) {
        const uintptr_t addr = address();
        // About two steps in three insert and one removes, so the table keeps growing over the
        // 200000 steps.
        const bool insert = random() % 3 != 0;
        if (insert) {
            const uint64_t size = 1 + random() % 100000;
            const MemoryPool pool = random() % 2 != 0 ? MemoryPool::TORCH : MemoryPool::HEAP;
            // Inserting at a known address replaces the block. The old block's size leaves its own
            // pool first: 100 bytes of TORCH replaced by 30 of HEAP takes 100 from TORCH and adds
            // 30 to HEAP.
            auto old = expected.find(addr);
            if (old != expected.end()) {
                totals[static_cast<size_t>(old->second.pool)] -= static_cast<int64_t>(old->second.size);
            }
            expected[addr] = {size, pool};
            totals[static_cast<size_t>(pool)] += static_cast<int64_t>(size);
            // Insert returns the new total of the pool the block was put in.
            ASSERT_EQ(LiveBlocks::Insert(addr, size, pool), totals[static_cast<size_t>(pool)]) << step;
        } else {
            // Removing an address that is not in the table reports found as false; that case is
            // part of the check.
            const LiveBlocks::Removed removed = LiveBlocks::Remove(addr);
            auto it = expected.find(addr);
            ASSERT_EQ(removed.found, it != expected.end()) << step;
            if (removed.found) {
                EXPECT_EQ(removed.size, it->second.size);
                EXPECT_EQ(removed.pool, it->second.pool);
                totals[static_cast<size_t>(it->second.pool)] -= static_cast<int64_t>(it->second.size);
                // The total that Remove returns is the pool's total after the block has left.
                EXPECT_EQ(removed.total, totals[static_cast<size_t>(it->second.pool)]);
                expected.erase(it);
            }
        }
    }
    EXPECT_EQ(LiveBlocks::Count(), expected.size());
    EXPECT_EQ(LiveBlocks::Total(MemoryPool::TORCH), totals[0]);
    EXPECT_EQ(LiveBlocks::Total(MemoryPool::HEAP), totals[1]);
    // Removing every remaining address must leave the count and both totals at zero.
    for (const auto& entry : expected) {
        ASSERT_TRUE(LiveBlocks::Remove(entry.first).found);
    }
    EXPECT_EQ(LiveBlocks::Count(), 0u);
    EXPECT_EQ(LiveBlocks::Total(MemoryPool::TORCH), 0);
    EXPECT_EQ(LiveBlocks::Total(MemoryPool::HEAP), 0);
}

// Clear brings the totals down by what it forgot. A later Remove finds nothing, so the totals
// cannot go below zero.
TEST_F(LiveBlocksTest, ClearDropsTheTotalsByWhatItForgot) {
    LiveBlocks::Insert(0x1000, 100, MemoryPool::TORCH);
    LiveBlocks::Insert(0x2000, 50, MemoryPool::HEAP);
    LiveBlocks::Clear();
    EXPECT_EQ(LiveBlocks::Total(MemoryPool::TORCH), 0);
    EXPECT_EQ(LiveBlocks::Total(MemoryPool::HEAP), 0);
    EXPECT_FALSE(LiveBlocks::Remove(0x1000).found);
}

// Threads changing the table while another clears it: the totals always equal what is left.
TEST_F(LiveBlocksTest, TotalsStayTheSumOfTheTableUnderConcurrentChanges) {
    std::vector<std::thread> threads;
    for (uintptr_t t = 0; t < 8; ++t) {
        // Each thread works in its own range ((t + 1) << 32), so no two threads touch the same
        // address. Each round inserts 100 blocks of 10 bytes and removes the 50 at even offsets;
        // the odd ones inserted again are replacements.
        threads.emplace_back([t] {
            for (int round = 0; round < 200; ++round) {
                for (uintptr_t i = 0; i < 100; ++i) {
                    LiveBlocks::Insert(((t + 1) << 32) + i * 64, 10, MemoryPool::TORCH);
                }
                for (uintptr_t i = 0; i < 100; i += 2) {
                    LiveBlocks::Remove(((t + 1) << 32) + i * 64);
                }
            }
        });
    }
    // These Clears run while the inserts and removals above are still going on.
    for (int i = 0; i < 50; ++i) {
        LiveBlocks::Clear();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Every block is 10 bytes, so however the Clears interleaved, the TORCH total must be ten
    // times what is left.
    EXPECT_EQ(LiveBlocks::Total(MemoryPool::TORCH), static_cast<int64_t>(LiveBlocks::Count()) * 10);
}

// Fork while other threads hold stripes now and then: the child starts empty and can use the table.
TEST_F(LiveBlocksTest, ForkedChildStartsEmptyWhileOtherThreadsChangeTheTable) {
    std::atomic<bool> stop{false};
    // The busy thread keeps changing the table, so some forks happen while it holds a stripe.
    std::thread busy([&stop] {
        for (uintptr_t i = 0; !stop.load(); ++i) {
            LiveBlocks::Insert(0x100000 + (i % 5000) * 64, 1, MemoryPool::HEAP);
            // This removes the address inserted 2500 steps earlier, which keeps the table at about
            // 2500 blocks.
            LiveBlocks::Remove(0x100000 + ((i + 2500) % 5000) * 64);
        }
    });
    // The parent's block; the child must not find it.
    LiveBlocks::Insert(0x9000, 777, MemoryPool::TORCH);
    for (int round = 0; round < 20; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const bool empty = LiveBlocks::Count() == 0 && LiveBlocks::Total(MemoryPool::TORCH) == 0 &&
                               LiveBlocks::Total(MemoryPool::HEAP) == 0 && !LiveBlocks::Remove(0x9000).found;
            // Insert returns the pool total, so 5 shows that the child began from an empty table
            // and could use it.
            const bool usable = LiveBlocks::Insert(0x9000, 5, MemoryPool::TORCH) == 5;
            // _exit ends the child without running exit handlers or static destructors, leaving
            // the parent's test run alone.
            _exit(empty && usable ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    stop.store(true);
    busy.join();
    // The parent's own block is still there after all the forks.
    EXPECT_TRUE(LiveBlocks::Remove(0x9000).found);
}

}  // namespace
}  // namespace Varnis
