#include "service/store/event_buffer.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "service/spin_lock.h"
#include "service/store/run_store.h"

namespace Varnis {

// One thread's buffer: a single-producer, single-consumer ring of slots. A record and its payload
// always lie in consecutive slots: where they would wrap, the producer fills the end with a PAD
// record first.
struct EventRing {
    alignas(64) std::atomic<uint64_t> head{0};  // slots published; written by the producer
    uint64_t cachedTail = 0;                    // the producer's last look at `tail`
    alignas(64) std::atomic<uint64_t> tail{0};  // slots released; written by the consumer
    std::atomic<uint32_t> drains{0};            // bumped after each drain; a full producer sleeps on it
    std::atomic<bool> producerAsleep{false};
    std::atomic<bool> wakeSent{false};  // the consumer was woken since it last drained this ring
    std::atomic<bool> ended{false};     // the thread handed the ring back
    EventRing* next = nullptr;          // registry list; changed under the consumer mutex only
    EventSlot slots[RING_SLOTS];
};

namespace {

// The consumer is woken when a ring is this full: early enough that it drains before the ring fills.
constexpr uint32_t WAKE_AT = RING_SLOTS / 4;
// How long a busy consumer pauses between drains: well under the time a ring takes to fill.
constexpr long BUSY_PAUSE_NS = 200 * 1000;
constexpr uint32_t SPILLED = 1u << 31;  // in a text length: the text is on the heap, its pointer inline
constexpr size_t HEADER_BYTES = 32;

struct PayloadHeader {
    uint32_t textLength[EVENT_TEXTS];
    uint16_t pyFrames;
    uint16_t cFrames;
    uint16_t cKeep;
};
static_assert(sizeof(PayloadHeader) <= HEADER_BYTES, "header room");

struct Registry {
    std::atomic<EventRing*> rings{nullptr};  // pushed by producers, unlinked under consumerMutex
    std::mutex consumerMutex;
    std::atomic<int> consumers{0};
    std::atomic<uint32_t> wakeWord{0};
    std::atomic<uint32_t> sleeping{0};
    std::atomic<uint64_t> route{0};  // fork generation (high half) and run number (low half)
    std::atomic<size_t> heldBytes{0};
    std::atomic<size_t> lastDrained{0};  // records the last drain found: is the consumer busy
    std::atomic<uint64_t> lostNoConsumer{0};
    std::atomic<uint64_t> lostMustNotWait{0};
    std::atomic<uint64_t> lostThreadEnded{0};
    std::atomic<uint64_t> lostNoMemory{0};
};

// Never destroyed: threads end, and hooks run, after static destructors.
alignas(Registry) unsigned char g_registryStorage[sizeof(Registry)];
Registry* const g_registry = new (g_registryStorage) Registry();

void Futex(std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* timeout) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op | FUTEX_PRIVATE_FLAG, value, timeout, nullptr,
              0);
}

void WakeConsumer() {
    g_registry->wakeWord.fetch_add(1, std::memory_order_seq_cst);
    if (g_registry->sleeping.load(std::memory_order_seq_cst) != 0) {
        Futex(g_registry->wakeWord, FUTEX_WAKE, 1, nullptr);
    }
}

const EventRecord& RecordIn(const EventRing& ring, uint64_t position) {
    return *reinterpret_cast<const EventRecord*>(&ring.slots[position % RING_SLOTS]);
}

size_t PayloadBytes(const EventPayload& payload) {
    size_t bytes = HEADER_BYTES + (payload.pyCount + payload.cCount) * sizeof(void*);
    for (const std::string_view& text : payload.texts) {
        bytes += text.size() > MAX_INLINE_TEXT ? sizeof(char*) : text.size();
    }
    return bytes;
}

void FreeSpilledTexts(const EventSlot* slot) {
    const EventRecord& record = *reinterpret_cast<const EventRecord*>(slot);
    if (record.payloadSlots == 0) {
        return;
    }
    PayloadHeader header;
    std::memcpy(&header, slot[1].bytes, sizeof(header));
    const unsigned char* at =
        slot[1].bytes + HEADER_BYTES + (header.pyFrames + header.cFrames) * sizeof(void*);
    for (uint32_t length : header.textLength) {
        if ((length & SPILLED) != 0) {
            char* text = nullptr;
            std::memcpy(&text, at, sizeof(text));
            std::free(text);
            at += sizeof(text);
        } else {
            at += length;
        }
    }
}

