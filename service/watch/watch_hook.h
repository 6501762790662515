// The call tracer's return path hands control to change detection of watched ranges here.
#ifndef TARVEX_SERVICE_WATCH_HOOK_H
#define TARVEX_SERVICE_WATCH_HOOK_H

#include <string>

#include "host_interface/tensor_monitor.h"

namespace Varnis {

// Compares every watched range with its last dump and dumps the changed ones, naming `caller` (the
// readable name of the function that just returned). Runs on the traced thread with the interpreter
// lock held. Callers test TensorMonitor::GetInstance().WatchedCount() first, so an unwatched process
// pays one relaxed load per event.
void CheckWatchedAfterReturn(const std::string& caller);

}  // namespace Varnis

#endif
