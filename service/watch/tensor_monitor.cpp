// The registry of watched ranges and their dump settings; the work behind them is in tensor_watch.cpp.
#include "host_interface/tensor_monitor.h"

#include "service/faults.h"
#include "service/watch/tensor_watch.h"

namespace Varnis {

void TensorMonitor::AddWatchTensor(MonitoredTensor& tensor) {
    Faults::Get().NoteWatchCall("AddWatchTensor", tensor.ptr, std::to_string(tensor.size));
    TensorWatchEngine::Add(tensor);
}

void TensorMonitor::DeleteWatchTensor(MonitoredTensor& tensor) {
    Faults::Get().NoteWatchCall("DeleteWatchTensor", tensor.ptr, std::to_string(tensor.size));
    TensorWatchEngine::Remove(tensor);
}

TensorDumper::TensorDumper() : watch_(new WatchState()) {
    Faults::Get().dumperBuilt.fetch_add(1);
    BuiltFlag().store(true, std::memory_order_release);
}

TensorDumper::~TensorDumper() = default;

void TensorDumper::SetDumpNums(unsigned long ptr, int nums) {
    Faults::Get().NoteWatchCall("SetDumpNums", ptr, std::to_string(nums));
    std::lock_guard<std::mutex> lock(mutex_);
    dumpNums_[ptr] = nums;
}

void TensorDumper::SetDumpName(unsigned long ptr, std::string name) {
    Faults::Get().NoteWatchCall("SetDumpName", ptr, name);
    std::lock_guard<std::mutex> lock(mutex_);
    dumpNames_[ptr] = std::move(name);
}

void TensorDumper::DeleteDumpNums(unsigned long ptr) {
    Faults::Get().NoteWatchCall("DeleteDumpNums", ptr, "");
    std::lock_guard<std::mutex> lock(mutex_);
    dumpNums_.erase(ptr);
}

void TensorDumper::DeleteDumpName(unsigned long ptr) {
    Faults::Get().NoteWatchCall("DeleteDumpName", ptr, "");
    std::lock_guard<std::mutex> lock(mutex_);
    dumpNames_.erase(ptr);
}

}  // namespace Varnis
