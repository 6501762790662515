// Turns memory capture (alloc_capture.h) on and off to follow the trace switch and the settings:
// capture runs while event tracing is on, the `level` setting holds the memory family and `memory`
// is not off. Its events reach the run of the `output` setting in force, through the draining thread
// (service/store/event_drain.h).
//
// When capture stops (the switch, the settings, or the process's exit), every event made until then
// is queued before the call returns, and one log line says what the capture saw and lost; a loss is
// said on standard error as well.
//
// Locks: the switch's own, taken before the settings' and the run registry's; never held by an
// allocation hook.
#ifndef TARVEX_SERVICE_MEMORY_MEMORY_SWITCH_H
#define TARVEX_SERVICE_MEMORY_MEMORY_SWITCH_H

namespace Varnis {

// Brings capture in line with the trace switch and the settings now in force. Called after either
// changed, by a thread that holds none of the service's locks.
void UpdateMemoryCapture();
// Stops capture for good at the end of the process (its exit, or the end of the last thread of a
// child forked from a thread): the draining thread must not be the one that keeps it alive.
void EndMemoryCapture();
// In a forked child (fork handling, after the store was reset): capture goes on, into the child's
// own run, drained by the child's own thread.
void MemoryCaptureInChild();

}  // namespace Varnis

#endif
