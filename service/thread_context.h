// What each thread keeps for itself, so that code running on it without the interpreter lock (the
// allocation hooks above all) can still tell whose work it is: the owner text of the thread's tags,
// the innermost Python function it runs, and its event buffer.
//
// Cost and locks: the state is one small block of initial-exec thread-local storage, so reaching it
// is a single instruction on any thread (native threads included) and never allocates. Only its own
// thread reads or writes it, so nothing in it is atomic or locked. Pushing and popping a Python call
// is a compare and a store; the stack grows (allocating) only when a thread goes deeper than ever
// before. Owner texts are interned once per distinct text, under a mutex, by the thread whose tags
// changed (never on an allocation path); any thread reads an interned text without a lock.
#ifndef TARVEX_SERVICE_THREAD_CONTEXT_H
#define TARVEX_SERVICE_THREAD_CONTEXT_H

#include <atomic>
#include <cstdint>
#include <string>

namespace Varnis {

struct TraceText;
struct EventRing;

struct ThreadContext {
    // Above 0 while the thread does the service's own work (or for good, on the service's own
    // threads): allocation hooks then only forward, so the service never records itself.
    uint32_t serviceDepth;
    // The interned owner text of the thread's tags (OwnerText), 0 when it has none.
    uint32_t ownerId;
    // Python calls open on the thread since the stack's epoch began, innermost last. pyDepth may
    // exceed pyCapacity when growing failed; the calls beyond it are counted but not known.
    uint32_t pyDepth;
    uint32_t pyCapacity;
    const TraceText** pyStack;
    uint32_t pyEpoch;
    // Above 0 while event producers on this thread must not wait for the writer: inside the dynamic
    // loader (its lock is held, and the writer may take it to name native frames), or on the writer.
    uint32_t noWait;
    // The thread's event buffer: null until its first event, ExitedRing() once it was handed back.
    EventRing* ring;
};

namespace ThreadContextDetail {
extern __thread ThreadContext current __attribute__((tls_model("initial-exec")));
extern std::atomic<uint32_t> pyStackEpoch;
void PushPythonCallSlow(ThreadContext& ctx, const TraceText* text);
void PopPythonCallSlow(ThreadContext& ctx, const TraceText* text);
}  // namespace ThreadContextDetail

inline ThreadContext& CurrentThreadContext() {
    return ThreadContextDetail::current;
}

// Marks the calling thread's own service work for as long as it lives.
class ServiceScope {
public:
    ServiceScope() : ctx_(CurrentThreadContext()) { ++ctx_.serviceDepth; }
    ~ServiceScope() { --ctx_.serviceDepth; }
    ServiceScope(const ServiceScope&) = delete;
    ServiceScope& operator=(const ServiceScope&) = delete;

private:
    ThreadContext& ctx_;
};

// Marks the calling thread as one of the service's own (a writer): nothing it allocates is recorded.
inline void MarkServiceThread() {
    ++CurrentThreadContext().serviceDepth;
}

// ---- owner texts ----

// The id of `text` ("@tag@tag", as DescribeTrace::GetDescribe gives it), interned on first sight;
// 0 for the empty text. Texts are kept for the life of the process.
uint32_t InternOwnerText(const std::string& text);
// The text of an id returned by InternOwnerText; empty for 0 or an unknown id. Any thread, no lock.
const std::string& OwnerText(uint32_t id);
// Records the calling thread's owner text; call it on the thread whose tags just changed.
inline void SetThreadOwner(const std::string& text) {
    CurrentThreadContext().ownerId = InternOwnerText(text);
}
// The same, with the text of the calling thread's tags now (interpreter lock held): what the owner
// registry calls after each change of a thread's tags.
void RefreshThreadOwner();

// ---- the Python call stack ----

// Called by the profile function for each Python call and return on its thread (not built-ins: the
// stack names the Python function that runs, which is what called a built-in). A return pops its
// own call, and the calls above it that never returned; a return whose call is not on the stack
// (tracing began inside it) changes nothing.
inline void PushPythonCall(const TraceText* text) {
    using namespace ThreadContextDetail;
    ThreadContext& ctx = current;
    if (ctx.pyEpoch == pyStackEpoch.load(std::memory_order_relaxed) && ctx.pyDepth < ctx.pyCapacity) {
        ctx.pyStack[ctx.pyDepth++] = text;
        return;
    }
    PushPythonCallSlow(ctx, text);
}

inline void PopPythonCall(const TraceText* text) {
    using namespace ThreadContextDetail;
    ThreadContext& ctx = current;
    if (ctx.pyEpoch == pyStackEpoch.load(std::memory_order_relaxed) && ctx.pyDepth != 0 &&
        ctx.pyDepth <= ctx.pyCapacity && ctx.pyStack[ctx.pyDepth - 1] == text) {
        --ctx.pyDepth;
        return;
    }
    PopPythonCallSlow(ctx, text);
}

// The innermost Python function running on the calling thread, or null when none is known (a
// native thread, or one whose calls began before the stack's epoch).
inline const TraceText* InnermostPythonCall() {
    using namespace ThreadContextDetail;
    const ThreadContext& ctx = current;
    if (ctx.pyEpoch != pyStackEpoch.load(std::memory_order_relaxed) || ctx.pyDepth == 0 ||
        ctx.pyDepth > ctx.pyCapacity) {
        return nullptr;
    }
    return ctx.pyStack[ctx.pyDepth - 1];
}

// Copies up to `max` of the calling thread's Python functions, innermost first, into `out`;
// returns how many. Stops at the first one that is not known.
uint32_t CopyPythonCalls(const TraceText** out, uint32_t max);

// Empties every thread's stack (each thread notices at its next push, pop or read). Called when the
// profile function is installed: calls seen before were not followed while it was away.
void ResetPythonCallStacks();

}  // namespace Varnis

#endif
