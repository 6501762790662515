// Steps and call windows. A program ends each training step with tarvex.step() (varnis_step); the
// `steps` setting names the steps whose calls the call tracer records. Outside them the profile
// function is off every thread, so the program pays nothing for calls, while event tracing (memory,
// owners, names, watches) goes on: only the call rows are windowed.
//
// At a window's end the calls still open on the thread that ends the step are handed their returns
// then, so each pairs; calls open on other threads stay open (end time 0 when tracing stops). At a
// window's start, returns of calls made before it are never handed on.
#ifndef TARVEX_SERVICE_TRACE_CALL_WINDOW_H
#define TARVEX_SERVICE_TRACE_CALL_WINDOW_H

#include <cstdint>
#include <utility>
#include <vector>

namespace Varnis {

// Whether `step` lies in one of `windows` (inclusive [first, last], last -1: no end); every step
// does when there are none.
bool StepInWindows(int64_t step, const std::vector<std::pair<int64_t, int64_t>>& windows);

// Whether the calls of the step running now are to be recorded, by the settings in force.
bool CallsWantedNow();

// Whether any call window is set.
bool CallWindowsSet();

// Ends the running step: a STEP row (while tracing is on) and the call tracer put in line with the
// window of the next step. Returns the number of the step that ended (steps count from 0).
// Interpreter lock held.
int64_t EndStep();

// The step running now.
int64_t CurrentStep();

}  // namespace Varnis

#endif
