// Memory capture end to end in this process: real libraries loaded with dlopen, their allocations
// seen through their import slots, the events read back from the event buffers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "service/memory/alloc_capture.h"
#include "service/memory/live_blocks.h"
#include "service/store/event_buffer.h"
#include "service/store/event_drain.h"
#include "service/thread_context.h"

// A request too big for any allocator fails as it does without the sanitizer, rather than stopping
// the sanitizer build's run.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

namespace Varnis {
namespace {

struct Seen {
    EventKind kind;
    MemoryPool pool;
    uintptr_t ptr;
    uint64_t size;
    int64_t total;
    uint64_t tid;
    int32_t pid;
};

// Everything recorded so far about the blocks in `blocks` (other threads of the test allocate too).
std::vector<Seen> SeenFor(const std::vector<void*>& blocks) {
    EventBatch batch;
    DrainEvents(batch);
    std::vector<Seen> seen;
    batch.ForEach([&](const EventView& event) {
        const EventRecord& r = event.Record();
        const bool ours =
            std::find(blocks.begin(), blocks.end(), reinterpret_cast<void*>(r.ptr)) != blocks.end();
        if (ours && (r.kind == EventKind::MALLOC || r.kind == EventKind::FREE)) {
            seen.push_back({r.kind, static_cast<MemoryPool>(r.type), r.ptr, r.size, r.number, r.tid, r.pid});
        }
    });
    return seen;
}

void DropRecorded() {
    EventBatch batch;
    DrainEvents(batch);
}

class Library {
public:
    explicit Library(const char* path, int flags = RTLD_NOW) : handle_(dlopen(path, flags)) {
        EXPECT_NE(handle_, nullptr) << dlerror();
    }
    ~Library() {
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    template <typename F>
    F Get(const char* name) const {
        return reinterpret_cast<F>(dlsym(handle_, name));
    }
    void* Handle() const { return handle_; }

private:
    void* handle_;
};

using Malloc = void* (*)(size_t);
using Calloc = void* (*)(size_t, size_t);
using Realloc = void* (*)(void*, size_t);
using Aligned = void* (*)(size_t, size_t);
using Free = void (*)(void*);
using FreeFunction = Free (*)();

CaptureSettings Pools(bool torch, bool heap, uint64_t heapMin = 4096) {
    CaptureSettings settings;
    settings.torch = torch;
    settings.heap = heap;
    settings.heapMinBytes = heapMin;
    return settings;
}

class MemoryCapture : public ::testing::Test {
protected:
    // The service's draining thread, when an earlier test of this binary started it, would take
    // the events these tests read from the buffers themselves.
    void SetUp() override { StopEventDrain(); }
    void TearDown() override {
        StopCapture();
        DropRecorded();
    }
};

// Every way a library takes a heap block gives exactly one MALLOC of the requested size, and its
// release one FREE, whether the library binds its imports lazily or at load (slots in RELRO).
TEST_F(MemoryCapture, HeapBlocksOfEveryAllocationFunction) {
    for (const char* path : {TARVEX_PROBE_LAZY_PATH, TARVEX_PROBE_NOW_PATH}) {
        ASSERT_TRUE(StartCapture(Pools(false, true)));
        Library probe(path);  // loaded after capture began
        struct Case {
            const char* what;
            void* block;
            uint64_t size;
        };
        const Case cases[] = {
            {"malloc", probe.Get<Malloc>("probe_malloc")(10000), 10000},
            {"calloc", probe.Get<Calloc>("probe_calloc")(100, 50), 5000},
            {"posix_memalign", probe.Get<Aligned>("probe_posix_memalign")(64, 8192), 8192},
            {"aligned_alloc", probe.Get<Aligned>("probe_aligned_alloc")(256, 4096), 4096},
            {"memalign", probe.Get<Aligned>("probe_memalign")(128, 6000), 6000},
        };
        void* small = probe.Get<Malloc>("probe_malloc")(100);  // below the minimum: not recorded
        std::vector<void*> blocks{small};
        for (const Case& c : cases) {
            ASSERT_NE(c.block, nullptr) << c.what;
            blocks.push_back(c.block);
        }
        const int64_t before = LiveBlocks::Total(MemoryPool::HEAP);
        for (const Case& c : cases) {
            probe.Get<Free>("probe_free")(c.block);
        }
        probe.Get<Free>("probe_free")(small);
        const std::vector<Seen> seen = SeenFor(blocks);
        ASSERT_EQ(seen.size(), 2 * std::size(cases)) << path;
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Seen& taken = seen[i];
            const Seen& given = seen[std::size(cases) + i];
            EXPECT_EQ(taken.kind, EventKind::MALLOC) << cases[i].what;
            EXPECT_EQ(taken.pool, MemoryPool::HEAP) << cases[i].what;
            EXPECT_EQ(taken.ptr, reinterpret_cast<uintptr_t>(cases[i].block)) << cases[i].what;
            EXPECT_EQ(taken.size, cases[i].size) << cases[i].what;
            EXPECT_EQ(given.kind, EventKind::FREE) << cases[i].what;
            EXPECT_EQ(given.ptr, taken.ptr) << cases[i].what;
            EXPECT_EQ(given.size, cases[i].size) << cases[i].what;
        }
        // Each event's total is the running sum of what is live.
        int64_t total = before;
        for (size_t i = std::size(cases); i < seen.size(); ++i) {
            total -= static_cast<int64_t>(seen[i].size);
            EXPECT_EQ(seen[i].total, total);
        }
        StopCapture();
    }
}

// A block that grows moves: its old address is released, the new one taken. A realloc that fails
// leaves the block where it was, still known.
TEST_F(MemoryCapture, ReallocMovesAndFailedReallocKeepsTheBlock) {
    ASSERT_TRUE(StartCapture(Pools(false, true)));
    Library probe(TARVEX_PROBE_LAZY_PATH);
    auto reallocate = probe.Get<Realloc>("probe_realloc");
    void* first = probe.Get<Malloc>("probe_malloc")(5000);
    void* second = reallocate(first, 1 << 20);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(reallocate(second, SIZE_MAX / 2), nullptr);
    probe.Get<Free>("probe_free")(second);
    const std::vector<Seen> seen = SeenFor({first, second});
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].kind, EventKind::MALLOC);
    EXPECT_EQ(seen[0].size, 5000u);
    EXPECT_EQ(seen[1].kind, EventKind::FREE);
    EXPECT_EQ(seen[1].ptr, reinterpret_cast<uintptr_t>(first));
    EXPECT_EQ(seen[2].kind, EventKind::MALLOC);
    EXPECT_EQ(seen[2].size, 1u << 20);
    EXPECT_EQ(seen[3].kind, EventKind::FREE);
    EXPECT_EQ(seen[3].ptr, reinterpret_cast<uintptr_t>(second));
    EXPECT_EQ(seen[3].size, 1u << 20);
}

