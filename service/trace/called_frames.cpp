#include "service/trace/called_frames.h"

#include <cstring>
#include <new>

#include "service/py_helpers.h"

namespace Varnis {
namespace CalledFramesDetail {
namespace {

constexpr uint32_t FIRST_CAPACITY = 64;

// Gives a thread's storage back when the thread ends.
struct Reclaimer {
    ~Reclaimer() {
        Stack& stack = t_stack;
        delete[] stack.frames;
        stack = Stack{nullptr, 0, 0, stack.generation, true};
    }
};

}  // namespace

// The frames of an earlier installation of the tracer are not this one's.
void Renew(Stack& stack) {
    if (stack.generation != generation) {
        stack.depth = 0;
        stack.generation = generation;
    }
}

void PushSlow(Stack& stack, const void* frame) {
    Renew(stack);
    if (stack.depth == stack.capacity) {
        if (stack.ending) {
            throw std::bad_alloc();  // nothing more is kept for a thread that is ending
        }
        if (stack.frames == nullptr) {
            static thread_local Reclaimer reclaimer;
            (void)reclaimer;
        }
        const uint32_t capacity = stack.capacity == 0 ? FIRST_CAPACITY : stack.capacity * 2;
        const void** frames = new const void*[capacity];
        if (stack.depth != 0) {
            std::memcpy(frames, stack.frames, stack.depth * sizeof(*frames));
        }
        delete[] stack.frames;
        stack.frames = frames;
        stack.capacity = capacity;
    }
    stack.frames[stack.depth++] = frame;
}

bool PopSlow(Stack& stack, PyFrameObject* frame) {
    Renew(stack);
    for (uint32_t i = stack.depth; i-- > 0;) {
        if (stack.frames[i] == frame) {
            stack.depth = i;
            return true;
        }
    }
    if (stack.depth == 0) {
        return true;
    }
#if PY_VERSION_HEX >= 0x03090000
    ErrorStash stash;  // the frame may be unwinding an exception, and the lookup may fail
    PyFrameObject* back = PyFrame_GetBack(frame);
    if (back == nullptr) {
        PyErr_Clear();
    }
    const bool inside = back == stack.frames[stack.depth - 1];
    Py_XDECREF(back);
#else
    const bool inside = frame->f_back == stack.frames[stack.depth - 1];
#endif
    return !inside;
}

}  // namespace CalledFramesDetail
}  // namespace Varnis
