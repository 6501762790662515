// The registry of watched ranges and their dump settings; the work behind them is in tensor_watch.cpp.
#include "host_interface/tensor_monitor.h"

#include "host_interface/utility.h"
#include "service/test_points.h"
#include "service/watch/tensor_watch.h"

namespace Varnis {

// A function try block: any exception while adding is caught and reported, never reaching the
// caller, and the range then stays unwatched.
void TensorMonitor::AddWatchTensor(MonitoredTensor& tensor) try {
    TARVEX_TEST_POINT(Faults::Get().NoteWatchCall("AddWatchTensor", tensor.ptr, std::to_string(tensor.size)));
    TensorWatchEngine::Add(tensor);
} catch (...) {
    Utility::ReportCaughtException("TensorMonitor::AddWatchTensor", "the range is not watched");
}

// As with adding, an exception is reported here; the range may then still be watched and compared
// on returns.
void TensorMonitor::DeleteWatchTensor(MonitoredTensor& tensor) try {
    TARVEX_TEST_POINT(
        Faults::Get().NoteWatchCall("DeleteWatchTensor", tensor.ptr, std::to_string(tensor.size)));
    TensorWatchEngine::Remove(tensor);
} catch (...) {
    Utility::ReportCaughtException("TensorMonitor::DeleteWatchTensor", "the range may still be watched");
}

// The flag is stored with release order after the watch state is made, so a thread that reads it
// with acquire sees a built dumper.
TensorDumper::TensorDumper() : watch_(new WatchState()) {
    TARVEX_TEST_POINT(Faults::Get().dumperBuilt.fetch_add(1));
    BuiltFlag().store(true, std::memory_order_release);
}

TensorDumper::~TensorDumper() = default;

// Kept per address under mutex_ and read by Add only when that address is next watched, so a count
// set after Add applies to a later watch; -1 stands for no count, and 0 makes the range exhausted
// at once.
void TensorDumper::SetDumpNums(unsigned long ptr, int nums) try {
    TARVEX_TEST_POINT(Faults::Get().NoteWatchCall("SetDumpNums", ptr, std::to_string(nums)));
    std::lock_guard<std::mutex> lock(mutex_);
    dumpNums_[ptr] = nums;
} catch (...) {
    Utility::ReportCaughtException("TensorDumper::SetDumpNums", "the dump count is not set");
}

void TensorDumper::SetDumpName(unsigned long ptr, std::string name) try {
    TARVEX_TEST_POINT(Faults::Get().NoteWatchCall("SetDumpName", ptr, name));
    std::lock_guard<std::mutex> lock(mutex_);
    dumpNames_[ptr] = std::move(name);
} catch (...) {
    Utility::ReportCaughtException("TensorDumper::SetDumpName", "the dump name is not set");
}

// Removal also affects only the next watch of the address; a range already watched keeps the limit
// and name it started with.
void TensorDumper::DeleteDumpNums(unsigned long ptr) try {
    TARVEX_TEST_POINT(Faults::Get().NoteWatchCall("DeleteDumpNums", ptr, ""));
    std::lock_guard<std::mutex> lock(mutex_);
    dumpNums_.erase(ptr);
} catch (...) {
    Utility::ReportCaughtException("TensorDumper::DeleteDumpNums", "the dump count is not removed");
}

void TensorDumper::DeleteDumpName(unsigned long ptr) try {
    TARVEX_TEST_POINT(Faults::Get().NoteWatchCall("DeleteDumpName", ptr, ""));
    std::lock_guard<std::mutex> lock(mutex_);
    dumpNames_.erase(ptr);
} catch (...) {
    Utility::ReportCaughtException("TensorDumper::DeleteDumpName", "the dump name is not removed");
}

}  // namespace Varnis
