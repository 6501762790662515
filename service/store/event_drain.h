// Moves events out of the producers' buffers (event_buffer.h) into the runs they are meant for: one
// thread of the service ("tarvex-events") drains while events come (started by the first one, kept
// throughout memory capture), and the threads that switch capture off, flush or exit drain what is
// left before they go on.
//
// Rows keep each producing thread's order: one drain at a time formats and queues (the drain lock),
// so two drains never interleave a thread's rows. Queuing waits for room in the run's queue: the
// writer is behind, producers then wait for their buffers, and nothing is dropped.
//
// Locks: the drain lock comes before a run's queue lock and is never taken while holding one.
#ifndef TARVEX_SERVICE_STORE_EVENT_DRAIN_H
#define TARVEX_SERVICE_STORE_EVENT_DRAIN_H

#include <cstdint>

namespace Varnis {

// Starts the draining thread unless it runs. False when the system refuses a thread. Unpinned, the
// thread ends after a while without events (a reporting thread starts it again with its next event);
// `pin` keeps it until StopEventDrain, for producers that cannot start it (the allocation hooks).
bool StartEventDrain(bool pin = false);
// Ends the thread and unpins it, then drains what is left on the calling thread.
void StopEventDrain();
// Drains every buffer into the runs on the calling thread, now.
void DrainEventsNow();
// Says on standard error the events lost since the last time it said any (full buffers with no
// drain, events inside the dynamic loader or on ending threads, no memory, no run).
void SayEventLosses();
// Events that named no run of this process (none published yet), dropped since the process began.
uint64_t UnroutedEvents();
// In a forked child: the parent's thread is not here; `restart` starts the child's own.
void EventDrainInChild(bool restart);
// Before fork(): waits, a short while at most, until no drain is under way, and keeps the next one
// from starting until ReleaseDrainAfterFork (in the parent; the child makes a new drain). A drain
// allocates as it formats rows, and an allocator that does not guard fork() itself (the sanitizers')
// would leave its lock taken in the child. True when held.
bool HoldDrainForFork();
void ReleaseDrainAfterFork();

}  // namespace Varnis

#endif
