#include "service/store/event_rows.h"

#include <Python.h>
#include <frameobject.h>  // the frame accessors, which Python.h brings only from 3.11 on

#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "event_trace/describe_trace.h"
#include "host_interface/config_manager.h"
#include "host_interface/event_trace_manager.h"
#include "host_interface/utility.h"
#include "service/py_helpers.h"
#include "service/store/run_store.h"
#include "service/native_frames.h"
#include "service/text_util.h"

namespace Varnis {
namespace {

// Owner tags and Python frames are interpreter-lock state: read only by a thread that holds it.
bool HoldsInterpreterLock() {
    return Py_IsInitialized() != 0 && PyGILState_Check() != 0;
}

// The innermost `depth` Python frames of the calling thread, innermost first, as "file:line function"
// joined by ';'.
std::string PythonStack(uint32_t depth) {
    ErrorStash pending;  // a row may be recorded while an exception is in flight: keep it untouched
    std::string out;
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
#if PY_VERSION_HEX >= 0x03090000
    Py_XINCREF(frame);
#endif
    for (uint32_t n = 0; frame != nullptr && n < depth; ++n) {
#if PY_VERSION_HEX >= 0x03090000
        PyCodeObject* code = PyFrame_GetCode(frame);  // new reference
#else
        PyCodeObject* code = frame->f_code;
#endif
        const char* file = PyUnicode_AsUTF8(code->co_filename);
        const char* name = file != nullptr ? PyUnicode_AsUTF8(code->co_name) : nullptr;
        if (file == nullptr || name == nullptr) {
            PyErr_Clear();  // a name without a UTF-8 form; keep the frame visible
            file = file != nullptr ? file : "?";
            name = "?";
        }
        if (!out.empty()) {
            out.push_back(';');
        }
        out += file;
        out.push_back(':');
        out += std::to_string(PyFrame_GetLineNumber(frame));
        out.push_back(' ');
        out += name;
#if PY_VERSION_HEX >= 0x03090000
        Py_DECREF(code);
        PyFrameObject* back = PyFrame_GetBack(frame);  // new reference
        Py_DECREF(frame);
        frame = back;
#else
        frame = frame->f_back;
#endif
    }
#if PY_VERSION_HEX >= 0x03090000
    Py_XDECREF(frame);
#endif
    return out;
}

// The innermost `depth` native frames of the calling thread outside this library, innermost first,
// joined by ';'.
std::string NativeStack(uint32_t depth) {
    // Room for the requested frames and for this library's own frames above them.
    constexpr int ROOM = 64 + 32;
    void* frames[ROOM];
    const int count = backtrace(frames, ROOM);
    return NativeStackText(static_cast<uint32_t>(count), depth, [&frames](uint32_t i) { return frames[i]; });
}

}  // namespace

void AppendThreadContext(AttrList& attrs) {
    const Config config = ConfigManager::Instance().GetConfig();
    const bool holdsLock = HoldsInterpreterLock();
    if (holdsLock) {
        std::string owner = DescribeTrace::GetInstance().GetDescribe();
        if (!owner.empty()) {
            attrs.emplace_back("owner", std::move(owner));
        }
    }
    if (config.pyStackDepth > 0 && holdsLock) {
        attrs.emplace_back("py_stack", PythonStack(config.pyStackDepth));
    }
    if (config.cStackDepth > 0) {
        attrs.emplace_back("c_stack", NativeStack(config.cStackDepth));
    }
}

bool RecordEventRow(RecordType type, DumpRow row, AttrList attrs) {
    if (!EventTraceManager::Instance().IsRecordEnabled(type)) {
        return true;
    }
    Run* run = CurrentRun();
    if (run == nullptr) {
        return false;
    }
    AppendThreadContext(attrs);
    row.attr = FormatAttr(attrs);
    return run->PushDump(std::move(row));
}

}  // namespace Varnis
