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
        delete[] stack.entries;
        stack = Stack{nullptr, 0, 0, stack.generation, 0, true};
    }
};

// The innermost Python frame among the seen calls, or 0.
uintptr_t InnermostFrame(const Stack& stack) {
    for (uint32_t i = stack.depth; i-- > 0;) {
        if ((stack.entries[i] & BUILTIN) == 0) {
            return stack.entries[i] & ~FLAGS;
        }
    }
    return 0;
}

}  // namespace

void PushSlow(Stack& stack, uintptr_t entry) {
    if (stack.depth == stack.capacity) {
        if (stack.ending) {
            throw std::bad_alloc();  // nothing more is kept for a thread that is ending
        }
        if (stack.entries == nullptr) {
            static thread_local Reclaimer reclaimer;
            (void)reclaimer;
        }
        const uint32_t capacity = stack.capacity == 0 ? FIRST_CAPACITY : stack.capacity * 2;
        uintptr_t* entries = new uintptr_t[capacity];
        if (stack.depth != 0) {
            std::memcpy(entries, stack.entries, stack.depth * sizeof(*entries));
        }
        delete[] stack.entries;
        stack.entries = entries;
        stack.capacity = capacity;
    }
    stack.entries[stack.depth++] = entry;
}

bool PopFrameSlow(Stack& stack, PyFrameObject* frame, bool& seen) {
    const uintptr_t key = reinterpret_cast<uintptr_t>(frame);
    for (uint32_t i = stack.depth; i-- > 0;) {
        if ((stack.entries[i] & ~LEFT_OUT) == key) {
            const bool handedOn = (stack.entries[i] & LEFT_OUT) == 0;
            stack.depth = i;
            EndSkipBelow(stack);
            seen = true;
            return handedOn;
        }
    }
    seen = false;
    if (stack.depth == 0) {
        return handUnseenReturns;
    }
    const uintptr_t innermost = InnermostFrame(stack);
#if PY_VERSION_HEX >= 0x03090000
    ErrorStash stash;  // the frame may be unwinding an exception, and the lookup may fail
    PyFrameObject* back = PyFrame_GetBack(frame);
    if (back == nullptr) {
        PyErr_Clear();
    }
    const bool inside = reinterpret_cast<uintptr_t>(back) == innermost;
    Py_XDECREF(back);
#else
    const bool inside = reinterpret_cast<uintptr_t>(frame->f_back) == innermost;
#endif
    return !inside && handUnseenReturns;
}

bool PopBuiltinSlow(Stack& stack, PyObject* callable) {
    const uintptr_t key = reinterpret_cast<uintptr_t>(callable) | BUILTIN;
    // Built-in calls above the innermost Python frame only: a built-in running below it cannot end
    // before the frame does.
    for (uint32_t i = stack.depth; i-- > 0 && (stack.entries[i] & BUILTIN) != 0;) {
        if ((stack.entries[i] & ~LEFT_OUT) == key) {
            const bool handedOn = (stack.entries[i] & LEFT_OUT) == 0;
            stack.depth = i;
            EndSkipBelow(stack);
            return handedOn;
        }
    }
    return handUnseenReturns;
}

}  // namespace CalledFramesDetail
}  // namespace Varnis
