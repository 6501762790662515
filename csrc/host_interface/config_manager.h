// The service library's settings: one process-wide manager shared by the module and the library.
#ifndef TARVEX_HOST_INTERFACE_CONFIG_MANAGER_H
#define TARVEX_HOST_INTERFACE_CONFIG_MANAGER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host_interface/varnis_types.h"

namespace Varnis {

struct ForkGuard;

// The bit of Config::levelMask for a level of the `level` setting.
constexpr uint8_t LevelBit(int level) {
    return static_cast<uint8_t>(1u << level);
}

// Every level that a record family is turned on with (RECORD_FAMILIES): all on unless set otherwise.
constexpr uint8_t AllLevels() {
    uint8_t mask = 0;
    for (const RecordFamily& family : RECORD_FAMILIES) {
        mask |= family.level == NO_LEVEL ? 0 : LevelBit(family.level);
    }
    return mask;
}

// Which allocations become memory events.
enum class MemoryMode : uint8_t {
    OFF,    // none
    TORCH,  // the blocks of PyTorch's CPU allocator
    ALL,    // those, and every native heap block of at least memoryMinBytes
};

// One complete, validated set of settings.
struct Config {
    std::string output = "./tarvex_output";  // where run folders go
    uint32_t cStackDepth = 0;                // native frames attached to each varnis_dump event
    uint32_t pyStackDepth = 0;               // Python frames attached to each varnis_dump event
    uint8_t levelMask = AllLevels();
    LogLv logLevel = LogLv::INFO;
    MemoryMode memory = MemoryMode::TORCH;
    uint64_t memoryMinBytes = 4096;
    // Steps whose calls the call tracer records, as inclusive [first, last] windows (last -1: to the
    // end); empty: every step.
    std::vector<std::pair<int64_t, int64_t>> stepWindows;
    // Call filters, taken by the call tracer when its profile function is installed.
    bool skipImports = false;              // nothing that runs inside the import machinery
    std::vector<std::string> include;      // file or module prefixes kept (empty: every one)
    std::vector<std::string> exclude;      // file or module prefixes dropped
    uint32_t maxDepth = 0;                 // deepest call kept, counted from where tracing began; 0: any
    uint64_t minDurationNs = 0;            // shortest finished call stored
    uint64_t maxDisk = 0;  // bytes a run folder may take on disk; 0: no limit
};

// Parses one settings map into `out`, starting from `base`. All or nothing: on a refusal `out` is
// untouched and `badKey`/`reason` say what was wrong. Pure, so it is testable without the service.
bool ParseConfig(const std::unordered_map<std::string, std::string>& kv, const Config& base, Config& out,
                 std::string& badKey, std::string& reason);

// The settings of `config`, one "key=value" line each, in the form they are given in.
std::string ShowConfig(const Config& config);

// The table of settings for people: one line each, with the key, the values it takes, its default
// and what it means, separated by tabs.
std::string DescribeSettings();

// Holds an object that is built on first use and never destroyed, so the configuration stays readable
// from exit handlers of the other singletons.
template <typename T>
class NeverDestroyed {
public:
    NeverDestroyed() { new (storage_) T(); }
    T& Get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

class ConfigManager {
public:
    // Built by the library's constructor on first use; no exit-time destructor is registered.
    static ConfigManager& Instance() {
        static NeverDestroyed<ConfigManager> instance;
        return instance.Get();
    }

    ConfigManager();
    ConfigManager(const ConfigManager&) = delete;
    // Whether the instance exists, asked without making it: fork handling locks only what exists.
    static bool Built() { return BuiltFlag().load(std::memory_order_acquire); }
    ConfigManager& operator=(const ConfigManager&) = delete;

    // Applies every pair or none; false when any key or value is refused.
    bool SetConfig(const std::unordered_map<std::string, std::string>& kv);
    Config GetConfig() const;

    // Hot readers that must not copy the whole configuration.
    uint8_t GetLevelMask() const { return levelMask_.load(std::memory_order_relaxed); }
    LogLv GetLogLevel() const { return static_cast<LogLv>(logLevel_.load(std::memory_order_relaxed)); }
    // Read by the store's writer, which must not take mutex_: fork handling holds it while it waits
    // for the writer.
    uint64_t GetMaxDisk() const { return maxDisk_.load(std::memory_order_relaxed); }

private:
    friend struct ForkGuard;  // holds mutex_ across fork()

    static std::atomic<bool>& BuiltFlag() {
        static std::atomic<bool> built{false};
        return built;
    }

    mutable std::mutex mutex_;
    Config config_;
    std::atomic<uint8_t> levelMask_;
    std::atomic<uint8_t> logLevel_;
    std::atomic<uint64_t> maxDisk_{0};
};

}  // namespace Varnis

#endif
