#include "service/fork_guard.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "host_interface/config_manager.h"
#include "host_interface/tensor_monitor.h"
#include "host_interface/utility.h"
#include "service/memory/memory_switch.h"
#include "service/store/event_drain.h"
#include "service/store/process_info.h"
#include "service/store/run_store.h"
#include "service/trace/trace_text.h"

namespace Varnis {
namespace {

// What this thread's fork() locked: only what exists is locked (nothing is made for a fork), and
// exactly that is unlocked after it.
struct Held {
    bool config = false;
    bool monitor = false;
    bool dumper = false;
    bool texts = false;
    bool drain = false;
    bool fromMainThread = true;
};
thread_local Held t_held;

// A child forked from a thread other than the main one has no main() to return from: it ends when
// its last thread does, and the service's threads must not be the ones left. When the forking thread
// ends there, this commits and closes every run and ends the store's threads.
void QuiesceAtThreadEnd(void* /*value*/) {
    EndMemoryCapture();
    StopEventDrain();
    QuiesceStore();
}

pthread_key_t g_threadEndKey;
const bool g_threadEndKeyMade = pthread_key_create(&g_threadEndKey, QuiesceAtThreadEnd) == 0;

}  // namespace

void ForkGuard::UnlockSingletons() {
    const Held& held = t_held;
    if (held.dumper) {
        TensorDumper::GetInstance().mutex_.unlock();
    }
    if (held.monitor) {
        TensorMonitor::GetInstance().mutex_.unlock();
    }
    if (held.config) {
        ConfigManager::Instance().mutex_.unlock();
    }
}

void ForkGuard::Prepare() {
    Held& held = t_held;
    held.fromMainThread = ::syscall(SYS_gettid) == ::getpid();
    // First: a drain may wait for room that the writer makes, and the writer is held below.
    held.drain = HoldDrainForFork();
    held.config = ConfigManager::Built();
    if (held.config) {
        ConfigManager::Instance().mutex_.lock();
    }
    held.monitor = TensorMonitor::Built();
    if (held.monitor) {
        TensorMonitor::GetInstance().mutex_.lock();
    }
    held.dumper = TensorDumper::Built();
    if (held.dumper) {
        TensorDumper::GetInstance().mutex_.lock();
    }
    LockStoreForFork();
    held.texts = LockTraceTexts();
}

void ForkGuard::Parent() {
    const Held& held = t_held;
    if (held.texts) {
        UnlockTraceTexts();
    }
    UnlockStoreForFork();
    UnlockSingletons();
    if (held.drain) {
        ReleaseDrainAfterFork();
    }
}

void ForkGuard::Child() {
    const Held& held = t_held;
    // The forking thread is the child's only thread; its cached ids are the parent's.
    Utility::CurrentThreadIds() = Utility::ThreadIdCache{};
    if (held.texts) {
        UnlockTraceTexts();
    }
    ResetStoreInChild();
    ProcessInfoInChild();
    UnlockSingletons();
    MemoryCaptureInChild();  // needs the settings and the child's store
    if (!held.fromMainThread && g_threadEndKeyMade) {
        pthread_setspecific(g_threadEndKey, reinterpret_cast<void*>(1));
    }
}

namespace {
// Registered when the library is loaded; it creates nothing on disk.
const int g_registered = pthread_atfork(ForkGuard::Prepare, ForkGuard::Parent, ForkGuard::Child);
}  // namespace

}  // namespace Varnis
