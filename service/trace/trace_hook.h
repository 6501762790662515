// What the service's tests may ask of the profile-function installation.
#ifndef TARVEX_SERVICE_TRACE_HOOK_H
#define TARVEX_SERVICE_TRACE_HOOK_H

namespace Utility {

// Threads of the calling thread's interpreter whose profile function is the call tracer's.
// Interpreter lock held.
int CountThreadsWithTraceProfile();

}  // namespace Utility

#endif
