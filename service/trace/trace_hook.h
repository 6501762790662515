// What the service's tests may ask of the profile-function installation.
#ifndef TARVEX_SERVICE_TRACE_HOOK_H
#define TARVEX_SERVICE_TRACE_HOOK_H

namespace Utility {

// Threads of the calling thread's interpreter whose profile function is the call tracer's.
// Interpreter lock held.
int CountThreadsWithTraceProfile();

// Keeps the thread whose identifier (threading.get_ident()) is `ident` out of the call tracer, now
// and at every later registration, or lets it in again: for tarvex's own helper threads, whose calls
// are not the program's. Interpreter lock held.
void SetThreadUntraced(unsigned long ident, bool untraced);

}  // namespace Utility

#endif