// PyTorch's allocator is recognised by its file name wherever it lies: every block it takes with
// posix_memalign is a TORCH block, however small; its other heap calls are not the tensor pool.
TEST_F(MemoryCapture, TorchPoolIsTheC10LibrarysAlignedBlocks) {
    ASSERT_TRUE(StartCapture(Pools(true, false)));
    Library c10(TARVEX_PROBE_C10_PATH);
    void* tensor = c10.Get<Aligned>("probe_posix_memalign")(64, 8);
    void* other = c10.Get<Malloc>("probe_malloc")(100000);
    c10.Get<Free>("probe_free")(other);
    c10.Get<Free>("probe_free")(tensor);
    std::vector<Seen> seen = SeenFor({tensor, other});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, EventKind::MALLOC);
    EXPECT_EQ(seen[0].pool, MemoryPool::TORCH);
    EXPECT_EQ(seen[0].size, 8u);
    EXPECT_EQ(seen[1].kind, EventKind::FREE);
    EXPECT_EQ(seen[1].pool, MemoryPool::TORCH);
    EXPECT_EQ(seen[1].total, 0);

    // With the heap pool too, the same library's other blocks are heap blocks.
    ASSERT_TRUE(StartCapture(Pools(true, true)));
    other = c10.Get<Malloc>("probe_malloc")(100000);
    c10.Get<Free>("probe_free")(other);
    seen = SeenFor({other});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].pool, MemoryPool::HEAP);
    EXPECT_EQ(seen[1].pool, MemoryPool::HEAP);
}

