// Profile-function installation and the texts of profiling events.
#include "host_interface/utility.h"

#include <frameobject.h>

#if PY_VERSION_HEX < 0x03090000
// Before 3.9 the frame's code is read directly; the reference added here matches the newer call's,
// so ProfileFunc's Py_DECREF balances it.
static inline PyCodeObject* PyFrame_GetCode(PyFrameObject* frame) {
    Py_INCREF(frame->f_code);
    return frame->f_code;
}
#endif
#include "service/faults.h"
#include "service/watch_hook.h"

namespace Utility {
namespace {

// Set by RegisterTraceCb and cleared by UnRegisterTraceCb; while it is empty, ProfileFunc returns
// without building any text.
TraceCallback g_callback;

// The UTF-8 bytes of a str; a null object or a failed conversion gives an empty text and clears
// the error, so no exception is left pending in traced code.
std::string Text(PyObject* unicode) {
    Py_ssize_t n = 0;
    const char* s = unicode != nullptr ? PyUnicode_AsUTF8AndSize(unicode, &n) : nullptr;
    if (s == nullptr) {
        PyErr_Clear();
        return {};
    }
    return std::string(s, static_cast<size_t>(n));
}

// The key puts the code object's or C function's address before its name, so a call and its return
// share one key and functions of one name stay apart. Other events are ignored, and returning 0
// keeps profiling on.
int ProfileFunc(PyObject* /*obj*/, PyFrameObject* frame, int what, PyObject* arg) {
    if (!g_callback) {
        return 0;
    }
    std::string key;
    std::string detail;
    if (what == PyTrace_CALL || what == PyTrace_RETURN) {
        PyCodeObject* code = PyFrame_GetCode(frame);
        key = std::to_string(reinterpret_cast<uintptr_t>(code)) + ":" + Text(code->co_name);
        detail =
            Text(code->co_filename) + ":" + std::to_string(code->co_firstlineno) + " " + Text(code->co_name);
        Py_DECREF(code);
    } else if (what == PyTrace_C_CALL || what == PyTrace_C_RETURN) {
        PyCFunctionObject* fn = reinterpret_cast<PyCFunctionObject*>(arg);
        key = std::to_string(reinterpret_cast<uintptr_t>(arg)) + ":" + fn->m_ml->ml_name;
        detail = fn->m_ml->ml_name;
    } else {
        return 0;
    }
    g_callback(key, detail, static_cast<Varnis::PyTraceType>(what), 0);
    // After a return, watched ranges are compared, naming the function by its detail text.
    if ((what == PyTrace_RETURN || what == PyTrace_C_RETURN) &&
        Varnis::TensorMonitor::GetInstance().WatchedCount() != 0) {
        Varnis::CheckWatchedAfterReturn(detail);
    }
    return 0;
}

}  // namespace

void RegisterTraceCb(TraceCallback cb) {
    Varnis::Faults::Get().registerCalls.fetch_add(1);
    g_callback = std::move(cb);
    PyEval_SetProfile(ProfileFunc, nullptr);
}

void UnRegisterTraceCb() {
    Varnis::Faults::Get().unregisterCalls.fetch_add(1);
    PyEval_SetProfile(nullptr, nullptr);
    g_callback = nullptr;
}

}  // namespace Utility
