// The C profile function of the call tracer: installed on every thread of the interpreter, those
// running at registration and those that threading starts later, and removed from all of them.
//
// The profile object that goes with it on a thread (what the interpreter hands back on every event,
// and what sys.getprofile() answers) is a link: it holds the profile function the thread had before
// (sys.setprofile, cProfile), which then runs after the tracer on every event and is given back when
// tracing stops. Set again with sys.setprofile (the save-and-restore idiom), a link is called as a
// Python-level profile function, and puts its thread back on the tracer. threading's profile hook,
// while tracing, is a link too: it moves each new thread to the tracer, before the program's own hook.
#include <dlfcn.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "host_interface/utility.h"

#include <frameobject.h>

#include <cstdio>

#include "host_interface/config_manager.h"
#include "host_interface/tensor_monitor.h"
#include "service/store/event_rows.h"
#include "service/test_points.h"
#include "service/py_helpers.h"
#include "service/trace/call_filter.h"
#include "service/trace/call_window.h"
#include "service/trace/called_frames.h"
#include "service/trace/trace_hook.h"
#include "service/thread_context.h"
#include "service/trace/trace_text.h"
#include "service/watch/tensor_watch.h"

namespace Utility {
namespace {

// The plain function the tracer registers, called without the argument copies of std::function.
using DirectCallback = void (*)(const std::string&, const std::string&, Varnis::PyTraceType, unsigned long);

TraceCallback g_callback;
DirectCallback g_direct = nullptr;
bool g_wanted = false;      // the tracer registered its callback
bool g_registered = false;  // and the profile function is on the threads (inside a call window)
Varnis::TensorMonitor* g_monitor = nullptr;

// What runs after the tracer on a thread. `next` null with `nextObj` set: a Python-level function,
// which the interpreter runs through its trampoline, known once a link is called by it.
struct ProfileLink {
    PyObject ob_base;
    Py_tracefunc next;
    PyObject* nextObj;  // strong
};

struct Chain {
    Py_tracefunc func;
    PyObject* obj;  // borrowed
};

void LinkDealloc(PyObject* self) {
    Py_XDECREF(reinterpret_cast<ProfileLink*>(self)->nextObj);
    Py_TYPE(self)->tp_free(self);
}

PyObject* LinkCall(PyObject* self, PyObject* args, PyObject* kwargs);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject MakeLinkType() {
    PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "tarvex.CallTracer";
    type.tp_basicsize = sizeof(ProfileLink);
    type.tp_dealloc = LinkDealloc;
    type.tp_call = LinkCall;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = "The call tracer as this thread's profile function; sys.setprofile() with it puts it back.";
    return type;
}
#pragma GCC diagnostic pop

PyTypeObject g_linkType = MakeLinkType();
PyObject* g_plain = nullptr;       // the link of a thread that had no profile function; never freed
PyObject* g_threadHook = nullptr;  // threading's profile hook while registered, chaining the one it replaced

bool IsLink(PyObject* obj) {
    return obj != nullptr && Py_TYPE(obj) == &g_linkType;
}

// A new reference to a link that runs `chain` after the tracer, or null with a Python error set.
PyObject* NewLink(Chain chain) {
    if (chain.func == nullptr && chain.obj == nullptr) {
        Py_INCREF(g_plain);
        return g_plain;
    }
    ProfileLink* link = PyObject_New(ProfileLink, &g_linkType);
    if (link == nullptr) {
        return nullptr;
    }
    link->next = chain.func;
    link->nextObj = chain.obj;
    Py_XINCREF(chain.obj);
    return reinterpret_cast<PyObject*>(link);
}

int RunChained(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg);

void HandOn(const Varnis::TraceText& text, int what) {
    const auto type = static_cast<Varnis::PyTraceType>(what);
    if (g_direct != nullptr) {
        g_direct(text.key, text.detail, type, 0);
    } else if (g_callback) {
        g_callback(text.key, text.detail, type, 0);
    }
}

// Notes the call of `frame` and whether the filters let it through to the tracer.
bool NotePythonCall(PyFrameObject* frame, const Varnis::TraceText& text) {
    if (Varnis::InSkippedSubtree()) {
        Varnis::PushCalledFrame(frame, false);
        return false;
    }
    const Varnis::CallVerdict verdict = Varnis::JudgeCall(frame, text, Varnis::CalledDepth());
    Varnis::PushCalledFrame(frame, verdict == Varnis::CallVerdict::KEEP);  // a call not noted is not handed on
    if (verdict == Varnis::CallVerdict::LEAVE_OUT_TREE) {
        Varnis::SkipInsideLastCall();
    }
    return verdict == Varnis::CallVerdict::KEEP;
}

bool NoteBuiltinCall(PyFrameObject* caller, PyObject* callable) {
    const bool kept = !Varnis::InSkippedSubtree() && Varnis::KeepBuiltin(caller, Varnis::CalledDepth());
    Varnis::PushCalledBuiltin(callable, kept);
    return kept;
}

// `obj` is the thread's link.
int ProfileFunc(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) {
    try {
        switch (what) {
            case PyTrace_CALL: {
                const Varnis::TraceText& text = Varnis::CodeText(Varnis::CodeOf(frame));
                const bool kept = NotePythonCall(frame, text);
                Varnis::PushPythonCall(&text);  // what memory events on this thread name as caller
                if (kept) {
                    HandOn(text, what);
                }
                break;
            }
            case PyTrace_RETURN: {
                bool seen = false;
                const bool handOn = Varnis::PopCalledFrame(frame, seen);
                if (!seen && !handOn) {
                    break;
                }
                const Varnis::TraceText& text = Varnis::CodeText(Varnis::CodeOf(frame));
                if (seen) {
                    Varnis::PopPythonCall(&text);
                }
                if (handOn) {
                    HandOn(text, what);
                }
                // Watched ranges are checked at every seen return, kept by the filters or not.
                if (g_monitor->WatchedCount() != 0) {
                    Varnis::CheckWatchedAfterReturn(text.funcInfo);
                }
                break;
            }
            case PyTrace_C_CALL:
                if (NoteBuiltinCall(frame, arg)) {
                    HandOn(Varnis::BuiltinText(arg), what);
                }
                break;
            case PyTrace_C_RETURN:
            case PyTrace_C_EXCEPTION: {
                // A built-in that raises has ended as surely as one that returns. Delivered as a
                // return, its call pairs and the calls around it keep pairing; otherwise every
                // enclosing return on the thread would become an unmatched row and their calls stay
                // open until stop().
                const bool handOn = Varnis::PopCalledBuiltin(arg);
                const bool watched = g_monitor->WatchedCount() != 0;
                if (handOn || watched) {
                    const Varnis::TraceText& text = Varnis::BuiltinText(arg);
                    if (handOn) {
                        HandOn(text, PyTrace_C_RETURN);
                    }
                    if (watched) {
                        Varnis::CheckWatchedAfterReturn(text.funcInfo);
                    }
                }
                break;
            }
            default:
                break;
        }
    } catch (...) {
        ReportCaughtException("the call tracer's profile function", "traced calls are lost or unpaired");
    }
    return reinterpret_cast<ProfileLink*>(obj)->next == nullptr ? 0 : RunChained(obj, frame, what, arg);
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

// Sets `func` with `obj` (null: none) as the profile function of `ts`. False when this interpreter
// cannot do that for a thread other than the calling one.
bool SetProfileOn(PyThreadState* ts, Py_tracefunc func, PyObject* obj) {
    // The setters drop the thread's old object before they take the new one, which may be the same
    // object or hold the only other reference to it.
    PyObject* old = ts->c_profileobj;
    Py_XINCREF(old);
    bool set = true;
#if PY_VERSION_HEX >= 0x030D0000
    if (PerThreadSetter setter = FindPerThreadSetter()) {
        if (setter(ts, func, obj) < 0) {
            PyErr_Clear();
        }
    } else if (ts == PyThreadState_Get()) {
        PyEval_SetProfile(func, obj);
    } else {
        set = false;
    }
#elif PY_VERSION_HEX >= 0x03090000
    if (_PyEval_SetProfile(ts, func, obj) < 0) {
        PyErr_Clear();  // refused by an audit hook
    }
#else
    // 3.8 has no per-thread setter: what PyEval_SetProfile does for the calling thread, for `ts`.
    ts->c_profilefunc = nullptr;
    ts->c_profileobj = nullptr;
    ts->use_tracing = ts->c_tracefunc != nullptr;
    Py_XDECREF(old);
    Py_XINCREF(obj);
    ts->c_profileobj = obj;
    ts->c_profilefunc = func;
    ts->use_tracing = func != nullptr || ts->c_tracefunc != nullptr;
#endif
    Py_XDECREF(old);
    return set;
}

// What the thread would run without the tracer: its profile function now, or, when that is a link
// (set with sys.setprofile, so run through the interpreter's trampoline), what the link chains.
Chain ChainOf(PyThreadState* ts) {
    if (!IsLink(ts->c_profileobj)) {
        return {ts->c_profilefunc, ts->c_profileobj};
    }
    auto* link = reinterpret_cast<ProfileLink*>(ts->c_profileobj);
    if (link->next == nullptr && link->nextObj != nullptr && ts->c_profilefunc != ProfileFunc) {
        link->next = ts->c_profilefunc;  // the trampoline, the same for every thread
    }
    return {link->next, link->nextObj};
}

// Threads kept out of the tracer (SetThreadUntraced). Few, and only touched with the interpreter
// lock held.
std::vector<unsigned long>& UntracedThreads() {
    static std::vector<unsigned long>* idents = new std::vector<unsigned long>();
    return *idents;
}

bool IsUntraced(const PyThreadState* ts) {
    const std::vector<unsigned long>& idents = UntracedThreads();
    return std::find(idents.begin(), idents.end(), ts->thread_id) != idents.end();
}

// Threads the tracer was put on since it was attached, so that one found with no profile function
// at all is known to have had it taken off (another profiler: torch.profiler's stack recording ends
// by setting none on every thread). Interpreter lock held.
// Thread identifiers are reused once threads end, so the set stays as large as the most threads alive.
std::unordered_set<unsigned long>& AdoptedThreads() {
    static std::unordered_set<unsigned long>* idents = new std::unordered_set<unsigned long>();
    return *idents;
}

// A thread the tracer was on that another profiler left with no profile function at all.
bool TakenOff(const PyThreadState* ts) {
    return ts->c_profilefunc == nullptr && AdoptedThreads().count(ts->thread_id) != 0 && !IsUntraced(ts);
}

// Times the profile function was put back on threads that had it taken off, since attached.
int g_retaken = 0;

// Puts `ts` on the tracer, before what it runs now. False when this interpreter cannot set the
// function of another thread. A thread whose link cannot be made keeps its own function.
bool Adopt(PyThreadState* ts) {
    if (ts->c_profilefunc == ProfileFunc || IsUntraced(ts)) {
        return true;
    }
    PyObject* link = nullptr;
    if (IsLink(ts->c_profileobj)) {
        ChainOf(ts);  // learns the trampoline
        link = ts->c_profileobj;
        Py_INCREF(link);
    } else {
        link = NewLink(ChainOf(ts));
    }
    if (link == nullptr) {
        PyErr_Clear();
        ReportFailure("chaining a thread's own profile function", "out of memory",
                      "that thread is not traced");
        return true;
    }
    const bool set = SetProfileOn(ts, ProfileFunc, link);
    Py_DECREF(link);
    if (set) {
        AdoptedThreads().insert(ts->thread_id);
    }
    return set;
}

int RunChained(PyObject* obj, PyFrameObject* frame, int what, PyObject* arg) {
    auto* link = reinterpret_cast<ProfileLink*>(obj);
    PyThreadState* ts = PyThreadState_Get();
    Py_INCREF(obj);  // the function may drop the thread's reference to it
    const int result = link->next(link->nextObj, frame, what, arg);
    if (g_registered && ts->c_profilefunc != ProfileFunc) {
        // It changed this thread's profile function (the interpreter removes a Python-level one
        // that raises): the tracer goes back on, before whatever the thread has now.
        Varnis::ErrorStash stash;
        Adopt(ts);
    }
    Py_DECREF(obj);
    return result;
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
                 {"c_return", PyTrace_C_RETURN},
                 {"c_exception", PyTrace_C_EXCEPTION}};
    if (name != nullptr && PyUnicode_Check(name)) {
        for (const auto& entry : names) {
            if (PyUnicode_CompareWithASCIIString(name, entry.text) == 0) {
                return entry.what;
            }
        }
    }
    return -1;
}

// A link called as its thread's Python-level profile function: threading set it on a new thread, or
// the program set it back with sys.setprofile. It moves the thread to the tracer (after tracing:
// to what the link chains) and hands on the event that called it.
PyObject* LinkCall(PyObject* self, PyObject* args, PyObject* kwargs) try {
    PyObject* frame = nullptr;
    PyObject* event = nullptr;
    PyObject* arg = nullptr;
    if (kwargs != nullptr || !PyArg_UnpackTuple(args, "profile", 3, 3, &frame, &event, &arg)) {
        PyErr_SetString(PyExc_TypeError, "a profile function takes (frame, event, arg)");
        return nullptr;
    }
    PyThreadState* ts = PyThreadState_Get();
    if (ts->c_profileobj != self || ts->c_profilefunc == ProfileFunc) {
        Py_RETURN_NONE;  // not called by the interpreter on its own thread
    }
    Py_INCREF(self);
    int result = 0;
    const int what = EventOfName(event);
    const bool handOn = what >= 0 && PyFrame_Check(frame);
    auto* frameObj = reinterpret_cast<PyFrameObject*>(frame);
    if (g_registered) {
        Adopt(ts);
        if (handOn && ts->c_profilefunc == ProfileFunc) {
            result = ProfileFunc(ts->c_profileobj, frameObj, what, arg);
        }
    } else {
        const Chain chain = ChainOf(ts);
        SetProfileOn(ts, chain.func, chain.obj);
        if (handOn && chain.func != nullptr) {
            result = chain.func(chain.obj, frameObj, what, arg);
        }
    }
    Py_DECREF(self);
    if (result != 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
} catch (...) {
    ReportCaughtException("a thread's move to the call tracer", "that thread may not be traced");
    Py_RETURN_NONE;
}

// Sets threading's profile hook without running Python code, so no profiling event comes of it.
void InstallThreadHook() {
    PyObject* threading = PyImport_ImportModule("threading");
    if (threading == nullptr) {
        PyErr_Clear();
        return;
    }
    PyObject* previous = PyObject_GetAttrString(threading, "_profile_hook");
    if (previous == nullptr) {
        PyErr_Clear();
    }
    Py_CLEAR(g_threadHook);
    g_threadHook = NewLink({nullptr, previous == Py_None ? nullptr : previous});
    Py_XDECREF(previous);
    if (g_threadHook == nullptr || PyObject_SetAttrString(threading, "_profile_hook", g_threadHook) != 0) {
        PyErr_Clear();
    }
    Py_DECREF(threading);
}

// Gives threading back the hook it had, unless the program replaced ours meanwhile.
void RemoveThreadHook() {
    PyObject* threading = PyDict_GetItemString(PyImport_GetModuleDict(), "threading");  // borrowed
    if (threading != nullptr && g_threadHook != nullptr) {
        PyObject* current = PyObject_GetAttrString(threading, "_profile_hook");
        if (current == nullptr) {
            PyErr_Clear();
        } else if (current == g_threadHook) {
            PyObject* chained = reinterpret_cast<ProfileLink*>(g_threadHook)->nextObj;
            if (PyObject_SetAttrString(threading, "_profile_hook", chained != nullptr ? chained : Py_None) !=
                0) {
                PyErr_Clear();
            }
        }
        Py_XDECREF(current);
    }
    Py_CLEAR(g_threadHook);  // threads that have it still hold it
}

}  // namespace

int CountThreadsWithTraceProfile() {
    int count = 0;
    ForEachThread([&count](PyThreadState* ts) { count += ts->c_profilefunc == ProfileFunc ? 1 : 0; });
    return count;
}

void SetThreadUntraced(unsigned long ident, bool untraced) {
    std::vector<unsigned long>& idents = UntracedThreads();
    idents.erase(std::remove(idents.begin(), idents.end(), ident), idents.end());
    if (!untraced) {
        return;
    }
    idents.push_back(ident);
    ForEachThread([ident](PyThreadState* ts) {
        if (ts->thread_id == ident && ts->c_profilefunc == ProfileFunc) {
            const Chain chain = ChainOf(ts);
            SetProfileOn(ts, chain.func, chain.obj);
        }
    });
}

namespace {

// Puts the profile function on every thread, with the settings' filters.
void Attach() {
    Varnis::PrepareTraceTexts();
    Varnis::ForgetCalledFrames();
    Varnis::ResetPythonCallStacks();
    Varnis::TakeCallFilters(Varnis::ConfigManager::Instance().GetConfig());
    if (g_plain == nullptr) {
        if (PyType_Ready(&g_linkType) < 0 ||
            (g_plain = reinterpret_cast<PyObject*>(PyObject_New(ProfileLink, &g_linkType))) == nullptr) {
            PyErr_Clear();
            ReportFailure("installing the call tracer", "out of memory", "no thread is traced");
            return;
        }
        reinterpret_cast<ProfileLink*>(g_plain)->next = nullptr;
        reinterpret_cast<ProfileLink*>(g_plain)->nextObj = nullptr;
    }
    g_monitor = &Varnis::TensorMonitor::GetInstance();
    g_registered = true;
    // The hook first, so that a thread started while the threads are walked is not missed.
    InstallThreadHook();
    bool everyThread = true;
    ForEachThread([&everyThread](PyThreadState* ts) { everyThread = Adopt(ts) && everyThread; });
#if PY_VERSION_HEX >= 0x030C0000
    if (!everyThread) {
        PyEval_SetProfileAllThreads(ProfileFunc, g_plain);
    }
#endif
}

// Takes the profile function off every thread; each gets back what it had.
void Detach() {
    bool everyThread = true;
    int replaced = 0;
    int removed = 0;
    // A thread whose profile function the program replaced keeps it.
    ForEachThread([&everyThread, &replaced, &removed](PyThreadState* ts) {
        if (ts->c_profilefunc == ProfileFunc || IsLink(ts->c_profileobj)) {
            const Chain chain = ChainOf(ts);
            everyThread = SetProfileOn(ts, chain.func, chain.obj) && everyThread;
        } else if (ts->c_profilefunc != nullptr) {
            ++replaced;
        } else if (TakenOff(ts)) {
            ++removed;
        }
    });
    AdoptedThreads().clear();
#if PY_VERSION_HEX >= 0x030C0000
    if (!everyThread) {
        PyEval_SetProfileAllThreads(nullptr, nullptr);
    }
#endif
    RemoveThreadHook();
    g_registered = false;
    // Memory events name no caller while nothing follows the calls.
    Varnis::ResetPythonCallStacks();
    if (replaced != 0) {
        std::fprintf(stderr,
                     "[tarvex] Warn: %d thread(s) had another profile function set while tracing "
                     "(sys.setprofile, cProfile.enable): their calls since are not in python_trace\n",
                     replaced);
        std::fflush(stderr);
    }
    if (removed != 0) {
        std::fprintf(stderr,
                     "[tarvex] Warn: %d thread(s) had the call tracer taken off by another profiler "
                     "(torch.profiler with with_stack, sys.setprofile(None)), and no step ended after to "
                     "put it back: their calls since are not in python_trace\n",
                     removed);
        std::fflush(stderr);
    }
    g_retaken = 0;
}

// Puts the tracer back on the threads that another profiler left with none (it cannot know it
// displaced ours), at a step end, when nothing else runs Python on them. A thread running another
// profile function keeps it: that profiler is still at work.
void RetakeThreads() {
    int retaken = 0;
    ForEachThread([&retaken](PyThreadState* ts) {
        if (TakenOff(ts) && Adopt(ts)) {
            ++retaken;
        }
    });
    if (retaken == 0) {
        return;
    }
    if (g_retaken++ == 0) {
        std::fprintf(stderr,
                     "[tarvex] Warn: another profiler (torch.profiler with with_stack, sys.setprofile(None)) "
                     "took the call tracer off %d thread(s); it is back on from the end of step %lld: the "
                     "calls in between are not in python_trace, and those open when it was taken have no "
                     "end (said once)\n",
                     retaken, static_cast<long long>(Varnis::CurrentStep() - 1));
        std::fflush(stderr);
    }
}

// The calls of this thread still open get their returns now, so that each pairs.
void CloseOpenCalls() {
    Varnis::CloseHandedOnCalls([](PyObject* object, bool builtin) {
        if (builtin) {
            HandOn(Varnis::BuiltinText(object), PyTrace_C_RETURN);
        } else {
            HandOn(Varnis::CodeText(Varnis::CodeOf(reinterpret_cast<PyFrameObject*>(object))), PyTrace_RETURN);
        }
    });
}

void RecordWindowEdge(bool open) {
    Varnis::RecordServiceEvent(Varnis::MakeServiceEvent(
        Varnis::RecordType::TRACE, Varnis::EventKind::TRACE,
        static_cast<uint8_t>(open ? Varnis::TraceSwitchType::CALLS_ON : Varnis::TraceSwitchType::CALLS_OFF)));
}

}  // namespace

bool CallTracerRegistered() {
    return g_wanted;
}

bool CallTracerAttached() {
    return g_registered;
}

void SyncCallWindow() try {
    const bool windowed = Varnis::CallWindowsSet();
    Varnis::CalledFramesDetail::handUnseenReturns = !windowed;
    if (!g_wanted) {
        return;
    }
    const bool wanted = Varnis::CallsWantedNow();
    if (wanted == g_registered) {
        if (g_registered) {
            RetakeThreads();
        }
        return;
    }
    if (wanted) {
        Attach();
    } else {
        CloseOpenCalls();
        Detach();
    }
    RecordWindowEdge(wanted);
} catch (...) {
    ReportCaughtException("opening or closing a call window", "calls may be recorded outside the window");
}

void InstallTraceHook(TraceCallback cb) try {
    TARVEX_TEST_POINT(Varnis::Faults::Get().registerCalls.fetch_add(1));
    DirectCallback* direct = cb.target<DirectCallback>();
    g_direct = direct != nullptr ? *direct : nullptr;
    g_callback = std::move(cb);
    g_wanted = true;
    Varnis::CalledFramesDetail::handUnseenReturns = !Varnis::CallWindowsSet();
    if (Varnis::CallsWantedNow()) {
        Attach();
    }
} catch (...) {
    ReportCaughtException("installing the call tracer", "some threads may not be traced");
}

void RemoveTraceHook() try {
    TARVEX_TEST_POINT(Varnis::Faults::Get().unregisterCalls.fetch_add(1));
    if (g_registered) {
        Detach();
    }
    g_wanted = false;
    g_direct = nullptr;
    g_callback = nullptr;
} catch (...) {
    ReportCaughtException("removing the call tracer", "some threads may keep its profile function");
}

}  // namespace Utility
