#include "service/store/event_rows.h"

#include <Python.h>
#include <frameobject.h>  // the frame accessors, which Python.h brings only from 3.11 on

#include <execinfo.h>

#include <iterator>
#include <string>

#include "event_trace/describe_trace.h"
#include "host_interface/config_manager.h"
#include "host_interface/event_trace_manager.h"
#include "host_interface/utility.h"
#include "service/py_helpers.h"
#include "service/store/run_store.h"
#include "service/thread_context.h"
#include "service/store/event_drain.h"
#include "service/text_util.h"

namespace Varnis {
namespace {

// The deepest c_stack the settings allow.
constexpr uint32_t MAX_STACK_FRAMES = 64;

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

}  // namespace

ServiceEvent MakeServiceEvent(RecordType family, EventKind kind, uint8_t type) {
    ServiceEvent event;
    event.family = family;
    event.kind = kind;
    event.type = type;
    event.time = NowNs();
    event.pid = Utility::GetPid();
    event.tid = Utility::GetTid();
    return event;
}

bool RecordServiceEvent(const ServiceEvent& event) {
    if (!EventTraceManager::Instance().IsRecordEnabled(event.family)) {
        return true;
    }
    ServiceScope scope;  // what is allocated here is the service's, never a memory event
    const Config config = ConfigManager::Instance().GetConfig();
    Run* run = RunFor(config.output);
    if (run == nullptr) {
        return false;
    }
    // Without the draining thread (the system refuses threads) the record waits in the buffer for
    // the next flush or the exit, which drain on their own thread.
    StartEventDrain();

    EventRecord record{};
    record.route = run->Route();  // the run of the settings this thread read, whatever others publish
    record.time = event.time;
    record.tid = event.tid;
    record.pid = static_cast<int32_t>(event.pid);
    record.ptr = event.ptr;
    record.size = event.size;
    record.number = event.number;
    record.kind = event.kind;
    record.type = event.type;
    EventPayload payload;
    payload.texts[TEXT_NAME] = event.name;
    payload.texts[TEXT_CALLER] = event.caller;
    payload.texts[TEXT_ERROR] = event.error;
    payload.texts[TEXT_ATTRS] = event.attrs;
    payload.texts[TEXT_CONTENT] = event.content;
    std::string pyStack;
    if (HoldsInterpreterLock()) {
        record.owner = InternOwnerText(DescribeTrace::GetInstance().GetDescribe());
        if (config.pyStackDepth > 0) {
            pyStack = PythonStack(config.pyStackDepth);
            payload.texts[TEXT_PY_STACK] = pyStack;
        }
    }
    // Room for the frames asked for and for the service's own frames above them.
    void* frames[MAX_STACK_FRAMES + 32];
    if (config.cStackDepth > 0) {
        payload.cFrames = frames;
        payload.cCount = static_cast<uint32_t>(backtrace(frames, static_cast<int>(std::size(frames))));
        payload.cKeep = config.cStackDepth;
    }
    return PushEvent(record, &payload);
}

}  // namespace Varnis
