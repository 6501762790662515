// The fast path for events made inside the service (memory blocks, address reports, watches, dumps,
// the trace switch): each producing thread writes fixed-size records into a bounded buffer of its
// own, and the writer thread drains every buffer and formats the rows (event_format.h).
//
// Cost on the producing thread: no lock, no system call, no allocation. A record is one 64-byte
// slot; texts, Python functions and native frames follow it in whole slots of the same buffer, and
// a text longer than MAX_INLINE_TEXT alone is copied to the heap. The run is found with two loads
// (CurrentEventRoute). A thread's first event allocates its buffer (RING_SLOTS slots); the consumer is
// woken only when a buffer passes a quarter full and the consumer sleeps.
//
// A full buffer makes the producer wait for the consumer: nothing is dropped. Three cases must not
// wait, and what they cannot record is counted (ReadEventLosses) for the line said at stop:
//   - no consumer is attached in this process (before the writer starts, in a forked child until
//     its writer starts, after the writer stopped at exit): nothing would ever drain;
//   - the thread has ThreadContext::noWait set: inside the dynamic loader (its lock is held, and
//     the writer takes it to name native frames), or the thread is the consumer itself;
//   - the thread is ending and already handed its buffer back.
//
// Threads: a buffer is handed back when its thread ends; the consumer drains it and frees it (or
// the ending thread frees it itself, counting what it held as lost, when no consumer is attached).
// A forked child drops every buffer it inherited, whose events are the parent's to write, and its
// threads start fresh ones.
//
// Locks: producers take none. Consumers drain under the consumer mutex, which is never held while
// another lock is taken; an ending thread only tries it.
#ifndef TARVEX_SERVICE_EVENT_BUFFER_H
#define TARVEX_SERVICE_EVENT_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "service/thread_context.h"

namespace Varnis {

enum class EventKind : uint8_t { PAD = 0, ADDR_INFO, WATCH, DUMP, TRACE, MALLOC, FREE, SCOPE, STEP };

// The "Event Type" of each kind, held in EventRecord::type.
enum class AddrInfoType : uint8_t { OWNER, TENSOR_NAME };
enum class WatchType : uint8_t { ADD, REMOVE, ERROR };
enum class DumpType : uint8_t { INITIAL, CHANGED };
// CALLS_ON / CALLS_OFF: a call window (the steps setting) opened or closed.
enum class TraceSwitchType : uint8_t { START, STOP, CALLS_ON, CALLS_OFF };
enum class MemoryPool : uint8_t { TORCH, HEAP };
enum class ScopeType : uint8_t { ENTER, EXIT };
enum class StepType : uint8_t { END };
constexpr size_t MEMORY_POOLS = 2;

// One event. What `number` and `caller` hold depends on the kind.
struct EventRecord {
    int64_t time;    // nanoseconds since the Unix epoch
    uint64_t tid;    // kernel thread id of the thread the event happened on
    uint64_t ptr;    // the address the event is about; unused for TRACE
    uint64_t size;   // bytes: the block (MALLOC, FREE), the range (WATCH, DUMP)
    int64_t number;  // MALLOC, FREE: live bytes of the pool right after; WATCH ADD: dump_nums; DUMP: seq
    const TraceText*
        caller;  // MALLOC, FREE, DUMP: the Python function (innermost, or that returned); or null
    int32_t pid;
    uint32_t owner;         // the thread's owner text (OwnerText), 0: none
    uint32_t route;         // the run the event is meant for (CurrentEventRoute when pushed)
    uint16_t payloadSlots;  // slots after this one that hold the payload
    EventKind kind;
    uint8_t type;  // the sub-kind enumeration of the kind
};
static_assert(sizeof(EventRecord) == 64, "one record is one slot");

// Texts a record may carry.
enum EventText : uint32_t {
    TEXT_NAME = 0,  // ADDR_INFO: owner or tensor name; WATCH: dump name; DUMP: dump file; SCOPE: the tag;
                    // STEP: its number
    TEXT_CALLER,    // DUMP: the caller as a text, when there is no `caller` entry
    TEXT_ERROR,     // WATCH, DUMP: what failed
    TEXT_PY_STACK,  // events reported with the interpreter lock: their Python stack, as written
    TEXT_ATTRS,     // WATCH ADD, DUMP: more Attr items, "key\tvalue" lines joined by '\n'
    TEXT_CONTENT,   // DUMP: the bytes the draining thread writes to the dump file (empty: written)
    EVENT_TEXTS
};

// What a record carries besides its fixed fields; the views are copied into the buffer.
struct EventPayload {
    std::string_view texts[EVENT_TEXTS];
    const TraceText* const* pyFrames = nullptr;  // innermost first
    uint32_t pyCount = 0;
    void* const* cFrames = nullptr;  // return addresses, innermost first, the service's own included
    uint32_t cCount = 0;
    uint32_t cKeep = 0;  // how many native frames outside the service the row shows
};

constexpr size_t EVENT_SLOT_BYTES = 64;
constexpr uint32_t RING_SLOTS = 8192;
constexpr size_t MAX_INLINE_TEXT = 4096;
constexpr uint32_t MAX_PAYLOAD_FRAMES = 128;

struct alignas(EVENT_SLOT_BYTES) EventSlot {
    unsigned char bytes[EVENT_SLOT_BYTES];
};

struct EventRing;
// The ring of a thread that has ended; no event is recorded after it.
inline EventRing* ExitedRing() {
    return reinterpret_cast<EventRing*>(uintptr_t{1});
}

// ---- producer side ----

// Writes one event into the calling thread's buffer and fills in `record.payloadSlots`, and
// `record.route` unless the caller named the run. False when it could not be recorded (counted as
// lost).
bool PushEvent(EventRecord record, const EventPayload* payload = nullptr);

// The run events are meant for: the store publishes its run's number for the fork generation it
// belongs to, and a producer compares generations, so a forked child never addresses the parent's
// run. 0 until a run was published in this process.
void PublishEventRoute(uint32_t route);
uint32_t CurrentEventRoute();

// ---- consumer side (the writer thread) ----

// One drained record with its payload.
class EventView {
public:
    explicit EventView(const EventSlot* slot) : slot_(slot) {}
    const EventRecord& Record() const { return *reinterpret_cast<const EventRecord*>(slot_); }
    std::string_view Text(EventText which) const;
    uint32_t PythonFrameCount() const;
    const TraceText* PythonFrame(uint32_t i) const;  // innermost first
    uint32_t NativeFrameCount() const;
    void* NativeFrame(uint32_t i) const;  // innermost first
    uint32_t NativeFramesShown() const;

private:
    const unsigned char* Payload() const { return slot_[1].bytes; }
    const EventSlot* slot_;
};

// Records drained from every buffer, each thread's in the order it wrote them. Owns the texts that
// were copied to the heap.
class EventBatch {
public:
    EventBatch() = default;
    ~EventBatch() { Clear(); }
    EventBatch(const EventBatch&) = delete;
    EventBatch& operator=(const EventBatch&) = delete;

