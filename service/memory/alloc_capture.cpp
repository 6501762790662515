#include "service/memory/alloc_capture.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>

#include "host_interface/utility.h"
#include "service/memory/caller_dlopen.h"
#include "service/memory/got_patch.h"
#include "service/memory/live_blocks.h"
#include "service/text_util.h"
#include "service/thread_context.h"

namespace Varnis {
namespace {

// ---- the functions the hooks forward to ----

struct Originals {
    void* (*malloc)(size_t);
    void* (*calloc)(size_t, size_t);
    void* (*realloc)(void*, size_t);
    void (*free)(void*);
    int (*posixMemalign)(void**, size_t, size_t);
    void* (*alignedAlloc)(size_t, size_t);
    void* (*memalign)(size_t, size_t);
    void* (*valloc)(size_t);
    size_t (*usableSize)(void*);
    void* (*dlopen)(const char*, int);
};
// Resolved once, before the first slot points at a hook, and never changed after: a preloaded
// allocator is found here as the objects found it.
Originals g_real;
bool g_realResolved = false;

template <typename F>
bool Resolve(F& out, const char* name) {
    out = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
    return out != nullptr;
}

bool ResolveOriginals() {
    if (!g_realResolved) {
        g_realResolved = Resolve(g_real.malloc, "malloc") && Resolve(g_real.calloc, "calloc") &&
                         Resolve(g_real.realloc, "realloc") && Resolve(g_real.free, "free") &&
                         Resolve(g_real.posixMemalign, "posix_memalign") &&
                         Resolve(g_real.alignedAlloc, "aligned_alloc") &&
                         Resolve(g_real.memalign, "memalign") && Resolve(g_real.valloc, "valloc") &&
                         Resolve(g_real.usableSize, "malloc_usable_size") && Resolve(g_real.dlopen, "dlopen");
        dlerror();
    }
    return g_realResolved;
}

// ---- state the hooks read ----

constexpr uint32_t TORCH_ON = 1u << static_cast<unsigned>(MemoryPool::TORCH);
constexpr uint32_t HEAP_ON = 1u << static_cast<unsigned>(MemoryPool::HEAP);
constexpr uint32_t MAX_STACK = 64;
constexpr uint32_t OWN_FRAMES = 8;  // frames of the hook itself above the caller's

std::atomic<uint32_t> g_capturing{0};
std::atomic<uint64_t> g_heapMin{4096};
std::atomic<uint32_t> g_pyDepth{0};
std::atomic<uint32_t> g_cDepth{0};
std::atomic<uint64_t> g_unknownFrees[MEMORY_POOLS];

inline bool Capturing(uint32_t pools) {
    return (g_capturing.load(std::memory_order_relaxed) & pools) != 0;
}

void Emit(const ThreadContext& ctx, EventKind kind, MemoryPool pool, void* block, uint64_t size,
          int64_t total) {
    EventRecord record{};
    record.time = NowNs();
    record.tid = Utility::GetTid();
    record.pid = static_cast<int32_t>(Utility::GetPid());
    record.ptr = reinterpret_cast<uintptr_t>(block);
    record.size = size;
    record.number = total;
    record.caller = InnermostPythonCall();
    record.owner = ctx.ownerId;
    record.kind = kind;
    record.type = static_cast<uint8_t>(pool);
    const uint32_t pyDepth = g_pyDepth.load(std::memory_order_relaxed);
    const uint32_t cDepth = g_cDepth.load(std::memory_order_relaxed);
    if (pyDepth == 0 && cDepth == 0) {
        PushEvent(record);
        return;
    }
    const TraceText* python[MAX_STACK];
    void* native[MAX_STACK + OWN_FRAMES];
    EventPayload payload;
    payload.pyFrames = python;
    payload.pyCount = CopyPythonCalls(python, pyDepth < MAX_STACK ? pyDepth : MAX_STACK);
    if (cDepth != 0) {
        const uint32_t depth = cDepth < MAX_STACK ? cDepth : MAX_STACK;
        payload.cFrames = native;
        payload.cCount = static_cast<uint32_t>(backtrace(native, static_cast<int>(depth + OWN_FRAMES)));
        payload.cKeep = depth;
    }
    PushEvent(record, &payload);
}

// A block handed out: into the table, and an event. The service's own blocks are neither.
void Taken(MemoryPool pool, void* block, uint64_t size) {
    ThreadContext& ctx = CurrentThreadContext();
    if (ctx.serviceDepth != 0) {
        return;
    }
    const int savedErrno = errno;
    ++ctx.serviceDepth;
    const int64_t total = LiveBlocks::Insert(reinterpret_cast<uintptr_t>(block), size, pool);
    Emit(ctx, EventKind::MALLOC, pool, block, size, total);
    --ctx.serviceDepth;
    errno = savedErrno;
}

// A block about to go back: out of the table whoever releases it (also the service, so no stale
// entry outlives it), and an event when it was known. A release the hook's pool never handed out
// is counted against that pool.
void Given(MemoryPool hookPool, const LiveBlocks::Removed& removed, void* block) {
    ThreadContext& ctx = CurrentThreadContext();
    if (ctx.serviceDepth != 0) {
        return;
    }
    const int savedErrno = errno;
    ++ctx.serviceDepth;
    if (removed.found) {
        Emit(ctx, EventKind::FREE, removed.pool, block, removed.size, removed.total);
    } else {
        g_unknownFrees[static_cast<size_t>(hookPool)].fetch_add(1, std::memory_order_relaxed);
    }
    --ctx.serviceDepth;
    errno = savedErrno;
}

LiveBlocks::Removed TakeOut(void* block) {
    return LiveBlocks::Remove(reinterpret_cast<uintptr_t>(block));
}

// Whether a heap block counts, decided from what the allocator gave, so that its release can
// decide the same from the block alone. Allocators round a request up by far less than twice.
inline bool HeapSized(void* block, size_t size) {
    const uint64_t min = g_heapMin.load(std::memory_order_relaxed);
    return size >= min || (size >= min / 2 && g_real.usableSize(block) >= min);
}

// ---- hooks: PyTorch's CPU allocator (libc10.so) ----

int TorchPosixMemalign(void** out, size_t alignment, size_t size) noexcept {
    const int rc = g_real.posixMemalign(out, alignment, size);
    if (rc == 0 && Capturing(TORCH_ON)) {
        Taken(MemoryPool::TORCH, *out, size);
    }
    return rc;
}

void TorchFree(void* block) noexcept {
    if (block != nullptr && Capturing(TORCH_ON | HEAP_ON)) {
        Given(MemoryPool::TORCH, TakeOut(block), block);
    }
    g_real.free(block);
}

// ---- hooks: the native heap ----

void TakenFromHeap(void* block, size_t size) {
    if (block != nullptr && Capturing(HEAP_ON) && HeapSized(block, size)) {
        Taken(MemoryPool::HEAP, block, size);
    }
}

void* HeapMalloc(size_t size) noexcept {
    void* block = g_real.malloc(size);
    TakenFromHeap(block, size);
    return block;
}

void* HeapCalloc(size_t count, size_t size) noexcept {
    void* block = g_real.calloc(count, size);
    TakenFromHeap(block, count * size);  // no overflow: the call succeeded
    return block;
}

int HeapPosixMemalign(void** out, size_t alignment, size_t size) noexcept {
    const int rc = g_real.posixMemalign(out, alignment, size);
    if (rc == 0) {
        TakenFromHeap(*out, size);
    }
    return rc;
}

void* HeapAlignedAlloc(size_t alignment, size_t size) noexcept {
    void* block = g_real.alignedAlloc(alignment, size);
    TakenFromHeap(block, size);
    return block;
}

void* HeapMemalign(size_t alignment, size_t size) noexcept {
    void* block = g_real.memalign(alignment, size);
    TakenFromHeap(block, size);
    return block;
}

void* HeapValloc(size_t size) noexcept {
    void* block = g_real.valloc(size);
    TakenFromHeap(block, size);
    return block;
}

// A block below the minimum was never recorded: it is not looked up.
inline bool HeapTracked(void* block) {
    return block != nullptr && Capturing(HEAP_ON) &&
           g_real.usableSize(block) >= g_heapMin.load(std::memory_order_relaxed);
}

void HeapFree(void* block) noexcept {
    if (HeapTracked(block)) {
        Given(MemoryPool::HEAP, TakeOut(block), block);
    }
    g_real.free(block);
}

void* HeapRealloc(void* block, size_t size) noexcept {
    const bool tracked = HeapTracked(block);
    const LiveBlocks::Removed old = tracked ? TakeOut(block) : LiveBlocks::Removed{};
    void* moved = g_real.realloc(block, size);
    if (moved == nullptr && size != 0) {
        if (old.found) {  // failed: the block stays where it was
            const int savedErrno = errno;
            LiveBlocks::Insert(reinterpret_cast<uintptr_t>(block), old.size, old.pool);
            errno = savedErrno;
        }
        return moved;
    }
    if (tracked) {
        Given(MemoryPool::HEAP, old, block);
    }
    TakenFromHeap(moved, size);
    return moved;
}

// ---- which imports go where ----

// Scans are owned by one thread at a time; a thread that cannot own it leaves the scan it wanted to
// the owner, which looks again before it lets go. So no thread ever waits for a scan from inside the
// loader (a constructor's dlopen) while the scan waits for the loader.
std::atomic<bool> g_scanBusy{false};
std::atomic<bool> g_scanWanted{false};
bool g_heapPolicy = false;  // what the imports are chosen for; changed while owning the scan
ScanCounts g_scanTotals;    // since the last start; changed while owning the scan

std::atomic<int> g_scanWaiters{0};  // threads that must own the scan; loads then leave theirs to them

void AcquireScan() {
    g_scanWaiters.fetch_add(1, std::memory_order_seq_cst);
    while (g_scanBusy.exchange(true, std::memory_order_seq_cst)) {
        sched_yield();
    }
    g_scanWaiters.fetch_sub(1, std::memory_order_seq_cst);
}

void* DlopenHook(const char* file, int flags) noexcept;

const void* g_selfBase = [] {
    Dl_info self{};
    return dladdr(reinterpret_cast<void*>(&DlopenHook), &self) != 0 ? self.dli_fbase : nullptr;
}();

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The C library and the loader are where the allocator lives; sanitizer runtimes are allocators;
// the service's own binaries never record themselves.
bool Excluded(const LoadedObject& object) {
    const size_t slash = object.path.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? object.path : object.path.substr(slash + 1);
    static constexpr std::string_view EXCLUDED[] = {
        "libc.so",  "ld-linux", "ld64.so", "ld.so",     "linux-vdso",  "linux-gate", "libasan",
        "libubsan", "libtsan",  "liblsan", "libhwasan", "libclang_rt", "_tarvex"};
    for (std::string_view prefix : EXCLUDED) {
        if (StartsWith(name, prefix)) {
            return true;
        }
    }
    return reinterpret_cast<const void*>(object.base) == g_selfBase;
}

bool IsTorchAllocator(const LoadedObject& object) {
    const size_t slash = object.path.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? object.path : object.path.substr(slash + 1);
    return name == "libc10.so" || object.soname == "libc10.so";
}

// Filled once the originals are known.
Redirect g_loaderOnly[1];
Redirect g_torch[3];
Redirect g_torchHeap[9];
Redirect g_heap[9];

void BuildRedirects() {
    auto hook = [](auto function) { return reinterpret_cast<void*>(function); };
    const Redirect dlopenRedirect{"dlopen", hook(DlopenHook), hook(g_real.dlopen)};
    const Redirect heapCommon[] = {
        {"malloc", hook(HeapMalloc), hook(g_real.malloc)},
        {"calloc", hook(HeapCalloc), hook(g_real.calloc)},
        {"realloc", hook(HeapRealloc), hook(g_real.realloc)},
        {"aligned_alloc", hook(HeapAlignedAlloc), hook(g_real.alignedAlloc)},
        {"memalign", hook(HeapMemalign), hook(g_real.memalign)},
        {"valloc", hook(HeapValloc), hook(g_real.valloc)},
    };
    g_loaderOnly[0] = dlopenRedirect;
    g_torch[0] = {"posix_memalign", hook(TorchPosixMemalign), hook(g_real.posixMemalign)};
    g_torch[1] = {"free", hook(TorchFree), hook(g_real.free)};
    g_torch[2] = dlopenRedirect;
    std::copy(std::begin(g_torch), std::end(g_torch), g_torchHeap);
    std::copy(std::begin(heapCommon), std::end(heapCommon), g_torchHeap + 3);
    g_heap[0] = {"posix_memalign", hook(HeapPosixMemalign), hook(g_real.posixMemalign)};
    g_heap[1] = {"free", hook(HeapFree), hook(g_real.free)};
    g_heap[2] = dlopenRedirect;
    std::copy(std::begin(heapCommon), std::end(heapCommon), g_heap + 3);
}

template <size_t N>
RedirectList ListOf(const Redirect (&items)[N]) {
    return {items, N};
}

RedirectList ChooseImports(const LoadedObject& object) {
    if (Excluded(object)) {
        return {nullptr, 0};
    }
    if (IsTorchAllocator(object)) {
        return g_heapPolicy ? ListOf(g_torchHeap) : ListOf(g_torch);
    }
    return g_heapPolicy ? ListOf(g_heap) : ListOf(g_loaderOnly);
}

ImportPatcher& Patcher() {
    static ImportPatcher* patcher = new ImportPatcher(ChooseImports);  // never destroyed
    return *patcher;
}

// Owner of the scan only.
void ScanOwned() {
    ServiceScope scope;
    ScanCounts counts{};
    try {
        counts = Patcher().Scan();
    } catch (...) {
        // Out of memory while reading the loaded objects: what was redirected stays so, the rest is
        // tried again at the next load or start. Never thrown on: the caller may be inside dlopen.
        g_scanTotals.failed += 1;
        return;
    }
    g_scanTotals.objects += counts.objects;
    g_scanTotals.patched += counts.patched;
    g_scanTotals.already += counts.already;
    g_scanTotals.foreign += counts.foreign;
    g_scanTotals.failed += counts.failed;
}

// Runs the scans wanted by any thread, unless another thread owns the scan (it runs them then).
void ReleaseScanAndRunWanted() {
    g_scanBusy.store(false, std::memory_order_seq_cst);
    while (g_scanWanted.load(std::memory_order_seq_cst) &&
           !g_scanBusy.exchange(true, std::memory_order_seq_cst)) {
        g_scanWanted.store(false, std::memory_order_seq_cst);
        ScanOwned();
        g_scanBusy.store(false, std::memory_order_seq_cst);
    }
}

void* DlopenHook(const char* file, int flags) noexcept {
    const void* caller = __builtin_return_address(0);
    ThreadContext& ctx = CurrentThreadContext();
    ++ctx.noWait;  // the loader's lock may be held below (constructors run under it)
    void* handle = OpenAsCaller(file, flags, caller, g_real.dlopen);
    --ctx.noWait;
    if (handle != nullptr && Capturing(TORCH_ON | HEAP_ON)) {
        const int savedErrno = errno;
        g_scanWanted.store(true, std::memory_order_seq_cst);
        if (g_scanWaiters.load(std::memory_order_seq_cst) == 0 &&
            !g_scanBusy.exchange(true, std::memory_order_seq_cst)) {
            g_scanWanted.store(false, std::memory_order_seq_cst);
            ScanOwned();
            ReleaseScanAndRunWanted();
        }
        errno = savedErrno;
    }
    return handle;
}

// fork: the scan is owned across it, so the child inherits no scan half done.
void PrepareFork() {
    AcquireScan();
}
void ParentAfterFork() {
    ReleaseScanAndRunWanted();
}
void ChildAfterFork() {
    // A scan the parent still owes is not run here: another thread of the parent may have held the
    // loader's lock, so the child scans at its own next load (or start), which finds that library.
    g_scanWanted.store(false, std::memory_order_relaxed);
    g_scanWaiters.store(0, std::memory_order_relaxed);
    for (auto& count : g_unknownFrees) {
        count.store(0, std::memory_order_relaxed);
    }
    g_scanBusy.store(false, std::memory_order_relaxed);
}
const int g_atFork = pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork);

}  // namespace