// free taken by address (a GLOB_DAT import, in RELRO) is redirected like a call through the PLT.
TEST_F(MemoryCapture, FreeTakenByAddressIsSeen) {
    ASSERT_TRUE(StartCapture(Pools(true, false)));
    Library c10(TARVEX_PROBE_C10_PATH);
    void* tensor = c10.Get<Aligned>("probe_posix_memalign")(64, 4096);
    c10.Get<FreeFunction>("probe_free_function")()(tensor);
    const std::vector<Seen> seen = SeenFor({tensor});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].kind, EventKind::FREE);
}

// Starting again, stopping and starting, loading the library again: each allocation is still one
// event, and the number of redirected imports does not change.
TEST_F(MemoryCapture, RedirectsAreMadeOnce) {
    Library c10(TARVEX_PROBE_C10_PATH);
    ASSERT_TRUE(StartCapture(Pools(true, false)));
    const uint32_t slots = ReadCaptureCounts().slots;
    ASSERT_GE(slots, 3u);  // posix_memalign, free through the PLT and by address
    ASSERT_TRUE(StartCapture(Pools(true, false)));
    StopCapture();
    ASSERT_TRUE(StartCapture(Pools(true, false)));
    Library again(TARVEX_PROBE_C10_PATH);
    EXPECT_EQ(again.Handle(), c10.Handle());
    EXPECT_EQ(ReadCaptureCounts().slots, slots);
    void* tensor = c10.Get<Aligned>("probe_posix_memalign")(64, 64);
    c10.Get<Free>("probe_free")(tensor);
    EXPECT_EQ(SeenFor({tensor}).size(), 2u);
}

// A library unloaded and loaded again (perhaps at the same address) is redirected again; the
// unload leaves nothing behind that a later scan could write into.
TEST_F(MemoryCapture, LibraryUnloadedAndLoadedAgain) {
    ASSERT_TRUE(StartCapture(Pools(true, false)));
    for (int round = 0; round < 3; ++round) {
        Library c10(TARVEX_PROBE_C10_PATH);
        void* tensor = c10.Get<Aligned>("probe_posix_memalign")(64, 128);
        c10.Get<Free>("probe_free")(tensor);
        EXPECT_EQ(SeenFor({tensor}).size(), 2u) << "round " << round;
    }
    Library other(TARVEX_PROBE_LAZY_PATH);  // a scan after the unloads
    EXPECT_TRUE(CaptureRunning());
}

// A block taken before capture began is not known: its release is counted, never recorded.
TEST_F(MemoryCapture, ReleaseOfABlockTakenBeforeCaptureIsCountedNotRecorded) {
    Library c10(TARVEX_PROBE_C10_PATH);
    void* early = c10.Get<Aligned>("probe_posix_memalign")(64, 256);
    ASSERT_TRUE(StartCapture(Pools(true, false)));
    c10.Get<Free>("probe_free")(early);
    EXPECT_TRUE(SeenFor({early}).empty());
    EXPECT_EQ(ReadCaptureCounts().unknownFrees[static_cast<size_t>(MemoryPool::TORCH)], 1u);
    EXPECT_EQ(LiveBlocks::Total(MemoryPool::TORCH), 0);
}

// A block taken during one capture and released during the next is unknown to the next.
TEST_F(MemoryCapture, RestartForgetsEarlierBlocks) {
    Library c10(TARVEX_PROBE_C10_PATH);
    ASSERT_TRUE(StartCapture(Pools(true, false)));
    void* block = c10.Get<Aligned>("probe_posix_memalign")(64, 1000);
    EXPECT_EQ(LiveBlocks::Total(MemoryPool::TORCH), 1000);
    ASSERT_TRUE(StartCapture(Pools(true, false)));
    EXPECT_EQ(LiveBlocks::Total(MemoryPool::TORCH), 0);
    c10.Get<Free>("probe_free")(block);
    const std::vector<Seen> seen = SeenFor({block});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, EventKind::MALLOC);
    EXPECT_EQ(ReadCaptureCounts().unknownFrees[static_cast<size_t>(MemoryPool::TORCH)], 1u);
}

