#include "service/fork_guard.h"

#include <pthread.h>

#include "host_interface/config_manager.h"
#include "host_interface/tensor_monitor.h"
#include "host_interface/utility.h"
#include "service/trace/trace_text.h"

namespace Varnis {

void ForkGuard::Prepare() {
    ConfigManager::Instance().mutex_.lock();
    TensorMonitor::GetInstance().mutex_.lock();
    TensorDumper::GetInstance().mutex_.lock();
    LockRegistry();
    LockTraceTexts();
}

void ForkGuard::Parent() {
    UnlockTraceTexts();
    UnlockRegistry();
    TensorDumper::GetInstance().mutex_.unlock();
    TensorMonitor::GetInstance().mutex_.unlock();
    ConfigManager::Instance().mutex_.unlock();
}

void ForkGuard::Child() {
    // The forking thread is the child's only thread; its cached ids are the parent's.
    Utility::CurrentThreadIds() = Utility::ThreadIdCache{};
    UnlockTraceTexts();
    AbandonRunsInChild();
    TensorDumper::GetInstance().mutex_.unlock();
    TensorMonitor::GetInstance().mutex_.unlock();
    ConfigManager::Instance().mutex_.unlock();
}

namespace {
// Registered when the library is loaded; it creates nothing on disk.
const int g_registered = pthread_atfork(ForkGuard::Prepare, ForkGuard::Parent, ForkGuard::Child);
}  // namespace

}  // namespace Varnis
