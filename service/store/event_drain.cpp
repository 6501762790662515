#include "service/store/event_drain.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "host_interface/utility.h"
#include "service/store/event_buffer.h"
#include "service/store/event_format.h"
#include "service/store/run_store.h"
#include "service/thread_context.h"

namespace Varnis {
namespace {

// How long the draining thread sleeps when no buffer asks for it: the longest an event waits.
constexpr int64_t DRAIN_POLL_MS = 10;

struct Drain {
    std::mutex lock;     // one drain at a time (see the header)
    std::mutex control;  // starting and stopping the thread
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> attached{false};
    std::atomic<uint64_t> unrouted{0};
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
    });
    flush();
}

void DrainLocked() {
    EventBatch batch;
    if (DrainEvents(batch) != 0) {
        QueueBatch(batch);
    }
}

void DrainLoop() {
    MarkServiceThread();
    AttachEventConsumer();
    g_drain->attached.store(true, std::memory_order_release);
    while (!g_drain->stop.load(std::memory_order_acquire)) {
        WaitForEvents(DRAIN_POLL_MS);
        try {
            std::lock_guard<std::mutex> lock(g_drain->lock);
            DrainLocked();
        } catch (...) {
            // Out of memory while formatting: what this batch held is gone, which the log line at the
            // end of capture cannot count; say it now.
            Utility::ReportCaughtException("draining service events", "a batch of memory events is lost");
        }
    }
    DetachEventConsumer();
}

}  // namespace

bool StartEventDrain() {
    std::lock_guard<std::mutex> control(g_drain->control);
    if (g_drain->thread.joinable()) {
        return true;
    }
    g_drain->stop.store(false);
    g_drain->attached.store(false);
    try {
        ServiceScope scope;  // the thread's own allocation is not the program's
        g_drain->thread = std::thread(DrainLoop);
        pthread_setname_np(g_drain->thread.native_handle(), "tarvex-events");
    } catch (const std::system_error&) {
        return false;
    }
    // Capture starts only once the consumer is attached: no event may find the buffers without one.
    while (!g_drain->attached.load(std::memory_order_acquire)) {
        std::this_thread::yield();
    }
    return true;
}

void StopEventDrain() {
    std::lock_guard<std::mutex> control(g_drain->control);
    if (!g_drain->thread.joinable()) {
        return;
    }
    g_drain->stop.store(true, std::memory_order_release);
    g_drain->thread.join();
    DrainEventsNow();
}

void DrainEventsNow() {
    ServiceScope scope;
    try {
        std::lock_guard<std::mutex> lock(g_drain->lock);
        DrainLocked();
    } catch (...) {
        Utility::ReportCaughtException("draining service events", "a batch of memory events is lost");
    }
}

uint64_t UnroutedEvents() {
    return g_drain->unrouted.load(std::memory_order_relaxed);
}

void EventDrainInChild(bool restart) {
    // The parent's thread does not exist here, and its locks stay as fork() found them. The consumer
    // count the parent attached is the buffers' own, reset with them.
    g_drain = new (g_storage) Drain();
    if (restart) {
        StartEventDrain();
    }
}

}  // namespace Varnis