// Capture off: the hooks only forward; nothing is recorded and nothing is kept.
TEST_F(MemoryCapture, StoppedCaptureRecordsNothing) {
    Library c10(TARVEX_PROBE_C10_PATH);
    ASSERT_TRUE(StartCapture(Pools(true, true)));
    StopCapture();
    DropRecorded();
    void* tensor = c10.Get<Aligned>("probe_posix_memalign")(64, 64);
    void* block = c10.Get<Malloc>("probe_malloc")(100000);
    c10.Get<Free>("probe_free")(tensor);
    c10.Get<Free>("probe_free")(block);
    EXPECT_TRUE(SeenFor({tensor, block}).empty());
}

// Blocks move between threads: the release is recorded on the thread that gives the block back,
// and the totals stay exact under eight threads taking and releasing at once.
TEST_F(MemoryCapture, EightThreadsTakeAndReleaseAcrossThreads) {
    Library c10(TARVEX_PROBE_C10_PATH);
    auto take = c10.Get<Aligned>("probe_posix_memalign");
    auto release = c10.Get<Free>("probe_free");
    ASSERT_TRUE(StartCapture(Pools(true, false)));
    const EventLosses lostBefore = ReadEventLosses();
    std::atomic<bool> attached{false};
    std::atomic<bool> done{false};
    std::vector<Seen> seen;
    size_t withContext = 0;  // threads with no Python on them have neither owner nor caller
    std::thread consumer([&] {
        MarkServiceThread();
        AttachEventConsumer();
        attached.store(true);
        EventBatch batch;
        while (!done.load()) {
            WaitForEvents(1);
            DrainEvents(batch);
        }
        DrainEvents(batch);
        batch.ForEach([&](const EventView& event) {
            const EventRecord& r = event.Record();
            if (r.kind == EventKind::MALLOC || r.kind == EventKind::FREE) {
                seen.push_back(
                    {r.kind, static_cast<MemoryPool>(r.type), r.ptr, r.size, r.number, r.tid, r.pid});
                withContext += r.owner != 0 || r.caller != nullptr;
            }
        });
        DetachEventConsumer();
    });
    while (!attached.load()) {
        std::this_thread::yield();
    }
    constexpr int THREADS = 8;
    constexpr int BLOCKS = 5000;
    std::vector<std::vector<void*>> taken(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < BLOCKS; ++i) {
                taken[t].push_back(take(64, static_cast<size_t>(t + 1)));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    threads.clear();
    // Each thread gives back the blocks of the next one.
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (void* block : taken[(t + 1) % THREADS]) {
                release(block);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    done.store(true);
    consumer.join();
    EXPECT_EQ(LiveBlocks::Total(MemoryPool::TORCH), 0);
    EXPECT_EQ(ReadEventLosses().noConsumer, lostBefore.noConsumer);
    EXPECT_EQ(ReadEventLosses().mustNotWait, lostBefore.mustNotWait);
    size_t mallocs = 0;
    size_t frees = 0;
    int64_t sizes = 0;
    for (const Seen& s : seen) {
        (s.kind == EventKind::MALLOC ? mallocs : frees) += 1;
        sizes += s.kind == EventKind::MALLOC ? static_cast<int64_t>(s.size) : -static_cast<int64_t>(s.size);
    }
    EXPECT_EQ(withContext, 0u);
    EXPECT_EQ(mallocs, static_cast<size_t>(THREADS * BLOCKS));
    EXPECT_EQ(frees, static_cast<size_t>(THREADS * BLOCKS));
    EXPECT_EQ(sizes, 0);
}

// A forked child starts with nothing known: blocks it inherited and releases are counted, not
// recorded; its own blocks are recorded with its pid; the parent goes on as before.
TEST_F(MemoryCapture, ForkedChildStartsEmpty) {
    Library c10(TARVEX_PROBE_C10_PATH);
    auto take = c10.Get<Aligned>("probe_posix_memalign");
    auto release = c10.Get<Free>("probe_free");
    ASSERT_TRUE(StartCapture(Pools(true, false)));
    void* inherited = take(64, 512);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        failures += LiveBlocks::Total(MemoryPool::TORCH) != 0;
        release(inherited);
        void* own = take(64, 96);
        release(own);
        const std::vector<Seen> seen = SeenFor({inherited, own});
        failures += seen.size() != 2;
        for (const Seen& s : seen) {
            failures += s.ptr != reinterpret_cast<uintptr_t>(own) || s.pid != getpid();
        }
        failures += ReadCaptureCounts().unknownFrees[static_cast<size_t>(MemoryPool::TORCH)] != 1;
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(LiveBlocks::Total(MemoryPool::TORCH), 512);
    release(inherited);
    const std::vector<Seen> seen = SeenFor({inherited});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].kind, EventKind::FREE);
    EXPECT_EQ(seen[1].pid, getpid());
}