namespace {
// The start itself, with the scan owned.
bool StartOwned(const CaptureSettings& settings);
}  // namespace

bool StartCapture(const CaptureSettings& settings) {
    AcquireScan();
    bool started = false;
    try {
        started = StartOwned(settings);
    } catch (...) {
        g_capturing.store(0, std::memory_order_seq_cst);  // out of memory: nothing half started
    }
    ReleaseScanAndRunWanted();
    return started;
}

namespace {

bool StartOwned(const CaptureSettings& settings) {
    if (!ResolveOriginals()) {
        return false;
    }
    g_capturing.store(0, std::memory_order_seq_cst);
    LiveBlocks::Clear();
    for (auto& count : g_unknownFrees) {
        count.store(0, std::memory_order_relaxed);
    }
    g_heapMin.store(settings.heapMinBytes, std::memory_order_relaxed);
    g_pyDepth.store(settings.pyStackDepth, std::memory_order_relaxed);
    g_cDepth.store(settings.cStackDepth, std::memory_order_relaxed);
    BuildRedirects();
    g_heapPolicy = settings.heap;
    g_scanTotals = ScanCounts{};
    Patcher().ForgetScanned();
    // On before the scan: a library that another thread loads meanwhile asks for a scan of its own,
    // which runs before this thread lets go.
    g_capturing.store((settings.torch ? TORCH_ON : 0) | (settings.heap ? HEAP_ON : 0),
                      std::memory_order_seq_cst);
    ScanOwned();
    return true;
}

}  // namespace

