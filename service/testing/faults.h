// Switches that the test entry points flip to make the service refuse, and counters they read back.
// Every switch is off unless a test turns it on. Test builds only: the service reaches them through
// its test points (service/test_points.h).
#ifndef TARVEX_SERVICE_FAULTS_H
#define TARVEX_SERVICE_FAULTS_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Varnis {

struct Faults {
    static Faults& Get() {
        static Faults faults;
        return faults;
    }

    std::atomic<bool> refuseConfig{false};
    std::atomic<bool> refuseInit{false};
    std::atomic<int64_t> refuseReports{0};    // refuse this many next address-info reports; -1: all
    std::atomic<int> interpInited{-1};        // -1: ask the interpreter; 0 or 1: this answer
    std::atomic<bool> captureReports{false};  // keep a copy of the last address-info record handed in
    std::mutex captureMutex;                  // a leaf lock: nothing is taken while holding it
    std::vector<uint8_t> lastReport;
    std::atomic<bool> versionOverridden{false};
    std::mutex versionMutex;
    std::vector<uint32_t> version;

    std::atomic<uint64_t> setConfigCalls{0};
    std::atomic<uint64_t> reportCalls{0};
    std::atomic<uint64_t> registerCalls{0};
    std::atomic<uint64_t> unregisterCalls{0};
    std::atomic<uint64_t> storeFailures{0};       // failed attempts to make, open or write a store
    std::atomic<uint64_t> dumpFolderAttempts{0};  // attempts to make or open dump/

    // Calls of the six watcher operations of the host (TensorDumper and TensorMonitor), and the
    // constructions of the TensorDumper; with recordWatchCalls set, each call is also noted as one
    // line of watchCalls.
    std::atomic<uint64_t> watcherCalls{0};
    std::atomic<uint64_t> dumperBuilt{0};
    std::atomic<bool> recordWatchCalls{false};
    std::mutex watchCallsMutex;
    std::string watchCalls;

    // Counts an address-info report and, while captureReports is on, keeps a copy of its bytes.
    void NoteReport(const uint8_t* data, size_t size) {
        reportCalls.fetch_add(1);
        if (captureReports.load()) {
            std::lock_guard<std::mutex> lock(captureMutex);
            lastReport.assign(data, data + size);
        }
    }

    // True when this report is to be refused: one of the next refuseReports ones, or all of them.
    bool TakeReportRefusal() {
        int64_t n = refuseReports.load();
        while (n != 0) {
            if (n < 0 || refuseReports.compare_exchange_weak(n, n - 1)) {
                return true;
            }
        }
        return false;
    }

    std::vector<uint32_t> Version() {
        std::lock_guard<std::mutex> lock(versionMutex);
        return version;
    }

    void NoteWatchCall(const char* what, uint64_t ptr, const std::string& detail) {
        watcherCalls.fetch_add(1);
        if (!recordWatchCalls.load()) {
            return;
        }
        std::lock_guard<std::mutex> lock(watchCallsMutex);
        watchCalls += std::string(what) + " " + std::to_string(ptr) + " " + detail + "\n";
    }
};

}  // namespace Varnis

#endif
