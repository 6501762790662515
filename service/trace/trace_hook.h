// The call tracer's profile function, on every thread of the interpreter.
#ifndef TARVEX_SERVICE_TRACE_HOOK_H
#define TARVEX_SERVICE_TRACE_HOOK_H

#include "host_interface/utility.h"

namespace Utility {

// What Utility::RegisterTraceCb and UnRegisterTraceCb do: install the profile function on every
// interpreter thread, now and later, with events reaching `cb`; remove it from every thread, after
// which `cb` is called no more.
// While the steps setting windows the calls, the profile function is on the threads only inside a
// window (call_window.h).
void InstallTraceHook(TraceCallback cb);
void RemoveTraceHook();

// Whether the call tracer is registered, and whether its profile function is on the threads now.
// Interpreter lock held.
bool CallTracerRegistered();
bool CallTracerAttached();

// Puts the profile function on the threads or takes it off, as the window of the running step says,
// when the tracer is registered; a TRACE row (CALLS_ON, CALLS_OFF) says so. Interpreter lock held.
void SyncCallWindow();

// Threads of the calling thread's interpreter whose profile function is the call tracer's.
// Interpreter lock held.
int CountThreadsWithTraceProfile();

// Keeps the thread whose identifier (threading.get_ident()) is `ident` out of the call tracer, now
// and at every later registration, or lets it in again: for tarvex's own helper threads, whose calls
// are not the program's. Interpreter lock held.
void SetThreadUntraced(unsigned long ident, bool untraced);

}  // namespace Utility

#endif