void StopCapture() {
    g_capturing.store(0, std::memory_order_seq_cst);
}

bool CaptureRunning() {
    return g_capturing.load(std::memory_order_relaxed) != 0;
}

CaptureCounts ReadCaptureCounts() {
    AcquireScan();
    CaptureCounts counts{};
    for (size_t i = 0; i < MEMORY_POOLS; ++i) {
        counts.unknownFrees[i] = g_unknownFrees[i].load(std::memory_order_relaxed);
    }
    counts.objects = g_scanTotals.objects;
    counts.slots = g_scanTotals.patched + g_scanTotals.already;
    counts.foreignSlots = g_scanTotals.foreign;
    counts.failedSlots = g_scanTotals.failed;
    ReleaseScanAndRunWanted();
    return counts;
}

std::string DescribeCapture(const CaptureCounts& counts, const EventLosses& losses) {
    const uint64_t lost = losses.Total();
    return "memory capture: " + std::to_string(counts.slots) + " imports redirected in " +
           std::to_string(counts.objects) + " objects (" + std::to_string(counts.foreignSlots) +
           " resolved to another allocator and " + std::to_string(counts.failedSlots) +
           " not writable left alone); releases of blocks not taken while capturing, not recorded: TORCH " +
           std::to_string(counts.unknownFrees[static_cast<size_t>(MemoryPool::TORCH)]) + ", HEAP " +
           std::to_string(counts.unknownFrees[static_cast<size_t>(MemoryPool::HEAP)]) +
           "; events lost: " + std::to_string(lost) + " (no writer " + std::to_string(losses.noConsumer) +
           ", inside the loader " + std::to_string(losses.mustNotWait) + ", thread ended " +
           std::to_string(losses.threadEnded) + ", no memory " + std::to_string(losses.noMemory) + ")";
}

}  // namespace Varnis
