// Which calls the call tracer is handed: the filters of the settings (skip_imports, include, exclude,
// max_depth), judged in the profile function before any record is made, and min_duration, judged by
// the python_trace handler before a finished call becomes a row.
//
// A call left out by include or exclude is left out alone: what it calls is judged on its own and,
// kept, nests under the nearest kept caller (rows nest by their times). A call inside the import
// machinery or deeper than max_depth is left out with everything it calls. A __torch_dispatch__ call
// is always kept, so that the tracer's ignoring of what runs inside it stays exact.
#ifndef TARVEX_SERVICE_TRACE_CALL_FILTER_H
#define TARVEX_SERVICE_TRACE_CALL_FILTER_H

#include <Python.h>
#include <frameobject.h>

#include <atomic>
#include <cstdint>

#include "host_interface/config_manager.h"
#include "service/trace/trace_text.h"

namespace Varnis {

enum class CallVerdict : uint8_t {
    KEEP,
    LEAVE_OUT,       // this call only
    LEAVE_OUT_TREE,  // this call and everything it calls
};

namespace CallFilterDetail {
struct Filters;
// Null while no filter of the profile function is in force. Interpreter lock held.
__attribute__((visibility("hidden"))) inline const Filters* active = nullptr;
__attribute__((visibility("hidden"))) inline std::atomic<uint64_t> minDurationNs{0};
CallVerdict JudgeCallSlow(PyFrameObject* frame, const TraceText& text, uint32_t depth);
bool KeepBuiltinSlow(PyFrameObject* caller, uint32_t depth);
}  // namespace CallFilterDetail

// Takes the filters of `config`: called when the profile function is installed, interpreter lock held.
void TakeCallFilters(const Config& config);

// The verdict on the call of `frame`, whose texts are `text`, made with `depth` calls open on the
// thread below it.
inline CallVerdict JudgeCall(PyFrameObject* frame, const TraceText& text, uint32_t depth) {
    return CallFilterDetail::active == nullptr ? CallVerdict::KEEP
                                               : CallFilterDetail::JudgeCallSlow(frame, text, depth);
}

// Whether a built-in called from `caller` with `depth` calls open below it is kept (judged by its
// caller's file or module, and the depth).
inline bool KeepBuiltin(PyFrameObject* caller, uint32_t depth) {
    return CallFilterDetail::active == nullptr || CallFilterDetail::KeepBuiltinSlow(caller, depth);
}

// Whether a finished call of these times is too short to be stored. Any thread.
inline bool TooShortToStore(uint64_t startNs, uint64_t endNs) {
    const uint64_t min = CallFilterDetail::minDurationNs.load(std::memory_order_relaxed);
    return min != 0 && startNs != 0 && endNs >= startNs && endNs - startNs < min;
}

}  // namespace Varnis

#endif
