// Test-only entry points of memory capture: built into the library only for the test builds.
// Capture runs here with a consumer of its own in place of the writer, which keeps the rows of
// memory events, formatted as the writer will format them, for the test to read back.
#include <Python.h>
#include <frameobject.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "service/memory/alloc_capture.h"
#include "service/memory/live_blocks.h"
#include "service/store/event_buffer.h"
#include "service/store/event_format.h"
#include "service/thread_context.h"
#include "service/trace/trace_text.h"

namespace Varnis {
namespace {

struct Kept {
    std::atomic<bool> keepRows{true};  // false: the consumer only counts (for the benchmarks)
    std::atomic<uint64_t> drained{0};
    std::mutex mutex;  // held while draining, so two drains never append out of order
    std::string rows;  // one line per MALLOC or FREE row: Event, Event Type, Ptr, Attr, pid, tid
    std::thread consumer;
    std::atomic<bool> attached{false};
    std::atomic<bool> stop{false};
};

// Never destroyed; a forked child starts a new one, without the parent's rows or thread.
alignas(Kept) unsigned char g_keptStorage[sizeof(Kept)];
Kept* g_kept = new (g_keptStorage) Kept();

// Drains and formats under the lock, so two drains never append one thread's rows out of order.
void DrainIntoRows() {
    ServiceScope scope;
    std::lock_guard<std::mutex> lock(g_kept->mutex);
    EventBatch batch;
    g_kept->drained.fetch_add(DrainEvents(batch));
    if (!g_kept->keepRows.load()) {
        return;
    }
    batch.ForEach([](const EventView& event) {
        const EventKind kind = event.Record().kind;
        if (kind != EventKind::MALLOC && kind != EventKind::FREE) {
            return;
        }
        DumpRow row;
        FormatEventRow(event, row);
        g_kept->rows += row.event + "\t" + row.eventType + "\t" + row.ptr + "\t" + row.attr + "\t" +
                        std::to_string(row.pid) + "\t" + std::to_string(row.tid) + "\n";
    });
}

void ConsumerLoop() {
    MarkServiceThread();
    AttachEventConsumer();
    g_kept->attached.store(true);
    while (!g_kept->stop.load()) {
        WaitForEvents(5);
        DrainIntoRows();
    }
    DetachEventConsumer();
}

void StopConsumer() {
    if (g_kept->consumer.joinable()) {
        g_kept->stop.store(true);
        g_kept->consumer.join();
        g_kept->stop.store(false);
        g_kept->attached.store(false);
    }
}

void ForgetParentInChild() {
    new (g_keptStorage) Kept();  // the parent's thread and rows are not the child's
}
const int g_atFork = pthread_atfork(nullptr, nullptr, ForgetParentInChild);

size_t CopyOut(const std::string& text, char* buf, size_t len) {
    if (buf != nullptr && len > 0) {
        const size_t n = text.size() < len - 1 ? text.size() : len - 1;
        std::memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return text.size();
}

// What the call tracer's profile function will do for the Python call stack, on one thread.
int FollowPythonCalls(PyObject* /*obj*/, PyFrameObject* frame, int what, PyObject* /*arg*/) {
    if (what != PyTrace_CALL && what != PyTrace_RETURN) {
        return 0;
    }
#if PY_VERSION_HEX >= 0x03090000
    PyCodeObject* code = PyFrame_GetCode(frame);
    const TraceText* text = &CodeText(code);
    Py_DECREF(code);
#else
    const TraceText* text = &CodeText(frame->f_code);
#endif
    if (what == PyTrace_CALL) {
        PushPythonCall(text);
    } else {
        PopPythonCall(text);
    }
    return 0;
}

}  // namespace
}  // namespace Varnis

extern "C" {

// Starts capture (pools: bit 0 TORCH, bit 1 HEAP) with a consumer thread that keeps the rows, or
// with keepRows 0 only counts the events. 0 on success.
__attribute__((visibility("default"))) int varnis_testing_capture_start(int pools,
                                                                        unsigned long long heapMinBytes,
                                                                        int pyDepth, int cDepth,
                                                                        int keepRows) {
    using namespace Varnis;
    g_kept->keepRows.store(keepRows != 0);
    CaptureSettings settings;
    settings.torch = (pools & 1) != 0;
    settings.heap = (pools & 2) != 0;
    settings.heapMinBytes = heapMinBytes;
    settings.pyStackDepth = static_cast<uint32_t>(pyDepth);
    settings.cStackDepth = static_cast<uint32_t>(cDepth);
    // Attached before capture starts, as the writer will be: producers never find the buffers
    // without a consumer.
    if (!g_kept->consumer.joinable()) {
        g_kept->consumer = std::thread(ConsumerLoop);
    }
    while (!g_kept->attached.load()) {
        std::this_thread::yield();
    }
    if (!StartCapture(settings)) {
        return -1;
    }
    return 0;
}

// Stops capture; the consumer drains what is left and ends.
__attribute__((visibility("default"))) void varnis_testing_capture_stop() {
    Varnis::StopCapture();
    Varnis::StopConsumer();
    Varnis::DrainIntoRows();
}

// The rows kept so far (everything recorded before the call), one per line; with `clear` they are
// forgotten. Returns the text's length.
__attribute__((visibility("default"))) size_t varnis_testing_capture_rows(char* buf, size_t len, int clear) {
    using namespace Varnis;
    DrainIntoRows();
    std::lock_guard<std::mutex> lock(g_kept->mutex);
    const size_t n = CopyOut(g_kept->rows, buf, len);
    if (clear != 0 && n < len) {
        g_kept->rows.clear();
    }
    return n;
}

// Counts of the capture: unknown_torch, unknown_heap, slots, objects, foreign, lost, live_torch,
// live_heap, live_blocks, buffer_bytes, drained (events the consumer took). -1 for an unknown name.
__attribute__((visibility("default"))) long long varnis_testing_capture_count(const char* name) {
    using namespace Varnis;
    const std::string n = name != nullptr ? name : "";
    const CaptureCounts counts = ReadCaptureCounts();
    const EventLosses losses = ReadEventLosses();
    if (n == "unknown_torch")
        return static_cast<long long>(counts.unknownFrees[static_cast<size_t>(MemoryPool::TORCH)]);
    if (n == "unknown_heap")
        return static_cast<long long>(counts.unknownFrees[static_cast<size_t>(MemoryPool::HEAP)]);
    if (n == "slots")
        return counts.slots;
    if (n == "objects")
        return counts.objects;
    if (n == "foreign")
        return counts.foreignSlots;
    if (n == "lost")
        return static_cast<long long>(losses.Total());
    if (n == "live_torch")
        return LiveBlocks::Total(MemoryPool::TORCH);
    if (n == "live_heap")
        return LiveBlocks::Total(MemoryPool::HEAP);
    if (n == "live_blocks")
        return static_cast<long long>(LiveBlocks::Count());
    if (n == "buffer_bytes")
        return static_cast<long long>(EventBufferBytes());
    if (n == "drained")
        return static_cast<long long>(g_kept->drained.load());
    return -1;
}

// The line the service will log at stop.
__attribute__((visibility("default"))) size_t varnis_testing_capture_summary(char* buf, size_t len) {
    using namespace Varnis;
    return CopyOut(DescribeCapture(ReadCaptureCounts(), ReadEventLosses()), buf, len);
}

// Sets the calling thread's owner text, as the owner-tag registry will when its tags change.
__attribute__((visibility("default"))) void varnis_testing_set_thread_owner(const char* text) {
    Varnis::SetThreadOwner(text != nullptr ? text : "");
}

// Follows (on != 0) or stops following the calling thread's Python calls, as the call tracer will.
// Needs the interpreter lock (ctypes.PyDLL).
__attribute__((visibility("default"))) void varnis_testing_follow_python_calls(int on) {
    Varnis::PrepareTraceTexts();
    PyEval_SetProfile(on != 0 ? Varnis::FollowPythonCalls : nullptr, nullptr);
}

}  // extern "C"
