// The two threads of the store, shared by every run of the process: the writer, which moves rows into
// the databases and commits them, and the checkpointer, which copies each database's log back into
// it on a connection of its own, so that the writer never waits for that copy or its syncs.
//
// Both start when there is something to write and end once every run's store is closed (after
// IDLE_CLOSE without rows), so a process whose own threads are done is never kept alive by them.
#ifndef TARVEX_SERVICE_STORE_STORE_THREADS_H
#define TARVEX_SERVICE_STORE_STORE_THREADS_H

#include <mutex>

namespace Varnis {

class Run;

namespace StoreThreads {

// Makes sure the writer runs; one atomic load when it does.
void EnsureWriter();
// False while the writer thread cannot be started (the system refuses threads): nobody should wait
// for it then.
bool WriterCanRun();
// Has the writer look at the runs now rather than at its next round.
void WakeWriter();
// Has the checkpointer pass over `run`'s database (writer thread).
void WantCheckpoint(Run* run);
// Held while a run closes its database, so that no checkpoint pass is open on it meanwhile.
std::unique_lock<std::mutex> HoldCheckpointer();
// Lets the writer write, checkpoint and close every run's store, and waits until it has and both
// threads ended. They start again when rows come, unless `final` (process exit).
void Quiesce(bool final);

void LockForFork();
void UnlockForFork();
void ResetInChild();

}  // namespace StoreThreads
}  // namespace Varnis

#endif
