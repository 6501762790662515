// Rate of the service's event fast path: producing threads write MALLOC records as the allocation
// hook does (clock, thread ids, owner, caller), one consumer drains and only counts. Side by side in
// the same run: the same records through one bounded queue under a mutex, where a full queue makes
// producers wait on a condition variable (the shape of the store's row queue).
//
//     build/dev/benchmarks/tarvex_bench_event_buffer [events per producer] [rounds] [producer counts]
//
// Reports, per producer count, the best of the rounds: events per second from the first write to the
// consumer's last count, the producers' own time per event, what was lost (must be 0) and the most
// buffer memory held at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "host_interface/utility.h"
#include "service/store/event_buffer.h"
#include "service/text_util.h"
#include "service/thread_context.h"

namespace {

using Clock = std::chrono::steady_clock;
using Varnis::EventRecord;

EventRecord MakeRecord(uint64_t n) {
    EventRecord record{};
    record.time = Varnis::NowNs();
    record.tid = Utility::GetTid();
    record.pid = static_cast<int32_t>(Utility::GetPid());
    record.ptr = 0x7f0000000000 + n * 64;
    record.size = 4096;
    record.number = static_cast<int64_t>(n);
    record.caller = Varnis::InnermostPythonCall();
    record.owner = Varnis::CurrentThreadContext().ownerId;
    record.kind = Varnis::EventKind::MALLOC;
    return record;
}

struct Result {
    double seconds = 0;             // first write to last count
    double producerNsPerEvent = 0;  // mean over producers of their own time per event
    uint64_t counted = 0;
    uint64_t lost = 0;
    size_t peakBytes = 0;
};

uint64_t Lost() {
    const Varnis::EventLosses l = Varnis::ReadEventLosses();
    return l.noConsumer + l.mustNotWait + l.threadEnded + l.noMemory;
}

// The fast path: per-thread rings, one consumer that drains and counts.
Result RunBuffers(int producers, uint64_t perProducer) {
    Result result;
    const uint64_t lostBefore = Lost();
    const uint64_t expected = static_cast<uint64_t>(producers) * perProducer;
    std::atomic<bool> attached{false};
    std::atomic<uint64_t> counted{0};
    std::atomic<size_t> peak{0};
    std::thread consumer([&] {
        Varnis::MarkServiceThread();
        Varnis::AttachEventConsumer();
        attached.store(true);
        Varnis::EventBatch batch;
        size_t batchPeak = 0;
        while (counted.load(std::memory_order_relaxed) < expected) {
            if (batch.Records() == 0) {
                Varnis::WaitForEvents(1);  // idle: sleep until a buffer is half full
            }
            batch.Clear();
            Varnis::DrainEvents(batch);
            batchPeak = std::max(batchPeak, batch.Records() * Varnis::EVENT_SLOT_BYTES);
            counted.fetch_add(batch.Records(), std::memory_order_relaxed);
            peak.store(std::max(peak.load(), Varnis::EventBufferBytes() + batchPeak));
        }
        Varnis::DetachEventConsumer();
    });
    while (!attached.load()) {
        std::this_thread::yield();
    }
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<double> producerNs(static_cast<size_t>(producers));
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            Varnis::PushEvent(MakeRecord(0));  // the thread's buffer is made outside the timing
            ready.fetch_add(1);
            while (!go.load()) {
            }
            const auto begin = Clock::now();
            for (uint64_t n = 1; n < perProducer; ++n) {
                Varnis::PushEvent(MakeRecord(n));
            }
            producerNs[static_cast<size_t>(p)] =
                std::chrono::duration<double, std::nano>(Clock::now() - begin).count() /
                double(perProducer - 1);
        });
    }
    while (ready.load() != producers) {
        std::this_thread::yield();
    }
    const auto begin = Clock::now();
    go.store(true);
    for (std::thread& t : threads) {
        t.join();
    }
    consumer.join();
    result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    for (double ns : producerNs) {
        result.producerNsPerEvent += ns / producers;
    }
    result.counted = counted.load();
    result.lost = Lost() - lostBefore;
    result.peakBytes = peak.load();
    return result;
}

