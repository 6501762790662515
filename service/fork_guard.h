// Keeps the service usable in a forked child: the locks the child needs are taken around fork(),
// and the child drops the parent's runs and id caches.
//
// Lock order, everywhere in the service: ConfigManager, TensorMonitor, TensorDumper, run registry,
// a run's busy locks (writer, then checkpointer), the trace text table, then a run's queue lock.
// Never take an earlier one while holding a later one. Prepare takes all but the queue locks, so no
// writer or checkpointer thread is inside SQLite or the allocator while fork() copies the process.
#ifndef TARVEX_SERVICE_FORK_GUARD_H
#define TARVEX_SERVICE_FORK_GUARD_H

namespace Varnis {

struct ForkGuard {
    static void Prepare();
    static void Parent();
    static void Child();

    static void LockRegistry();
    static void UnlockRegistry();
    static void AbandonRunsInChild();
};

}  // namespace Varnis

#endif
