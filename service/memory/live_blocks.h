// The blocks taken from the captured pools and not yet given back (address to size and pool), and
// the live bytes of each pool.
//
// Cost: one striped spin lock per change; under it, a probe of an open-addressed table (linear
// probing, 16-byte entries, at most 3/4 full: under 43 bytes per live block) and one atomic add to
// the pool's total. A stripe grows by doubling under its own lock (mmap, copy, munmap), which pauses
// that stripe only. Storage is mapped directly, never taken from the heap being watched.
//
// A pool's total changes under the lock of the block that moves it, so it always equals the sum of
// the pool's blocks in the table, also when Clear() runs beside the hooks.
//
// Fork: the child drops the parent's blocks and totals and starts empty, since the blocks it
// inherited were not taken while it captured. No lock is held across fork(); the forking thread
// leaves the table alone until fork() returns (its hooks only forward: ThreadContext::serviceDepth).
// Never destroyed: hooks run during static destruction and in ending threads.
#ifndef TARVEX_SERVICE_LIVE_BLOCKS_H
#define TARVEX_SERVICE_LIVE_BLOCKS_H

#include <cstddef>
#include <cstdint>

#include "service/store/event_buffer.h"

namespace Varnis {

namespace LiveBlocks {

struct Removed {
    bool found;
    MemoryPool pool;
    uint64_t size;
    int64_t total;  // the pool's live bytes right after the removal
};

// Records a block and returns its pool's live bytes right after. A block already known at the
// address (its release was not seen) is replaced.
int64_t Insert(uintptr_t addr, uint64_t size, MemoryPool pool);
Removed Remove(uintptr_t addr);
// Forgets every block; the totals drop by what was forgotten.
void Clear();

int64_t Total(MemoryPool pool);
size_t Count();

}  // namespace LiveBlocks

}  // namespace Varnis

#endif
