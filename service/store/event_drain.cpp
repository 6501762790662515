#include "service/store/event_drain.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "host_interface/utility.h"
#include "service/text_util.h"
#include "service/store/event_buffer.h"
#include "service/store/event_format.h"
#include "service/store/run_store.h"
#include "service/thread_context.h"
#include "service/watch/tensor_watch.h"

namespace Varnis {
namespace {

// How long the draining thread sleeps when no buffer asks for it: the longest an event waits.
constexpr int64_t DRAIN_POLL_MS = 10;
// An unpinned draining thread that found nothing for this long ends (as the store's threads do), so
// an idle process keeps no thread of tarvex's.
constexpr auto DRAIN_IDLE_END = std::chrono::seconds(2);

struct Drain {
    std::mutex lock;     // one drain at a time (see the header)
    std::mutex control;  // starting and stopping the thread
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> attached{false};
    std::atomic<bool> running{false};  // the thread runs: what a reporting thread checks first
    bool pinned = false;               // under control: memory capture needs the thread throughout
    std::atomic<uint64_t> unrouted{0};
    uint64_t lostSaid = 0;  // under control
};

// Never destroyed: exit handlers drain late. A forked child makes a new one.
alignas(Drain) unsigned char g_storage[sizeof(Drain)];
Drain* g_drain = new (g_storage) Drain();

// Formats and queues one batch, run by run in drained order. Calls the writer's queues, which may
// wait for room.
void QueueBatch(const EventBatch& batch) {
    std::vector<DumpRow> rows;
    uint32_t route = 0;
    auto flush = [&rows, &route] {
        if (rows.empty()) {
            return;
        }
        Run* run = RunForRoute(route);
        if (run == nullptr) {
            g_drain->unrouted.fetch_add(rows.size(), std::memory_order_relaxed);
            rows.clear();
            return;
        }
        run->PushDumps(rows);  // a loss there is counted and said by the run itself
    };
    batch.ForEach([&](const EventView& event) {
        const uint32_t eventRoute = event.Record().route;
        if (eventRoute != route) {
            flush();
            route = eventRoute;
        }
        rows.emplace_back();
        FormatEventRow(event, rows.back());
        if (event.Record().kind == EventKind::DUMP && !event.Text(TEXT_CONTENT).empty()) {
            // The file before its row: once a flush sees the row committed, the file is there.
            WriteDeferredDump(RunForRoute(eventRoute), event, rows.back());
        }
    });
    flush();
}

size_t DrainLocked() {
    EventBatch batch;
    const size_t drained = DrainEvents(batch);
    if (drained != 0) {
        QueueBatch(batch);
    }
    return drained;
}

size_t DrainGuarded() {
    try {
        std::lock_guard<std::mutex> lock(g_drain->lock);
        return DrainLocked();
    } catch (...) {
        // Out of memory while formatting: what this batch held is gone; say it now.
        Utility::ReportCaughtException("draining service events", "a batch of events is lost");
        return 0;
    }
}

// Whether an idle thread may end now; it then no longer counts as running. Never waits for the
// control lock (StopEventDrain holds it while it joins this thread).
bool MayEndIdle() {
    std::unique_lock<std::mutex> control(g_drain->control, std::try_to_lock);
    if (!control.owns_lock() || g_drain->pinned) {
        return false;
    }
    g_drain->running.store(false, std::memory_order_release);
    return true;
}

void DrainLoop() {
    MarkServiceThread();
    AttachEventConsumer();
    g_drain->attached.store(true, std::memory_order_release);
    auto lastWork = std::chrono::steady_clock::now();
    while (!g_drain->stop.load(std::memory_order_acquire)) {
        WaitForEvents(DRAIN_POLL_MS);
        const auto now = std::chrono::steady_clock::now();
        if (DrainGuarded() != 0) {
            lastWork = now;
        } else if (now - lastWork >= DRAIN_IDLE_END && MayEndIdle()) {
            break;
        }
    }
    DetachEventConsumer();
    // A record written while this thread decided to end waits for the next start, flush or exit.
    DrainGuarded();
}

}  // namespace

bool StartEventDrain(bool pin) {
    if (!pin && g_drain->running.load(std::memory_order_acquire)) {
        return true;
    }
    std::lock_guard<std::mutex> control(g_drain->control);
    g_drain->pinned = g_drain->pinned || pin;
    if (g_drain->running.load(std::memory_order_acquire)) {
        return true;
    }
    if (g_drain->thread.joinable()) {
        g_drain->thread.join();  // ended idle, or about to
    }
    g_drain->stop.store(false);
    g_drain->attached.store(false);
    try {
        ServiceScope scope;  // the thread's own allocation is not the program's
        g_drain->thread = std::thread(DrainLoop);
        pthread_setname_np(g_drain->thread.native_handle(), "tarvex-events");
    } catch (const std::system_error&) {
        g_drain->pinned = false;
        return false;
    }
    // Capture starts only once the consumer is attached: no event may find the buffers without one.
    while (!g_drain->attached.load(std::memory_order_acquire)) {
        std::this_thread::yield();
    }
    g_drain->running.store(true, std::memory_order_release);
    return true;
}

void StopEventDrain() {
    {
        std::lock_guard<std::mutex> control(g_drain->control);
        g_drain->pinned = false;
        g_drain->running.store(false, std::memory_order_release);
        if (g_drain->thread.joinable()) {
            g_drain->stop.store(true, std::memory_order_release);
            g_drain->thread.join();
        }
    }
    DrainEventsNow();  // also what waited with no thread to drain it
}

void SayEventLosses() {
    const EventLosses losses = ReadEventLosses();
    const uint64_t lost = losses.Total() +
                          g_drain->unrouted.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> control(g_drain->control);
    if (lost == g_drain->lostSaid) {
        return;
    }
    // Each line counts what the lines before it did not.
    SayOnStderr("Error", std::to_string(lost - g_drain->lostSaid) + (g_drain->lostSaid != 0 ? " more" : "") +
                             " events could not be recorded: " + std::to_string(losses.noConsumer) +
                             " with nothing to store them, " + std::to_string(losses.mustNotWait) +
                             " inside the dynamic loader, " + std::to_string(losses.threadEnded) +
                             " on ending threads, " + std::to_string(losses.noMemory) + " for want of memory, " +
                             std::to_string(g_drain->unrouted.load()) + " before any run was known (totals)");
    g_drain->lostSaid = lost;
}

void DrainEventsNow() {
    ServiceScope scope;
    DrainGuarded();
}

uint64_t UnroutedEvents() {
    return g_drain->unrouted.load(std::memory_order_relaxed);
}

bool HoldDrainForFork() {
    // A drain under way may wait for a lock another fork handler already holds: after this long the
    // fork goes on without holding it, as it would with an allocator that guards fork() itself.
    constexpr auto WAIT = std::chrono::milliseconds(100);
    const auto until = std::chrono::steady_clock::now() + WAIT;
    while (!g_drain->lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void ReleaseDrainAfterFork() {
    g_drain->lock.unlock();
}

void EventDrainInChild(bool restart) {
    // The parent's thread does not exist here, and its locks stay as fork() found them. The consumer
    // count the parent attached is the buffers' own, reset with them.
    g_drain = new (g_storage) Drain();
    if (restart) {
        StartEventDrain(true);
    }
}

}  // namespace Varnis
