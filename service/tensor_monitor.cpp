/*
 * Keeps the watched tensors by pointer, and a dump count and dump name per pointer. The monitor
 * and the dumper each guard their maps with their own mutex. A WATCH event row is recorded
 * whenever a tensor is added or removed. Add and delete change the map and the stored count under
 * mutex_, then release it before asking the dumper and recording, so the monitor's lock is not
 * held while the dumper's is taken. The dumper answers -1 and an empty name for a pointer it has
 * no entry for.
 */
#include "host_interface/tensor_monitor.h"

#include "host_interface/utility.h"
#include "service/event_rows.h"
#include "service/text_util.h"

namespace Varnis {
namespace {

DumpRow WatchRow(const char* type, const MonitoredTensor& tensor, std::string name) {
    DumpRow row;
    row.event = "WATCH";
    row.eventType = type;
    row.name = std::move(name);
    row.timestamp = NowNs();
    row.pid = Utility::GetPid();
    row.tid = Utility::GetTid();
    row.ptr = FormatPtr(tensor.ptr);
    return row;
}

}  // namespace

void TensorMonitor::AddWatchTensor(MonitoredTensor& tensor) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Adding a pointer that is already watched replaces its tensor. Erasing it from failed_
        // lets a pointer that failed before start again.
        watched_[tensor.ptr] = tensor;
        failed_.erase(tensor.ptr);
        watchedCount_.store(static_cast<uint32_t>(watched_.size()), std::memory_order_relaxed);
    }
    TensorDumper& dumper = TensorDumper::GetInstance();
    // With no count set for this pointer, the row carries dump_nums -1 and an empty name.
    int nums = dumper.GetDumpNums(tensor.ptr);
    RecordEventRow(RecordType::WATCH, WatchRow("ADD", tensor, dumper.GetDumpName(tensor.ptr)),
                   {{"size", std::to_string(tensor.size)}, {"dump_nums", std::to_string(nums)}});
}

void TensorMonitor::DeleteWatchTensor(MonitoredTensor& tensor) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        watched_.erase(tensor.ptr);
        failed_.erase(tensor.ptr);
        watchedCount_.store(static_cast<uint32_t>(watched_.size()), std::memory_order_relaxed);
    }
    RecordEventRow(RecordType::WATCH, WatchRow("REMOVE", tensor, ""),
                   {{"size", std::to_string(tensor.size)}});
}

TensorDumper::TensorDumper() = default;
TensorDumper::~TensorDumper() = default;

void TensorDumper::SetDumpNums(unsigned long ptr, int nums) {
    std::lock_guard<std::mutex> lock(mutex_);
    dumpNums_[ptr] = nums;
}

void TensorDumper::SetDumpName(unsigned long ptr, std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    dumpNames_[ptr] = std::move(name);
}

void TensorDumper::DeleteDumpNums(unsigned long ptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    dumpNums_.erase(ptr);
}

void TensorDumper::DeleteDumpName(unsigned long ptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    dumpNames_.erase(ptr);
}

int TensorDumper::GetDumpNums(unsigned long ptr) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = dumpNums_.find(ptr);
    return it == dumpNums_.end() ? -1 : it->second;
}

std::string TensorDumper::GetDumpName(unsigned long ptr) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = dumpNames_.find(ptr);
    return it == dumpNames_.end() ? std::string() : it->second;
}

}  // namespace Varnis