// Writes the payload into the slots after `slot`. False when a long text could not be copied.
bool WritePayload(EventSlot* slot, const EventPayload& payload) {
    PayloadHeader header{};
    header.pyFrames = static_cast<uint16_t>(payload.pyCount);
    header.cFrames = static_cast<uint16_t>(payload.cCount);
    header.cKeep = static_cast<uint16_t>(payload.cKeep);
    unsigned char* base = slot[1].bytes;
    unsigned char* at = base + HEADER_BYTES;
    if (payload.pyCount != 0) {
        std::memcpy(at, payload.pyFrames, payload.pyCount * sizeof(void*));
        at += payload.pyCount * sizeof(void*);
    }
    if (payload.cCount != 0) {
        std::memcpy(at, payload.cFrames, payload.cCount * sizeof(void*));
        at += payload.cCount * sizeof(void*);
    }
    bool ok = true;
    for (uint32_t i = 0; i < EVENT_TEXTS; ++i) {
        const std::string_view text = payload.texts[i];
        if (text.size() <= MAX_INLINE_TEXT) {
            header.textLength[i] = static_cast<uint32_t>(text.size());
            if (!text.empty()) {
                std::memcpy(at, text.data(), text.size());
                at += text.size();
            }
            continue;
        }
        char* copy = nullptr;
        if (text.size() < SPILLED) {
            ServiceScope scope;
            copy = static_cast<char*>(std::malloc(text.size()));
        }
        if (copy != nullptr) {
            std::memcpy(copy, text.data(), text.size());
            header.textLength[i] = static_cast<uint32_t>(text.size()) | SPILLED;
        } else {
            ok = false;
        }
        std::memcpy(at, &copy, sizeof(copy));
        at += sizeof(copy);
    }
    std::memcpy(base, &header, sizeof(header));
    return ok;
}

// Ends a ring: frees the texts its unread records copied to the heap, and the ring. Consumer mutex
// held (or the process has one thread: a forked child).
size_t FreeRing(EventRing* ring, bool freeTexts) {
    size_t records = 0;
    const uint64_t head = ring->head.load(std::memory_order_acquire);
    for (uint64_t at = ring->tail.load(std::memory_order_relaxed); at < head;
         at += 1 + RecordIn(*ring, at).payloadSlots) {
        if (RecordIn(*ring, at).kind != EventKind::PAD) {
            ++records;
            if (freeTexts) {
                FreeSpilledTexts(&ring->slots[at % RING_SLOTS]);
            }
        }
    }
    ring->~EventRing();
    std::free(ring);
    g_registry->heldBytes.fetch_sub(sizeof(EventRing), std::memory_order_relaxed);
    return records;
}

// Takes `ring` out of the list. Consumer mutex held.
void Unlink(EventRing* ring) {
    EventRing* expected = ring;
    if (g_registry->rings.compare_exchange_strong(expected, ring->next, std::memory_order_acq_rel)) {
        return;
    }
    // Producers only ever change the list's head, so the rest of it is the consumer's to change.
    for (EventRing* prev = g_registry->rings.load(std::memory_order_acquire); prev != nullptr;
         prev = prev->next) {
        if (prev->next == ring) {
            prev->next = ring->next;
            return;
        }
    }
}

// Handed back when the thread ends. Without a consumer nothing would drain the ring: what it holds
// is counted as lost and it goes at once.
void EndThreadRing(void* value) {
    EventRing* ring = static_cast<EventRing*>(value);
    CurrentThreadContext().ring = ExitedRing();
    ring->ended.store(true, std::memory_order_release);
    std::unique_lock<std::mutex> lock(g_registry->consumerMutex, std::try_to_lock);
    if (lock.owns_lock() && g_registry->consumers.load(std::memory_order_acquire) == 0) {
        Unlink(ring);
        g_registry->lostNoConsumer.fetch_add(FreeRing(ring, true), std::memory_order_relaxed);
    }
}

pthread_key_t MakeRingKey() {
    pthread_key_t key;
    pthread_key_create(&key, EndThreadRing);
    return key;
}
const pthread_key_t g_ringKey = MakeRingKey();

