// Keeps the service usable in a forked child: the locks the child needs are taken around fork(),
// and the child drops the parent's runs, threads and id caches.
//
// Lock order, everywhere in the service (never take an earlier one while holding a later one):
//   the memory switch, the event drain's control and drain locks,
//   ConfigManager, TensorMonitor, TensorDumper,
//   the writer's control (starting and ending the store's threads), the run registry,
//   the writer's busy lock, the checkpointer's busy lock,
//   a run's folder lock, the trace text table, a run's queue lock,
//   and leaf locks that are held around no other: the writer's wake lock, the checkpointer's queue,
//   the first store error.
// Prepare takes the singletons' locks (of those that exist), the registry, both busy locks and the
// trace text table, so no writer or checkpointer thread is inside SQLite or the allocator while
// fork() copies the process. A run's own locks are not needed: the child abandons the parent's runs.
#ifndef TARVEX_SERVICE_FORK_GUARD_H
#define TARVEX_SERVICE_FORK_GUARD_H

namespace Varnis {

struct ForkGuard {
    static void Prepare();
    static void Parent();
    static void Child();

private:
    static void UnlockSingletons();
};

}  // namespace Varnis

#endif
