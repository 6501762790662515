// The event buffers with real threads: what producers write is drained whole and in order, with
// payloads of every size across the ring's wrap; full buffers wait or count what they lose; buffers
// of ended threads and of a forked parent are handled.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "service/store/event_buffer.h"
#include "service/store/event_drain.h"
#include "service/trace/trace_text.h"

namespace Varnis {
namespace {

EventRecord Numbered(uint64_t tid, uint64_t n) {
    EventRecord record{};
    record.kind = EventKind::MALLOC;
    record.tid = tid;
    record.ptr = n;
    record.size = n * 3;
    return record;
}

size_t Drain(std::vector<EventRecord>& into) {
    EventBatch batch;
    const size_t n = DrainEvents(batch);
    batch.ForEach([&into](const EventView& event) { into.push_back(event.Record()); });
    return n;
}

uint64_t Lost() {
    const EventLosses l = ReadEventLosses();
    return l.noConsumer + l.mustNotWait + l.threadEnded + l.noMemory;
}

// Drains everything into `seen` on its own thread until stopped; attached once constructed.
class Consumer {
public:
    explicit Consumer(std::vector<EventRecord>& seen)
        : thread_([this, &seen] {
              AttachEventConsumer();
              attached_.store(true);
              while (!stop_.load()) {
                  WaitForEvents(1);
                  Drain(seen);
              }
              Drain(seen);
              DetachEventConsumer();
          }) {
        while (!attached_.load()) {
            std::this_thread::yield();
        }
    }
    ~Consumer() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> attached_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class EventBufferTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Earlier tests of this binary may have left the service's own draining thread running: it
        // would take the events these tests count.
        StopEventDrain();
        std::vector<EventRecord> old;
        Drain(old);
    }
};

// Payloads of every length (inline texts, texts copied to the heap, frames) survive the trip,
// also where the ring wraps and the producer pads its end.
TEST_F(EventBufferTest, PayloadsOfEverySizeAcrossTheWrap) {
    TraceText functions[3] = {
        {"0:f", "", "f (a.py:1)"}, {"1:g", "", "g (a.py:5)"}, {"2:h", "", "h (b.py:9)"}};
    const TraceText* python[3] = {&functions[0], &functions[1], &functions[2]};
    void* native[4] = {reinterpret_cast<void*>(0x10), reinterpret_cast<void*>(0x20),
                       reinterpret_cast<void*>(0x30), reinterpret_cast<void*>(0x40)};
    std::vector<std::string> names;
    for (size_t length : {0, 1, 63, 64, 65, 1000, 4096, 4097, 20000}) {
        names.push_back(std::string(length, static_cast<char>('a' + names.size())));
    }
    std::vector<EventRecord> records;
    size_t checked = 0;
    // Enough rounds to go around the ring several times with records of varied slot counts.
    for (int round = 0; round < 600; ++round) {
        for (size_t i = 0; i < names.size(); ++i) {
            EventPayload payload;
            payload.texts[TEXT_NAME] = names[i];
            payload.texts[TEXT_ERROR] = i % 2 == 0 ? "failed" : "";
            payload.pyFrames = python;
            payload.pyCount = static_cast<uint32_t>(i % 4);
            payload.cFrames = native;
            payload.cCount = static_cast<uint32_t>(i % 5);
            payload.cKeep = 2;
            ASSERT_TRUE(PushEvent(Numbered(1, round * names.size() + i), &payload));
        }
        EventBatch batch;
        DrainEvents(batch);
        batch.ForEach([&](const EventView& event) {
            const size_t i = event.Record().ptr % names.size();
            EXPECT_EQ(event.Record().ptr, checked);
            EXPECT_EQ(event.Text(TEXT_NAME), names[i]);
            EXPECT_EQ(event.Text(TEXT_ERROR), i % 2 == 0 ? "failed" : "");
            EXPECT_EQ(event.Text(TEXT_CALLER), "");
            ASSERT_EQ(event.PythonFrameCount(), i % 4);
            for (uint32_t f = 0; f < event.PythonFrameCount(); ++f) {
                EXPECT_EQ(event.PythonFrame(f), python[f]);
            }
            ASSERT_EQ(event.NativeFrameCount(), i % 5);
            for (uint32_t f = 0; f < event.NativeFrameCount(); ++f) {
                EXPECT_EQ(event.NativeFrame(f), native[f]);
            }
            ++checked;
        });
    }
    EXPECT_EQ(checked, 600 * names.size());
}

// Eight producers, one consumer: every record arrives once, each thread's in its own order, with
// buffers far smaller than what goes through them, and nothing is lost.
TEST_F(EventBufferTest, EightProducersLoseNothing) {
    const uint64_t lostBefore = Lost();
    std::vector<EventRecord> seen;
    constexpr uint64_t PER_THREAD = 50 * RING_SLOTS;
    {
        Consumer consumer(seen);
        std::vector<std::thread> producers;
        for (uint64_t t = 1; t <= 8; ++t) {
            producers.emplace_back([t] {
                for (uint64_t n = 0; n < PER_THREAD; ++n) {
                    PushEvent(Numbered(t, n));
                }
            });
        }
        for (std::thread& producer : producers) {
            producer.join();
        }
    }
    EXPECT_EQ(Lost(), lostBefore);
    ASSERT_EQ(seen.size(), 8 * PER_THREAD);
    std::vector<uint64_t> next(9, 0);
    for (const EventRecord& r : seen) {
        ASSERT_EQ(r.ptr, next[r.tid]) << "thread " << r.tid;
        ++next[r.tid];
    }
}

// With nobody to drain, a full buffer cannot wait: what does not fit is counted as lost, and what
// fit is still there for a consumer that comes later. The same for a thread that must not wait.
TEST_F(EventBufferTest, FullBufferWithoutAWaitingConsumerCountsWhatItLoses) {
    struct Case {
        const char* who;
        bool consumerAttached;
    };
    for (const Case& c : {Case{"no consumer", false}, Case{"thread that must not wait", true}}) {
        std::atomic<bool> attached{false};
        std::atomic<bool> release{false};
        std::thread consumer;
        if (c.consumerAttached) {
            consumer = std::thread([&] {
                AttachEventConsumer();
                attached.store(true);
                while (!release.load()) {
                    std::this_thread::yield();
                }
                DetachEventConsumer();
            });
            while (!attached.load()) {
                std::this_thread::yield();
            }
        }
        const EventLosses before = ReadEventLosses();
        std::thread producer([&c] {
            if (c.consumerAttached) {
                ++CurrentThreadContext().noWait;
            }
            for (uint64_t n = 0; n < RING_SLOTS + 100; ++n) {
                PushEvent(Numbered(9, n));
            }
        });
        producer.join();
        release.store(true);
        if (consumer.joinable()) {
            consumer.join();
        }
        const EventLosses after = ReadEventLosses();
        const uint64_t lost = c.consumerAttached ? after.mustNotWait - before.mustNotWait
                                                 : after.noConsumer - before.noConsumer;
        std::vector<EventRecord> kept;
        Drain(kept);
        // The ended producer's ring went at once when nobody was attached; otherwise it was kept.
        EXPECT_EQ(lost + kept.size(), RING_SLOTS + 100u) << c.who;
        EXPECT_GE(lost, 100u) << c.who;
    }
}

// Ended threads hand their buffers back: drained first, then unmapped, so memory follows the
// threads that live.
TEST_F(EventBufferTest, BuffersOfEndedThreadsAreDrainedAndUnmapped) {
    std::vector<EventRecord> seen;
    const size_t bytesBefore = EventBufferBytes();
    {
        Consumer consumer(seen);
        for (int round = 0; round < 20; ++round) {
            std::thread([round] { PushEvent(Numbered(100 + round, 1)); }).join();
        }
    }
    EXPECT_EQ(seen.size(), 20u);
    EXPECT_EQ(EventBufferBytes(), bytesBefore);
}

// A forked child never drains the parent's records (the parent writes them) and starts its own
// buffers; the parent's stay as they were.
TEST_F(EventBufferTest, ForkedChildStartsWithFreshBuffers) {
    PushEvent(Numbered(1, 11));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<EventRecord> inherited;
        Drain(inherited);
        PushEvent(Numbered(2, 22));
        std::vector<EventRecord> own;
        Drain(own);
        _exit(inherited.empty() && own.size() == 1 && own[0].ptr == 22 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<EventRecord> parent;
    Drain(parent);
    ASSERT_EQ(parent.size(), 1u);
    EXPECT_EQ(parent[0].ptr, 11u);
}

// The run is found through the fork generation: a child sees no run until it publishes its own.
TEST_F(EventBufferTest, RouteBelongsToTheProcessThatPublishedIt) {
    PublishEventRoute(5);
    PushEvent(Numbered(1, 1));
    std::vector<EventRecord> seen;
    Drain(seen);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].route, 5u);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool none = CurrentEventRoute() == 0;
        PublishEventRoute(6);
        _exit(none && CurrentEventRoute() == 6 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(CurrentEventRoute(), 5u);
}

}  // namespace
}  // namespace Varnis
