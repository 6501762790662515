// Watched memory ranges and their dump settings.
#ifndef TARVEX_HOST_INTERFACE_TENSOR_MONITOR_H
#define TARVEX_HOST_INTERFACE_TENSOR_MONITOR_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

// One watched range: its first byte and its length in bytes.
struct MonitoredTensor {
    uint64_t ptr = 0;
    uint64_t size = 0;
};

namespace Varnis {

struct ForkGuard;
struct WatchState;

class TensorMonitor {
public:
    static TensorMonitor& GetInstance() {
        static TensorMonitor instance;
        return instance;
    }

    TensorMonitor(const TensorMonitor&) = delete;
    TensorMonitor& operator=(const TensorMonitor&) = delete;
    // Whether the instance exists, asked without making it: fork handling locks only what exists.
    static bool Built() { return BuiltFlag().load(std::memory_order_acquire); }

    void AddWatchTensor(MonitoredTensor& tensor);
    void DeleteWatchTensor(MonitoredTensor& tensor);

    // The traced path reads this alone when nothing is watched.
    uint32_t WatchedCount() const { return watchedCount_.load(std::memory_order_relaxed); }

private:
    friend class TensorWatchEngine;  // the service's change detection reads the ranges under mutex_
    friend struct ForkGuard;         // holds mutex_ across fork()

    TensorMonitor() { BuiltFlag().store(true, std::memory_order_release); }
    ~TensorMonitor() = default;
    static std::atomic<bool>& BuiltFlag() {
        static std::atomic<bool> built{false};
        return built;
    }

    std::atomic<uint32_t> watchedCount_{0};
    std::unordered_map<uint64_t, MonitoredTensor> watched_;  // by range start
    std::unordered_map<uint64_t, MonitoredTensor> failed_;   // ranges whose last read failed
    std::mutex mutex_;
};

class TensorDumper {
public:
    static TensorDumper& GetInstance() {
        static TensorDumper instance;
        return instance;
    }

    TensorDumper();
    ~TensorDumper();
    TensorDumper(const TensorDumper&) = delete;
    TensorDumper& operator=(const TensorDumper&) = delete;
    // Whether the instance exists, asked without making it: fork handling locks only what exists.
    static bool Built() { return BuiltFlag().load(std::memory_order_acquire); }

    void SetDumpNums(unsigned long ptr, int nums);
    void SetDumpName(unsigned long ptr, std::string name);
    void DeleteDumpNums(unsigned long ptr);
    void DeleteDumpName(unsigned long ptr);

private:
    friend class TensorWatchEngine;
    friend struct ForkGuard;

    static std::atomic<bool>& BuiltFlag() {
        static std::atomic<bool> built{false};
        return built;
    }

    mutable std::mutex mutex_;
    std::unordered_map<uint64_t, int> dumpNums_;
    std::unordered_map<uint64_t, std::string> dumpNames_;
    // What the service keeps per watched range (last dumped content, dump count); guarded by mutex_.
    std::unique_ptr<WatchState> watch_;
};

}  // namespace Varnis

#endif
