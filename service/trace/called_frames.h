// The Python frames whose call the tracer was handed on a thread, innermost last, so that the return
// of a frame whose call it never saw is not handed to it either.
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

struct Stack {
    const void** frames;
    uint32_t depth;
    uint32_t capacity;
    uint64_t generation;  // the generation its frames belong to
    bool ending;          // the thread's storage was given back: it is ending
};
// Plain data, its constant initialiser in sight, so that reaching it costs no initialisation check.
inline thread_local Stack t_stack{nullptr, 0, 0, 0, false};
// Bumped with the interpreter lock held. Hidden, so reached without the indirection of an export.
__attribute__((visibility("hidden"))) inline uint64_t generation = 0;

void PushSlow(Stack& stack, const void* frame);
bool PopSlow(Stack& stack, PyFrameObject* frame);

}  // namespace CalledFramesDetail

// Forgets the frames of every thread: called when the tracer is installed. Interpreter lock held.
inline void ForgetCalledFrames() {
    ++CalledFramesDetail::generation;
}

// Notes that the call of `frame` is handed to the tracer. Throws std::bad_alloc when it cannot; the
// call must not be handed on then.
inline void PushCalledFrame(PyFrameObject* frame) {
    CalledFramesDetail::Stack& stack = CalledFramesDetail::t_stack;
    if (stack.depth == stack.capacity || stack.generation != CalledFramesDetail::generation) {
        CalledFramesDetail::PushSlow(stack, frame);
        return;
    }
    stack.frames[stack.depth++] = frame;
}

// Whether the return of `frame` is to be handed to the tracer: the return of a call it was handed
// (frames above it returned unseen, while another profile function had the thread, and are
// forgotten), or of a frame that does not run inside the innermost such call (one that was running
// before tracing started). Not the return of a frame called from that innermost call whose own call
// the tracer never saw.
inline bool PopCalledFrame(PyFrameObject* frame) {
    CalledFramesDetail::Stack& stack = CalledFramesDetail::t_stack;
    if (stack.depth != 0 && stack.frames[stack.depth - 1] == frame &&
        stack.generation == CalledFramesDetail::generation) {
        --stack.depth;
        return true;
    }
    return CalledFramesDetail::PopSlow(stack, frame);
}

}  // namespace Varnis

#endif