EventRing* AdoptRing(ThreadContext& ctx) {
    // From the C library (this library's own imports are never redirected), so the sanitizer build
    // checks every access against the ring's bounds.
    void* memory = std::aligned_alloc(alignof(EventRing), sizeof(EventRing));
    if (memory == nullptr) {
        return nullptr;
    }
    g_registry->heldBytes.fetch_add(sizeof(EventRing), std::memory_order_relaxed);
    EventRing* ring = new (memory) EventRing;  // the slots are written before they are read
    EventRing* first = g_registry->rings.load(std::memory_order_relaxed);
    do {
        ring->next = first;
    } while (!g_registry->rings.compare_exchange_weak(first, ring, std::memory_order_release,
                                                      std::memory_order_relaxed));
    pthread_setspecific(g_ringKey, ring);
    ctx.ring = ring;
    return ring;
}

// Waits until the ring has room up to `end`; false (counted) where waiting is not allowed.
bool WaitForRoom(const ThreadContext& ctx, EventRing& ring, uint64_t end) {
    if (end - ring.cachedTail <= RING_SLOTS) {
        return true;
    }
    ring.cachedTail = ring.tail.load(std::memory_order_acquire);
    for (unsigned round = 0; end - ring.cachedTail > RING_SLOTS; ++round) {
        if (ctx.noWait != 0) {
            g_registry->lostMustNotWait.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        if (g_registry->consumers.load(std::memory_order_acquire) == 0) {
            g_registry->lostNoConsumer.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        if (round == 0) {
            ring.wakeSent.store(true, std::memory_order_relaxed);
            WakeConsumer();
        }
        if (round < 64) {
            CpuRelax();
        } else {
            // Asleep until the consumer drains this ring; the timeout notices a consumer that left.
            ring.producerAsleep.store(true, std::memory_order_seq_cst);
            const uint32_t drains = ring.drains.load(std::memory_order_seq_cst);
            if (end - ring.tail.load(std::memory_order_seq_cst) > RING_SLOTS) {
                const timespec timeout{0, 10 * 1000 * 1000};
                Futex(ring.drains, FUTEX_WAIT, drains, &timeout);
            }
        }
        ring.cachedTail = ring.tail.load(std::memory_order_acquire);
    }
    return true;
}

// The pid whose buffers these are, once a forked child made them its own.
pid_t g_resetFor = 0;

void ResetInChild() {
    ResetEventBuffersInChild();
}
const int g_atFork = pthread_atfork(nullptr, nullptr, ResetInChild);

}  // namespace

void ResetEventBuffersInChild() {
    // Called by more than one fork handler, in an order nobody fixes: the first one resets.
    const pid_t self = static_cast<pid_t>(::syscall(SYS_getpid));
    if (g_resetFor == self) {
        return;
    }
    g_resetFor = self;
    // The parent's rings hold the parent's events: never drained here. This is the only thread.
    EventRing* ring = g_registry->rings.load(std::memory_order_relaxed);
    while (ring != nullptr) {
        EventRing* next = ring->next;
        ring->~EventRing();
        std::free(ring);
        ring = next;
    }
    const uint64_t route = g_registry->route.load(std::memory_order_relaxed);
    g_registry->~Registry();
    new (g_registryStorage) Registry();
    g_registry->route.store(route, std::memory_order_relaxed);
    ThreadContext& ctx = CurrentThreadContext();
    if (ctx.ring != ExitedRing()) {
        ctx.ring = nullptr;
    }
    pthread_setspecific(g_ringKey, nullptr);
}

bool PushEvent(EventRecord record, const EventPayload* payload) {
    ThreadContext& ctx = CurrentThreadContext();
    EventRing* ring = ctx.ring;
    if (ring == ExitedRing()) {
        g_registry->lostThreadEnded.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (ring == nullptr && (ring = AdoptRing(ctx)) == nullptr) {
        g_registry->lostNoMemory.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    EventPayload bounded;
    if (payload != nullptr) {
        bounded = *payload;
        bounded.pyCount = bounded.pyCount < MAX_PAYLOAD_FRAMES ? bounded.pyCount : MAX_PAYLOAD_FRAMES;
        bounded.cCount = bounded.cCount < MAX_PAYLOAD_FRAMES ? bounded.cCount : MAX_PAYLOAD_FRAMES;
    }
    const size_t payloadBytes = payload != nullptr ? PayloadBytes(bounded) : 0;
    const uint32_t slots =
        1 + static_cast<uint32_t>((payloadBytes + EVENT_SLOT_BYTES - 1) / EVENT_SLOT_BYTES);
    if (record.route == 0) {
        record.route = CurrentEventRoute();
    }
    record.payloadSlots = static_cast<uint16_t>(slots - 1);

    uint64_t head = ring->head.load(std::memory_order_relaxed);
    const uint32_t index = static_cast<uint32_t>(head % RING_SLOTS);
    const uint32_t pad = index + slots > RING_SLOTS ? RING_SLOTS - index : 0;
    if (!WaitForRoom(ctx, *ring, head + pad + slots)) {
        return false;
    }
    if (pad != 0) {
        EventRecord filler{};
        filler.kind = EventKind::PAD;
        filler.payloadSlots = static_cast<uint16_t>(pad - 1);
        std::memcpy(&ring->slots[index], &filler, sizeof(filler));
        head += pad;
    }
    EventSlot* slot = &ring->slots[head % RING_SLOTS];
    if (payload != nullptr && !WritePayload(slot, bounded)) {
        FreeSpilledTexts(slot);
        g_registry->lostNoMemory.fetch_add(1, std::memory_order_relaxed);
        if (pad != 0) {
            ring->head.store(head, std::memory_order_release);
        }
        return false;
    }
    std::memcpy(slot, &record, sizeof(record));
    head += slots;
    ring->head.store(head, std::memory_order_release);
    // Wakes the consumer once per drain when the ring passes WAKE_AT; the tail is read again
    // first, so a ring the consumer keeps up with never wakes it.
    if (head - ring->cachedTail >= WAKE_AT && !ring->wakeSent.load(std::memory_order_relaxed)) {
        ring->cachedTail = ring->tail.load(std::memory_order_acquire);
        if (head - ring->cachedTail >= WAKE_AT) {
            ring->wakeSent.store(true, std::memory_order_relaxed);
            WakeConsumer();
        }
    }
    return true;
}

void PublishEventRoute(uint32_t route) {
    g_registry->route.store((ForkGeneration() << 32) | route, std::memory_order_release);
}

uint32_t CurrentEventRoute() {
    const uint64_t published = g_registry->route.load(std::memory_order_acquire);
    return (published >> 32) == (ForkGeneration() & 0xFFFFFFFFu) ? static_cast<uint32_t>(published) : 0;
}

std::string_view EventView::Text(EventText which) const {
    if (Record().payloadSlots == 0) {
        return {};
    }
    PayloadHeader header;
    std::memcpy(&header, Payload(), sizeof(header));
    const unsigned char* at = Payload() + HEADER_BYTES + (header.pyFrames + header.cFrames) * sizeof(void*);
    for (uint32_t i = 0; i < which; ++i) {
        at += (header.textLength[i] & SPILLED) != 0 ? sizeof(char*) : header.textLength[i];
    }
    const uint32_t length = header.textLength[which];
    if ((length & SPILLED) == 0) {
        return {reinterpret_cast<const char*>(at), length};
    }
    const char* text = nullptr;
    std::memcpy(&text, at, sizeof(text));
    return text != nullptr ? std::string_view(text, length & ~SPILLED) : std::string_view();
}

uint32_t EventView::PythonFrameCount() const {
    if (Record().payloadSlots == 0) {
        return 0;
    }
    PayloadHeader header;
    std::memcpy(&header, Payload(), sizeof(header));
    return header.pyFrames;
}

const TraceText* EventView::PythonFrame(uint32_t i) const {
    const TraceText* frame = nullptr;
    std::memcpy(&frame, Payload() + HEADER_BYTES + i * sizeof(void*), sizeof(frame));
    return frame;
}

uint32_t EventView::NativeFrameCount() const {
    if (Record().payloadSlots == 0) {
        return 0;
    }
    PayloadHeader header;
    std::memcpy(&header, Payload(), sizeof(header));
    return header.cFrames;
}

void* EventView::NativeFrame(uint32_t i) const {
    void* frame = nullptr;
    std::memcpy(&frame, Payload() + HEADER_BYTES + (PythonFrameCount() + i) * sizeof(void*), sizeof(frame));
    return frame;
}

uint32_t EventView::NativeFramesShown() const {
    if (Record().payloadSlots == 0) {
        return 0;
    }
    PayloadHeader header;
    std::memcpy(&header, Payload(), sizeof(header));
    return header.cKeep;
}

void EventBatch::Clear() {
    for (size_t i = 0; i < slots_.size(); i += 1 + RecordAt(i).payloadSlots) {
        FreeSpilledTexts(&slots_[i]);
    }
    slots_.clear();
    records_ = 0;
}

void AttachEventConsumer() {
    ++CurrentThreadContext().noWait;
    g_registry->consumers.fetch_add(1, std::memory_order_acq_rel);
}

void DetachEventConsumer() {
    g_registry->consumers.fetch_sub(1, std::memory_order_acq_rel);
    --CurrentThreadContext().noWait;
}

size_t DrainEvents(EventBatch& into) {
    std::lock_guard<std::mutex> lock(g_registry->consumerMutex);
    size_t added = 0;
    EventRing* ring = g_registry->rings.load(std::memory_order_acquire);
    while (ring != nullptr) {
        EventRing* next = ring->next;
        // Read before the head, so a ring that ended is seen with everything it wrote.
        const bool ended = ring->ended.load(std::memory_order_acquire);
        const uint64_t head = ring->head.load(std::memory_order_acquire);
        uint64_t at = ring->tail.load(std::memory_order_relaxed);
        while (at < head) {
            const EventRecord& record = RecordIn(*ring, at);
            const uint32_t slots = 1u + record.payloadSlots;
            if (record.kind != EventKind::PAD) {
                const EventSlot* first = &ring->slots[at % RING_SLOTS];
                into.slots_.insert(into.slots_.end(), first, first + slots);
                ++added;
            }
            at += slots;
        }
        ring->tail.store(head, std::memory_order_release);
        ring->wakeSent.store(false, std::memory_order_relaxed);
        ring->drains.fetch_add(1, std::memory_order_seq_cst);
        if (ring->producerAsleep.exchange(false, std::memory_order_seq_cst)) {
            Futex(ring->drains, FUTEX_WAKE, 1, nullptr);
        }
        if (ended) {
            Unlink(ring);
            FreeRing(ring, false);
        }
        ring = next;
    }
    into.records_ += added;
    g_registry->lastDrained.store(added, std::memory_order_relaxed);
    return added;
}

void WaitForEvents(int64_t timeoutMs) {
    Registry& registry = *g_registry;
    // Busy: a short pause, without asking producers to wake the consumer (a system call each).
    if (registry.lastDrained.load(std::memory_order_relaxed) >= WAKE_AT / 4) {
        const timespec pause{0, BUSY_PAUSE_NS < timeoutMs * 1000000 ? BUSY_PAUSE_NS : timeoutMs * 1000000};
        nanosleep(&pause, nullptr);
        return;
    }
    const uint32_t seen = registry.wakeWord.load(std::memory_order_seq_cst);
    registry.sleeping.fetch_add(1, std::memory_order_seq_cst);
    bool pending = false;
    {
        std::lock_guard<std::mutex> lock(registry.consumerMutex);
        for (EventRing* ring = registry.rings.load(std::memory_order_acquire); ring != nullptr && !pending;
             ring = ring->next) {
            pending =
                ring->head.load(std::memory_order_acquire) - ring->tail.load(std::memory_order_relaxed) >=
                WAKE_AT;
        }
    }
    if (!pending && timeoutMs > 0) {
        const timespec timeout{static_cast<time_t>(timeoutMs / 1000),
                               static_cast<long>(timeoutMs % 1000) * 1000000};
        Futex(registry.wakeWord, FUTEX_WAIT, seen, &timeout);
    }
    registry.sleeping.fetch_sub(1, std::memory_order_seq_cst);
}

EventLosses ReadEventLosses() {
    return {g_registry->lostNoConsumer.load(std::memory_order_relaxed),
            g_registry->lostMustNotWait.load(std::memory_order_relaxed),
            g_registry->lostThreadEnded.load(std::memory_order_relaxed),
            g_registry->lostNoMemory.load(std::memory_order_relaxed)};
}

size_t EventBufferBytes() {
    return g_registry->heldBytes.load(std::memory_order_relaxed);
}

}  // namespace Varnis