    size_t Records() const { return records_; }
    template <typename Visit>
    void ForEach(Visit&& visit) const {
        for (size_t i = 0; i < slots_.size(); i += 1 + RecordAt(i).payloadSlots) {
            visit(EventView(&slots_[i]));
        }
    }
    void Clear();

private:
    friend size_t DrainEvents(EventBatch& into);
    const EventRecord& RecordAt(size_t i) const { return *reinterpret_cast<const EventRecord*>(&slots_[i]); }
    std::vector<EventSlot> slots_;
    size_t records_ = 0;
};

// Producers wait for a full buffer only while a consumer is attached. The attaching thread gets
// noWait set: it must never wait on itself.
void AttachEventConsumer();
void DetachEventConsumer();
// Moves every waiting record into `into`, frees their room, and frees the buffers of ended threads
// once drained. Returns the records added.
size_t DrainEvents(EventBatch& into);
// Sleeps until some buffer is a quarter full, or for at most `timeoutMs`. After a drain that found
// much, pauses briefly instead, so that producers of a busy process need not wake the consumer.
void WaitForEvents(int64_t timeoutMs);

struct EventLosses {
    uint64_t noConsumer;   // full buffer, nothing attached to drain it
    uint64_t mustNotWait;  // full buffer on a thread with noWait set
    uint64_t threadEnded;  // event on a thread that already handed its buffer back
    uint64_t noMemory;     // the buffer or a long text could not be allocated

    uint64_t Total() const { return noConsumer + mustNotWait + threadEnded + noMemory; }
};
EventLosses ReadEventLosses();
// Bytes of buffer memory held now.
size_t EventBufferBytes();

// In a forked child: drops the buffers inherited from the parent. Runs once per child, whichever
// fork handler calls it first.
void ResetEventBuffersInChild();

}  // namespace Varnis

#endif
