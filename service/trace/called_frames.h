// The calls the profile function saw on a thread, innermost last: Python frames and built-in calls,
// each marked with whether it was handed to the tracer. A return is handed on only when its call
// was, so a call left out (by a filter, or because it began while the tracer was away) never gets
// a return without its call, and the calls kept around it keep pairing.
//
// CPython 3.11 checks for pending signals at a frame's entry before it reports the call, so a
// KeyboardInterrupt raised there unwinds, and reports the return of, a frame whose call was never
// reported. The tracer pairs a return with the innermost open call of the same first text: handed on,
// that return would close the caller's record in recursion, and shift every record above it.
//
// Per thread, no lock; the storage grows by doubling and is given back when the thread ends.
#ifndef TARVEX_SERVICE_TRACE_CALLED_FRAMES_H
#define TARVEX_SERVICE_TRACE_CALLED_FRAMES_H

#include <Python.h>
#include <frameobject.h>  // PyFrameObject, which Python.h declares only from 3.9 on

#include <cstdint>

namespace Varnis {

namespace CalledFramesDetail {

// An entry is the frame's (or the called built-in's) address with these bits: objects are aligned
// to at least 8 bytes.
constexpr uintptr_t LEFT_OUT = 1;  // its call was not handed on
constexpr uintptr_t BUILTIN = 2;   // a built-in's call, keyed by the callable
constexpr uintptr_t FLAGS = LEFT_OUT | BUILTIN;

struct Stack {
    uintptr_t* entries;
    uint32_t depth;
    uint32_t capacity;
    uint64_t generation;  // the generation its entries belong to
    uint32_t skipFrom;    // above 0: every call above this depth is left out (a skipped subtree)
    bool ending;          // the thread's storage was given back: it is ending
};
// Plain data, its constant initialiser in sight, so that reaching it costs no initialisation check.
inline thread_local Stack t_stack{nullptr, 0, 0, 0, 0, false};
// Bumped with the interpreter lock held. Hidden, so reached without the indirection of an export.
__attribute__((visibility("hidden"))) inline uint64_t generation = 0;
// Whether the return of a frame whose call was never seen, and that does not run inside the innermost
// seen call, is handed on (a frame that was running before tracing began): not while call windows
// are in force, whose edges leave such frames behind on every thread.
__attribute__((visibility("hidden"))) inline bool handUnseenReturns = true;

void PushSlow(Stack& stack, uintptr_t entry);
bool PopFrameSlow(Stack& stack, PyFrameObject* frame, bool& seen);
bool PopBuiltinSlow(Stack& stack, PyObject* callable);

inline Stack& Current() {
    Stack& stack = t_stack;
    if (stack.generation != generation) {
        stack.depth = 0;
        stack.skipFrom = 0;
        stack.generation = generation;
    }
    return stack;
}

inline void Push(uintptr_t entry) {
    Stack& stack = Current();
    if (stack.depth == stack.capacity) {
        PushSlow(stack, entry);
        return;
    }
    stack.entries[stack.depth++] = entry;
}

// After `stack.depth` went down: a skipped subtree whose root returned is over.
inline void EndSkipBelow(Stack& stack) {
    if (stack.skipFrom > stack.depth) {
        stack.skipFrom = 0;
    }
}

}  // namespace CalledFramesDetail

// Forgets the calls of every thread: called when the tracer is installed. Interpreter lock held.
inline void ForgetCalledFrames() {
    ++CalledFramesDetail::generation;
}

// Calls open on the calling thread since tracing began (Python and built-in).
inline uint32_t CalledDepth() {
    return CalledFramesDetail::Current().depth;
}

// Whether the calling thread runs inside a subtree whose calls are all left out.
inline bool InSkippedSubtree() {
    return CalledFramesDetail::Current().skipFrom != 0;
}

// Leaves out everything called inside the call noted last, until it returns.
inline void SkipInsideLastCall() {
    CalledFramesDetail::Stack& stack = CalledFramesDetail::Current();
    if (stack.skipFrom == 0 && stack.depth != 0) {
        stack.skipFrom = stack.depth;
    }
}

// Notes the call of `frame`, and whether it is handed to the tracer. Throws std::bad_alloc when it
// cannot; the call must not be handed on then.
inline void PushCalledFrame(PyFrameObject* frame, bool handedOn = true) {
    CalledFramesDetail::Push(reinterpret_cast<uintptr_t>(frame) | (handedOn ? 0 : CalledFramesDetail::LEFT_OUT));
}

// The same for the call of the built-in `callable`.
inline void PushCalledBuiltin(PyObject* callable, bool handedOn) {
    CalledFramesDetail::Push(reinterpret_cast<uintptr_t>(callable) | CalledFramesDetail::BUILTIN |
                             (handedOn ? 0 : CalledFramesDetail::LEFT_OUT));
}

// Whether the return of `frame` is to be handed to the tracer: the return of a call it was handed
// (calls above it returned unseen, while another profile function had the thread, and are
// forgotten), or, unless call windows are in force, of a frame that does not run inside the
// innermost seen call (one that was running before tracing started). Not the return of a call left
// out, nor of a frame called from the innermost seen call whose own call was never seen. `seen` says
// whether the call was noted at all.
inline bool PopCalledFrame(PyFrameObject* frame, bool& seen) {
    using namespace CalledFramesDetail;
    Stack& stack = Current();
    if (stack.depth != 0 && (stack.entries[stack.depth - 1] & ~LEFT_OUT) == reinterpret_cast<uintptr_t>(frame)) {
        const bool handedOn = (stack.entries[--stack.depth] & LEFT_OUT) == 0;
        EndSkipBelow(stack);
        seen = true;
        return handedOn;
    }
    return PopFrameSlow(stack, frame, seen);
}

// Whether the return (or exception) of the built-in `callable` is handed to the tracer: its call
// was, or, unless call windows are in force, it was never seen (called before tracing began).
inline bool PopCalledBuiltin(PyObject* callable) {
    using namespace CalledFramesDetail;
    Stack& stack = Current();
    const uintptr_t key = reinterpret_cast<uintptr_t>(callable) | BUILTIN;
    if (stack.depth != 0 && (stack.entries[stack.depth - 1] & ~LEFT_OUT) == key) {
        const bool handedOn = (stack.entries[--stack.depth] & LEFT_OUT) == 0;
        EndSkipBelow(stack);
        return handedOn;
    }
    return PopBuiltinSlow(stack, callable);
}

// Calls `visit(object, isBuiltin)` for every call of the calling thread handed to the tracer and
// still open, innermost first, then forgets the thread's calls: what a window's end closes.
template <typename Visit>
void CloseHandedOnCalls(Visit&& visit) {
    using namespace CalledFramesDetail;
    Stack& stack = Current();
    for (uint32_t i = stack.depth; i-- > 0;) {
        const uintptr_t entry = stack.entries[i];
        if ((entry & LEFT_OUT) == 0) {
            visit(reinterpret_cast<PyObject*>(entry & ~FLAGS), (entry & BUILTIN) != 0);
        }
    }
    stack.depth = 0;
    stack.skipFrom = 0;
}

}  // namespace Varnis

#endif
