// Memory capture: the blocks PyTorch's CPU allocator takes and gives back (pool TORCH), and with
// HEAP every native heap block of at least a minimum size, each as a MALLOC or FREE event in the
// calling thread's event buffer, with the pool's live bytes, the thread's owner and its innermost
// Python function.
//
// How: libc10.so's imports of posix_memalign and free (the CPU allocator's own calls), and for HEAP
// every loaded object's imports of the heap functions, are pointed at hooks (got_patch.h). Every
// object's import of dlopen is pointed at a hook too, so a library loaded later (PyTorch imported
// after capture began) is patched as soon as it is loaded. Objects are never unpatched: stopping
// turns the hooks into plain forwarding. Excluded: the C library, the dynamic loader, sanitizer
// runtimes and the service's own two binaries.
//
// Cost in a hook: capture off, one relaxed load and the forward. Capture on: the forward, then a
// thread-local check, the live-block update (live_blocks.h), the clock (vDSO) and one event record
// (event_buffer.h); with call stacks configured, a copy of the thread's Python functions and a
// native backtrace. A HEAP free of a block smaller than the minimum asks the allocator for its size
// and stops there. No Python, no lock another thread holds for long, no system call per event.
//
// Safety: a block is taken out of the table before the real free, so an address reused at once is
// never confused; a realloc that fails puts its block back. A hook on a thread doing the service's
// own work (ThreadContext::serviceDepth) only forwards, which also makes the hooks re-entrant (the
// writer allocates). errno is kept as the real call left it. Everything the hooks touch lives in
// storage that is never destroyed, and works on any native thread.
//
// Locks: one thread at a time owns the scan (Start, the scan after each dlopen, reading the counts).
// A load that finds it owned leaves its scan to the owner instead of waiting, so no thread waits for
// it from inside the loader. fork() owns it throughout, so a child never inherits a scan half done.
// The hooks take only the live-block table's stripe locks.
#ifndef TARVEX_SERVICE_ALLOC_CAPTURE_H
#define TARVEX_SERVICE_ALLOC_CAPTURE_H

#include <cstdint>
#include <string>

#include "service/store/event_buffer.h"

namespace Varnis {

struct CaptureSettings {
    bool torch = true;
    bool heap = false;
    uint64_t heapMinBytes = 4096;
    uint32_t pyStackDepth = 0;  // Python functions attached to each event
    uint32_t cStackDepth = 0;   // native frames (outside the service) attached to each event
};

// Starts capturing (restarting, with new settings, when it runs). Blocks known from an earlier
// capture are forgotten: their release is not an event. False, with nothing changed, when the
// allocation functions cannot be found.
bool StartCapture(const CaptureSettings& settings);
void StopCapture();
bool CaptureRunning();

struct CaptureCounts {
    uint64_t unknownFrees[MEMORY_POOLS];  // releases of blocks not taken while capturing, not recorded
    uint32_t objects;                     // objects whose imports were read
    uint32_t slots;                       // import slots pointing at a hook
    uint32_t foreignSlots;  // imports resolved elsewhere (another allocator or tool), left alone
    uint32_t failedSlots;   // imports that could not be made writable
};
// What the capture saw since it started.
CaptureCounts ReadCaptureCounts();
// The log line said at stop: unknown releases, untouched imports, and the events the buffers lost.
std::string DescribeCapture(const CaptureCounts& counts, const EventLosses& losses);

}  // namespace Varnis

#endif
