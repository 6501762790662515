// The C profile function of the call tracer: installed on every thread of the interpreter, those
// running at registration and those that threading starts later, and removed from all of them.
#include <dlfcn.h>

#include "host_interface/utility.h"

#include <frameobject.h>

#include "host_interface/tensor_monitor.h"
#include "service/faults.h"
#include "service/trace/trace_hook.h"
#include "service/trace/trace_text.h"
#include "service/watch/watch_hook.h"

namespace Utility {
namespace {

// The plain function the tracer registers, called without the argument copies of std::function.
using DirectCallback = void (*)(const std::string&, const std::string&, Varnis::PyTraceType, unsigned long);

TraceCallback g_callback;
DirectCallback g_direct = nullptr;
bool g_registered = false;
Varnis::TensorMonitor* g_monitor = nullptr;

// The callable handed to threading as its profile hook, and the hook it replaced (strong reference).
PyObject* g_threadHook = nullptr;
PyObject* g_savedThreadHook = nullptr;

// The code object that `frame` runs, borrowed: the frame keeps it alive.
inline PyCodeObject* CodeOf(PyFrameObject* frame) {
#if PY_VERSION_HEX >= 0x030B0000
    PyCodeObject* code = PyFrame_GetCode(frame);
    Py_DECREF(code);
    return code;
#else
    return frame->f_code;
#endif
}

int ProfileFunc(PyObject* /*obj*/, PyFrameObject* frame, int what, PyObject* arg) {
    try {
        const Varnis::TraceText* text = nullptr;
        switch (what) {
            case PyTrace_CALL:
            case PyTrace_RETURN:
                text = &Varnis::CodeText(CodeOf(frame));
                break;
            case PyTrace_C_CALL:
            case PyTrace_C_RETURN:
            case PyTrace_C_EXCEPTION:
                text = &Varnis::BuiltinText(arg);
                break;
            default:
                return 0;
        }
        // A built-in that raises has ended as surely as one that returns. Delivered as a return, its
        // call pairs and the calls around it keep pairing; otherwise every enclosing return on the
        // thread would become an unmatched row and their calls stay open until stop().
        if (what == PyTrace_C_EXCEPTION) {
            what = PyTrace_C_RETURN;
        }
        const auto type = static_cast<Varnis::PyTraceType>(what);
        if (g_direct != nullptr) {
            g_direct(text->key, text->detail, type, 0);
        } else if (g_callback) {
            g_callback(text->key, text->detail, type, 0);
        }
        if ((what == PyTrace_RETURN || what == PyTrace_C_RETURN) && g_monitor->WatchedCount() != 0) {
            Varnis::CheckWatchedAfterReturn(text->funcInfo);
        }
    } catch (...) {
        Utility::ReportCaughtException("the call tracer's profile function",
                                       "traced calls are lost or unpaired");
    }
    return 0;
}

#if PY_VERSION_HEX >= 0x030D0000
// 3.13 still exports the per-thread setter but no longer declares it; without it, setting the
// function on other threads falls back to the all-threads call.
using PerThreadSetter = int (*)(PyThreadState*, Py_tracefunc, PyObject*);
PerThreadSetter FindPerThreadSetter() {
    static PerThreadSetter setter =
        reinterpret_cast<PerThreadSetter>(dlsym(RTLD_DEFAULT, "_PyEval_SetProfile"));
    return setter;
}
#endif

// Sets `func` (null: none) as the profile function of `ts`. False when this interpreter cannot do
// that for a thread other than the calling one.
bool SetProfileOn(PyThreadState* ts, Py_tracefunc func) {
#if PY_VERSION_HEX >= 0x030D0000
    if (PerThreadSetter setter = FindPerThreadSetter()) {
        if (setter(ts, func, nullptr) < 0) {
            PyErr_Clear();
        }
        return true;
    }
    if (ts == PyThreadState_Get()) {
        PyEval_SetProfile(func, nullptr);
        return true;
    }
    return false;
#elif PY_VERSION_HEX >= 0x03090000
    if (_PyEval_SetProfile(ts, func, nullptr) < 0) {
        PyErr_Clear();  // refused by an audit hook
    }
    return true;
#else
    // 3.8 has no per-thread setter: what PyEval_SetProfile does for the calling thread, for `ts`.
    PyObject* old = ts->c_profileobj;
    ts->c_profilefunc = nullptr;
    ts->c_profileobj = nullptr;
    ts->use_tracing = ts->c_tracefunc != nullptr;
    Py_XDECREF(old);
    ts->c_profilefunc = func;
    ts->use_tracing = func != nullptr || ts->c_tracefunc != nullptr;
    return true;
#endif
}

template <typename F>
void ForEachThread(F&& visit) {
    PyThreadState* current = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x03090000
    PyInterpreterState* interp = PyThreadState_GetInterpreter(current);
#else
    PyInterpreterState* interp = current->interp;
#endif
    for (PyThreadState* ts = PyInterpreterState_ThreadHead(interp); ts != nullptr;
         ts = PyThreadState_Next(ts)) {
        visit(ts);
    }
}

int EventOfName(PyObject* name) {
    static const struct {
        const char* text;
        int what;
    } names[] = {{"call", PyTrace_CALL},
                 {"return", PyTrace_RETURN},
                 {"c_call", PyTrace_C_CALL},
                 {"c_return", PyTrace_C_RETURN}};
    if (name != nullptr && PyUnicode_Check(name)) {
        for (const auto& entry : names) {
            if (PyUnicode_CompareWithASCIIString(name, entry.text) == 0) {
                return entry.what;
            }
        }
    }
    return -1;
}

// threading makes every thread it starts call sys.setprofile(hook), so this runs, as a Python-level
// profile function, for the first profiling event of each new thread. It moves the thread to the C
// function and hands that first event on (usually the call of the thread's run()).
PyObject* ThreadHookCall(PyObject* /*self*/, PyObject* args) try {
    PyObject* frame = nullptr;
    PyObject* event = nullptr;
    PyObject* arg = nullptr;
    if (!PyArg_UnpackTuple(args, "profile", 3, 3, &frame, &event, &arg)) {
        return nullptr;
    }
    PyThreadState* current = PyThreadState_Get();
    if (!g_registered) {
        SetProfileOn(current, nullptr);
        Py_RETURN_NONE;
    }
    SetProfileOn(current, ProfileFunc);
    int what = EventOfName(event);
    if (what >= 0 && PyFrame_Check(frame)) {
        ProfileFunc(nullptr, reinterpret_cast<PyFrameObject*>(frame), what, arg);
    }
    Py_RETURN_NONE;
} catch (...) {
    ReportCaughtException("threading's profile hook", "a thread started while tracing may not be traced");
    Py_RETURN_NONE;
}

PyMethodDef g_threadHookDef = {"tarvex_thread_profile", ThreadHookCall, METH_VARARGS,
                               "Moves a new thread to tarvex's C profile function."};

// Sets threading's profile hook without running Python code, so no profiling event comes of it.
void InstallThreadHook() {
    PyObject* threading = PyImport_ImportModule("threading");
    if (threading == nullptr) {
        PyErr_Clear();
        return;
    }
    if (g_threadHook == nullptr) {
        g_threadHook = PyCFunction_NewEx(&g_threadHookDef, nullptr, nullptr);
    }
    PyObject* previous = PyObject_GetAttrString(threading, "_profile_hook");
    if (previous == nullptr) {
        PyErr_Clear();
    }
    if (previous != g_threadHook) {
        Py_XDECREF(g_savedThreadHook);
        g_savedThreadHook = previous;
    } else {
        Py_DECREF(previous);
    }
    if (g_threadHook == nullptr || PyObject_SetAttrString(threading, "_profile_hook", g_threadHook) != 0) {
        PyErr_Clear();
    }
    Py_DECREF(threading);
}

// Gives threading back the hook it had, unless someone replaced ours meanwhile.
void RemoveThreadHook() {
    PyObject* threading = PyDict_GetItemString(PyImport_GetModuleDict(), "threading");  // borrowed
    if (threading != nullptr && g_threadHook != nullptr) {
        PyObject* current = PyObject_GetAttrString(threading, "_profile_hook");
        if (current == nullptr) {
            PyErr_Clear();
        } else if (current == g_threadHook) {
            if (PyObject_SetAttrString(threading, "_profile_hook",
                                       g_savedThreadHook != nullptr ? g_savedThreadHook : Py_None) != 0) {
                PyErr_Clear();
            }
        }
        Py_XDECREF(current);
    }
    Py_CLEAR(g_savedThreadHook);
}

}  // namespace

int CountThreadsWithTraceProfile() {
    int count = 0;
    ForEachThread([&count](PyThreadState* ts) { count += ts->c_profilefunc == ProfileFunc ? 1 : 0; });
    return count;
}

void RegisterTraceCb(TraceCallback cb) try {
    Varnis::Faults::Get().registerCalls.fetch_add(1);
    Varnis::PrepareTraceTexts();
    g_monitor = &Varnis::TensorMonitor::GetInstance();
    DirectCallback* direct = cb.target<DirectCallback>();
    g_direct = direct != nullptr ? *direct : nullptr;
    g_callback = std::move(cb);
    g_registered = true;
    // The hook first, so that a thread started while the threads are walked is not missed.
    InstallThreadHook();
    bool everyThread = true;
    ForEachThread(
        [&everyThread](PyThreadState* ts) { everyThread = SetProfileOn(ts, ProfileFunc) && everyThread; });
#if PY_VERSION_HEX >= 0x030C0000
    if (!everyThread) {
        PyEval_SetProfileAllThreads(ProfileFunc, nullptr);
    }
#endif
} catch (...) {
    ReportCaughtException("installing the call tracer", "some threads may not be traced");
}

void UnRegisterTraceCb() try {
    Varnis::Faults::Get().unregisterCalls.fetch_add(1);
    bool everyThread = true;
    // Only our function goes: a thread that set its own profile function meanwhile keeps it.
    ForEachThread([&everyThread](PyThreadState* ts) {
        if (ts->c_profilefunc == ProfileFunc ||
            (g_threadHook != nullptr && ts->c_profileobj == g_threadHook)) {
            everyThread = SetProfileOn(ts, nullptr) && everyThread;
        }
    });
#if PY_VERSION_HEX >= 0x030C0000
    if (!everyThread) {
        PyEval_SetProfileAllThreads(nullptr, nullptr);
    }
#endif
    RemoveThreadHook();
    g_registered = false;
    g_direct = nullptr;
    g_callback = nullptr;
} catch (...) {
    ReportCaughtException("removing the call tracer", "some threads may keep its profile function");
}

}  // namespace Utility