// fork() while another thread keeps loading and unloading libraries (each load scans and allocates
// through the redirected imports): fork never waits forever, and a child forked in the middle of it
// all records its own blocks. (The child loads nothing itself: a child of a process whose other
// threads use the loader must not.)
TEST_F(MemoryCapture, ForkWhileLibrariesLoadOnAnotherThread) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP()
        << "the sanitizer runtime's allocator may hang a child forked while another thread allocates";
#endif
    ASSERT_TRUE(StartCapture(Pools(true, true)));
    Library c10(TARVEX_PROBE_C10_PATH);
    auto take = c10.Get<Aligned>("probe_posix_memalign");
    std::atomic<bool> stop{false};
    std::thread loader([&stop] {
        while (!stop.load()) {
            Library lazy(TARVEX_PROBE_LAZY_PATH);
            Library now(TARVEX_PROBE_NOW_PATH);
        }
    });
    std::atomic<bool> finished{false};
    std::thread watchdog([&finished] {
        for (int i = 0; i < 600 && !finished.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!finished.load()) {
            std::fprintf(stderr, "fork did not complete within a minute\n");
            _exit(2);
        }
    });
    for (int round = 0; round < 20; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            take(64, 333);
            _exit(LiveBlocks::Total(MemoryPool::TORCH) == 333 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "round " << round << ", status " << status;
    }
    finished.store(true);
    stop.store(true);
    loader.join();
    watchdog.join();
}

// A library bound to an allocator of its own scope keeps it: its imports are left alone, never
// pointed at hooks that would hand its blocks to another allocator.
TEST_F(MemoryCapture, ImportsBoundToAnotherAllocatorAreLeftAlone) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime refuses RTLD_DEEPBIND";
#endif
    ASSERT_TRUE(StartCapture(Pools(false, true)));
    const uint32_t foreignBefore = ReadCaptureCounts().foreignSlots;
    Library probe(TARVEX_PROBE_DEEPBIND_PATH, RTLD_NOW | RTLD_DEEPBIND);
    EXPECT_GT(ReadCaptureCounts().foreignSlots, foreignBefore);
    void* block = probe.Get<Malloc>("probe_malloc")(100000);
    probe.Get<Free>("probe_free")(block);
    EXPECT_TRUE(SeenFor({block}).empty());
}

// The service's own work is never recorded, and the hooks are re-entrant: with native stacks asked
// for, the backtrace inside the hook may allocate on first use.
TEST_F(MemoryCapture, ServiceWorkIsNotRecordedAndHooksAreReentrant) {
    CaptureSettings settings = Pools(false, true);
    settings.cStackDepth = 8;
    ASSERT_TRUE(StartCapture(settings));
    Library probe(TARVEX_PROBE_LAZY_PATH);
    auto take = probe.Get<Malloc>("probe_malloc");
    void* recorded = take(100000);
    void* quiet = nullptr;
    {
        ServiceScope scope;
        quiet = take(100000);
    }
    probe.Get<Free>("probe_free")(recorded);
    probe.Get<Free>("probe_free")(quiet);
    const std::vector<Seen> seen = SeenFor({recorded, quiet});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].ptr, reinterpret_cast<uintptr_t>(recorded));
}

}  // namespace
}  // namespace Varnis
