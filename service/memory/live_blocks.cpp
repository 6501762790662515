#include "service/memory/live_blocks.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "service/spin_lock.h"
#include "service/thread_context.h"

namespace Varnis {
namespace LiveBlocks {
namespace {

constexpr size_t STRIPES = 256;
constexpr uint64_t FIRST_CAPACITY = 256;  // entries: one page
constexpr unsigned POOL_SHIFT = 56;
constexpr uint64_t SIZE_MASK = (uint64_t{1} << POOL_SHIFT) - 1;

struct Entry {
    uint64_t addr;   // 0: free
    uint64_t value;  // size, and the pool in the top byte
};

struct alignas(64) Stripe {
    SpinLock lock;
    uint64_t used = 0;
    uint64_t mask = 0;  // capacity - 1; 0 with no table yet
    Entry* entries = nullptr;
};

struct alignas(64) PoolTotal {
    std::atomic<int64_t> bytes{0};
};

struct Table {
    Stripe stripes[STRIPES];
    PoolTotal totals[MEMORY_POOLS];
};

// Never destroyed; a forked child builds a new one in place.
alignas(Table) unsigned char g_storage[sizeof(Table)];
Table* const g_table = new (g_storage) Table();

inline uint64_t Hash(uintptr_t addr) {
    return static_cast<uint64_t>(addr) * 0x9E3779B97F4A7C15ull;
}

inline Stripe& StripeOf(uint64_t hash) {
    return g_table->stripes[hash >> 56];
}

// The entry's first probe position; its own bits, apart from those that chose the stripe.
inline uint64_t Home(uint64_t hash, uint64_t mask) {
    return (hash >> 20) & mask;
}

Entry* MapEntries(uint64_t capacity) {
    void* memory =
        ::mmap(nullptr, capacity * sizeof(Entry), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<Entry*>(memory);
}

void UnmapEntries(Entry* entries, uint64_t mask) {
    if (entries != nullptr) {
        ::munmap(entries, (mask + 1) * sizeof(Entry));
    }
}

// Room for one more entry. Stripe lock held. False when the memory cannot be had.
bool MakeRoom(Stripe& stripe) {
    const uint64_t capacity = stripe.entries == nullptr ? 0 : stripe.mask + 1;
    if (capacity != 0 && (stripe.used + 1) * 4 <= capacity * 3) {
        return true;
    }
    const uint64_t grown = capacity == 0 ? FIRST_CAPACITY : capacity * 2;
    Entry* entries = MapEntries(grown);
    if (entries == nullptr) {
        return capacity != 0 && stripe.used + 1 < capacity;  // fuller than planned, still correct
    }
    const uint64_t mask = grown - 1;
    for (uint64_t i = 0; i < capacity; ++i) {
        const Entry& old = stripe.entries[i];
        if (old.addr != 0) {
            uint64_t at = Home(Hash(old.addr), mask);
            while (entries[at].addr != 0) {
                at = (at + 1) & mask;
            }
            entries[at] = old;
        }
    }
    UnmapEntries(stripe.entries, stripe.mask);
    stripe.entries = entries;
    stripe.mask = mask;
    return true;
}

inline MemoryPool PoolOf(uint64_t value) {
    return static_cast<MemoryPool>(value >> POOL_SHIFT);
}

inline int64_t AddToPool(MemoryPool pool, int64_t delta) {
    return g_table->totals[static_cast<size_t>(pool)].bytes.fetch_add(delta, std::memory_order_relaxed) +
           delta;
}

// Fork: the child drops what it inherited (its copy may be mid-change by a thread that is gone, and
// its blocks were not taken while the child captured) and starts empty. The inherited arrays are
// not unmapped: a stripe may still point at an array another thread had just replaced, where a new
// mapping may sit by now. No lock is held across fork(), so no other fork handler can wait on one;
// the forking thread leaves the table alone from prepare on (other fork handlers allocate).
__thread bool t_forking __attribute__((tls_model("initial-exec"))) = false;

void PrepareFork() {
    ++CurrentThreadContext().serviceDepth;
    t_forking = true;
}

void ParentAfterFork() {
    t_forking = false;
    --CurrentThreadContext().serviceDepth;
}

void ChildAfterFork() {
    new (g_storage) Table();
    t_forking = false;
    --CurrentThreadContext().serviceDepth;
}

const int g_atFork = pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork);

}  // namespace

int64_t Insert(uintptr_t addr, uint64_t size, MemoryPool pool) {
    if (t_forking) {
        return AddToPool(pool, 0);
    }
    const uint64_t hash = Hash(addr);
    Stripe& stripe = StripeOf(hash);
    std::lock_guard<SpinLock> lock(stripe.lock);
    if (!MakeRoom(stripe)) {
        return AddToPool(pool, 0);  // not kept: its release will count as unknown
    }
    const uint64_t value = (size & SIZE_MASK) | (static_cast<uint64_t>(pool) << POOL_SHIFT);
    uint64_t at = Home(hash, stripe.mask);
    while (stripe.entries[at].addr != 0 && stripe.entries[at].addr != addr) {
        at = (at + 1) & stripe.mask;
    }
    Entry& entry = stripe.entries[at];
    if (entry.addr == addr) {
        AddToPool(PoolOf(entry.value), -static_cast<int64_t>(entry.value & SIZE_MASK));
    } else {
        entry.addr = addr;
        ++stripe.used;
    }
    entry.value = value;
    return AddToPool(pool, static_cast<int64_t>(size & SIZE_MASK));
}

Removed Remove(uintptr_t addr) {
    if (t_forking) {
        return {false, MemoryPool::TORCH, 0, 0};
    }
    const uint64_t hash = Hash(addr);
    Stripe& stripe = StripeOf(hash);
    std::lock_guard<SpinLock> lock(stripe.lock);
    if (stripe.entries == nullptr) {
        return {false, MemoryPool::TORCH, 0, 0};
    }
    const uint64_t mask = stripe.mask;
    uint64_t at = Home(hash, mask);
    while (stripe.entries[at].addr != addr) {
        if (stripe.entries[at].addr == 0) {
            return {false, MemoryPool::TORCH, 0, 0};
        }
        at = (at + 1) & mask;
    }
    const uint64_t value = stripe.entries[at].value;
    // Backward-shift deletion: later entries of the probe run move up, so no tombstones build up.
    uint64_t hole = at;
    for (uint64_t next = (hole + 1) & mask; stripe.entries[next].addr != 0; next = (next + 1) & mask) {
        const uint64_t home = Home(Hash(stripe.entries[next].addr), mask);
        // The entry may fill the hole unless its home lies cyclically in (hole, next].
        const bool homeAfterHole =
            hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (!homeAfterHole) {
            stripe.entries[hole] = stripe.entries[next];
            hole = next;
        }
    }
    stripe.entries[hole] = Entry{0, 0};
    --stripe.used;
    const MemoryPool pool = PoolOf(value);
    const uint64_t size = value & SIZE_MASK;
    return {true, pool, size, AddToPool(pool, -static_cast<int64_t>(size))};
}

void Clear() {
    for (Stripe& stripe : g_table->stripes) {
        std::lock_guard<SpinLock> lock(stripe.lock);
        for (uint64_t i = 0; stripe.entries != nullptr && i <= stripe.mask; ++i) {
            const Entry& entry = stripe.entries[i];
            if (entry.addr != 0) {
                AddToPool(PoolOf(entry.value), -static_cast<int64_t>(entry.value & SIZE_MASK));
            }
        }
        UnmapEntries(stripe.entries, stripe.mask);
        stripe.entries = nullptr;
        stripe.mask = 0;
        stripe.used = 0;
    }
}

int64_t Total(MemoryPool pool) {
    return g_table->totals[static_cast<size_t>(pool)].bytes.load(std::memory_order_relaxed);
}

size_t Count() {
    size_t count = 0;
    for (Stripe& stripe : g_table->stripes) {
        std::lock_guard<SpinLock> lock(stripe.lock);
        count += stripe.used;
    }
    return count;
}

}  // namespace LiveBlocks
}  // namespace Varnis