// The peer: one queue of the same records under a mutex, bounded as the rings together are.
Result RunMutexQueue(int producers, uint64_t perProducer) {
    Result result;
    const size_t capacity = static_cast<size_t>(producers) * Varnis::RING_SLOTS;
    const uint64_t expected = static_cast<uint64_t>(producers) * perProducer;
    std::mutex mutex;
    std::condition_variable notFull;
    std::condition_variable notEmpty;
    std::vector<EventRecord> queue;
    queue.reserve(capacity);
    uint64_t counted = 0;
    uint64_t checksum = 0;
    std::thread consumer([&] {
        std::vector<EventRecord> batch;
        batch.reserve(capacity);
        std::unique_lock<std::mutex> lock(mutex);
        while (counted < expected) {
            notEmpty.wait_for(lock, std::chrono::milliseconds(1), [&] { return !queue.empty(); });
            batch.swap(queue);
            lock.unlock();
            notFull.notify_all();
            // A writer reads every record it is handed, as the drain above copies them.
            for (const EventRecord& record : batch) {
                checksum += record.size;
            }
            counted += batch.size();
            batch.clear();
            lock.lock();
        }
    });
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<double> producerNs(static_cast<size_t>(producers));
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            ready.fetch_add(1);
            while (!go.load()) {
            }
            const auto begin = Clock::now();
            for (uint64_t n = 0; n < perProducer; ++n) {
                const EventRecord record = MakeRecord(n);
                std::unique_lock<std::mutex> lock(mutex);
                notFull.wait(lock, [&] { return queue.size() < capacity; });
                queue.push_back(record);
                if (queue.size() == capacity / 2) {
                    notEmpty.notify_one();
                }
            }
            producerNs[static_cast<size_t>(p)] =
                std::chrono::duration<double, std::nano>(Clock::now() - begin).count() / double(perProducer);
        });
    }
    while (ready.load() != producers) {
        std::this_thread::yield();
    }
    const auto begin = Clock::now();
    go.store(true);
    for (std::thread& t : threads) {
        t.join();
    }
    consumer.join();
    result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    for (double ns : producerNs) {
        result.producerNsPerEvent += ns / producers;
    }
    result.counted = checksum != 0 ? counted : 0;
    result.peakBytes = 2 * capacity * sizeof(EventRecord);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t perProducer = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    std::vector<int> producerCounts;
    for (const char* p = argc > 3 ? argv[3] : "1,8"; *p != '\0';) {
        char* end = nullptr;
        producerCounts.push_back(static_cast<int>(std::strtol(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
    }
    std::printf(
        "| producers | path | events | best M events/s | x mutex queue | producer ns/event | lost | "
        "peak buffer MiB |\n|---|---|---|---|---|---|---|---|\n");
    for (int producers : producerCounts) {
        Result best[2];
        for (int round = 0; round < rounds; ++round) {
            // Alternate which path goes first, so neither always meets a cold machine.
            for (int i = 0; i < 2; ++i) {
                const int path = (round + i) % 2;
                const Result r =
                    path == 0 ? RunBuffers(producers, perProducer) : RunMutexQueue(producers, perProducer);
                if (best[path].seconds == 0 || r.seconds < best[path].seconds) {
                    best[path] = r;
                }
            }
        }
        const char* names[2] = {"per-thread buffers", "mutex queue"};
        for (int path = 0; path < 2; ++path) {
            const Result& r = best[path];
            std::printf("| %d | %s | %llu | %.2f | %.2f | %.1f | %llu | %.2f |\n", producers, names[path],
                        static_cast<unsigned long long>(r.counted), r.counted / r.seconds / 1e6,
                        best[1].seconds / r.seconds, r.producerNsPerEvent,
                        static_cast<unsigned long long>(r.lost), r.peakBytes / 1048576.0);
        }
    }
    return 0;
}
