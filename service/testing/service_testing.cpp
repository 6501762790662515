// Test-only C entry points of the service: fault injection, counters, the service's view of shared
// state, and profile functions to measure against. Built into test builds only (CMake option
// TARVEX_TESTS); the installed library has none of them.
#include <Python.h>
#include <frameobject.h>

#include <cstring>
#include <string>

#include "event_trace/describe_trace.h"
#include "host_interface/config_manager.h"
#include "host_interface/event_trace_manager.h"
#include "host_interface/tensor_monitor.h"
#include "host_interface/utility.h"
#include "service/store/run_store.h"
#include "service/testing/faults.h"
#include "service/text_util.h"
#include "service/trace/trace_hook.h"
#include "service/watch/tensor_watch.h"

namespace {

// Profile functions for tests and benchmarks: one that does nothing (the floor any C-level tracer
// pays) and one that counts call events (an independent count to check the tracer's rows against).
uint64_t g_profiledCalls = 0;  // changed and read with the interpreter lock held

int NullProfile(PyObject* /*obj*/, PyFrameObject* /*frame*/, int /*what*/, PyObject* /*arg*/) {
    return 0;
}

int CountingProfile(PyObject* /*obj*/, PyFrameObject* /*frame*/, int what, PyObject* /*arg*/) {
    if (what == PyTrace_CALL || what == PyTrace_C_CALL) {
        ++g_profiledCalls;
    }
    return 0;
}

// The counters a test reads by name.
long long Counter(const std::string& name) {
    Varnis::Faults& f = Varnis::Faults::Get();
    const Varnis::WriterStats writer = Varnis::GetWriterStats();
    const std::pair<const char*, uint64_t> counters[] = {
        {"set_config", f.setConfigCalls.load()},
        {"report", f.reportCalls.load()},
        {"register", f.registerCalls.load()},
        {"unregister", f.unregisterCalls.load()},
        {"writer_busy_ns", writer.busyNs},
        {"writer_commit_ns", writer.commitNs},
        {"writer_rows", writer.rows},
        {"profile_calls", g_profiledCalls},
        {"watcher_calls", f.watcherCalls.load()},
        {"dumper_built", f.dumperBuilt.load()},
        {"store_failures", f.storeFailures.load()},
        {"dump_folder_attempts", f.dumpFolderAttempts.load()},
        // which singletons exist: 1 settings, 2 tensor monitor, 4 tensor dumper
        {"built", (Varnis::ConfigManager::Built() ? 1 : 0) | (Varnis::TensorMonitor::Built() ? 2 : 0) |
                      (Varnis::TensorDumper::Built() ? 4 : 0)},
    };
    for (const auto& [counterName, value] : counters) {
        if (name == counterName) {
            return static_cast<long long>(value);
        }
    }
    return -1;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void varnis_testing_set_fault(const char* name, long long value) {
    Varnis::Faults& f = Varnis::Faults::Get();
    std::string n = name != nullptr ? name : "";
    if (n == "refuse_config") {
        f.refuseConfig.store(value != 0);
    } else if (n == "refuse_init") {
        f.refuseInit.store(value != 0);
    } else if (n == "refuse_reports") {
        f.refuseReports.store(value);
    } else if (n == "interp_inited") {
        f.interpInited.store(static_cast<int>(value));
    } else if (n == "capture_reports") {
        f.captureReports.store(value != 0);
    }
}

// Makes the version query answer `parts` (n components); n < 0 restores the real answer.
__attribute__((visibility("default"))) void varnis_testing_set_py_version(const unsigned* parts, int n) {
    Varnis::Faults& f = Varnis::Faults::Get();
    std::lock_guard<std::mutex> lock(f.versionMutex);
    f.version.assign(parts, parts + (n > 0 ? n : 0));
    f.versionOverridden.store(n >= 0);
}

__attribute__((visibility("default"))) long long varnis_testing_counter(const char* name) {
    return Counter(name != nullptr ? name : "");
}

// Sets a profile function on the calling thread only: 0 none, 1 one that does nothing, 2 one that
// counts call events (read back as the counter "profile_calls", reset here). Needs the interpreter
// lock, so callers go through ctypes.PyDLL.
__attribute__((visibility("default"))) void varnis_testing_set_profile(int mode) {
    if (mode == 2) {
        g_profiledCalls = 0;
    }
    PyEval_SetProfile(mode == 1 ? NullProfile : mode == 2 ? CountingProfile : nullptr, nullptr);
}

// Threads whose profile function is the call tracer's. Needs the interpreter lock (ctypes.PyDLL).
__attribute__((visibility("default"))) int varnis_testing_profiled_threads() {
    return Utility::CountThreadsWithTraceProfile();
}

// The bytes of the last address-info record handed to the service while "capture_reports" was on.
// Returns the record's length; copies at most `len` bytes.
__attribute__((visibility("default"))) size_t varnis_testing_last_report(unsigned char* buf, size_t len) {
    Varnis::Faults& f = Varnis::Faults::Get();
    std::lock_guard<std::mutex> lock(f.captureMutex);
    if (buf != nullptr && !f.lastReport.empty()) {
        std::memcpy(buf, f.lastReport.data(), f.lastReport.size() < len ? f.lastReport.size() : len);
    }
    return f.lastReport.size();
}

// The calling thread's owner text as the service reads it (through its own copy of the inline
// accessor), so a test can tell that both binaries share one owner-tag registry.
__attribute__((visibility("default"))) size_t varnis_testing_owner_text(char* buf, size_t len) {
    std::string text;
    {
        Utility::PyInterpGuard lock;  // the registry is serialised by the interpreter lock
        text = Varnis::DescribeTrace::GetInstance().GetDescribe();
    }
    return Varnis::CopyToBuffer(text, buf, len);
}

// The trace status as the service sees it: 0 on, 1 off.
__attribute__((visibility("default"))) int varnis_testing_trace_status() {
    return static_cast<int>(Varnis::EventTraceManager::Instance().GetTraceStatus());
}

// The settings in force, as "key=value" lines.
__attribute__((visibility("default"))) size_t varnis_testing_config(char* buf, size_t len) {
    return Varnis::CopyToBuffer(Varnis::ShowConfig(Varnis::ConfigManager::Instance().GetConfig()), buf, len);
}

// Starts (clearing what was noted) or stops noting the host's watcher calls, one line per call.
__attribute__((visibility("default"))) void varnis_testing_record_watch_calls(int on) {
    Varnis::Faults& f = Varnis::Faults::Get();
    std::lock_guard<std::mutex> lock(f.watchCallsMutex);
    f.watchCalls.clear();
    f.recordWatchCalls.store(on != 0);
}

// The host's watcher calls noted so far: "<operation> <ptr> <detail>" lines, in call order.
__attribute__((visibility("default"))) size_t varnis_testing_watch_calls(char* buf, size_t len) {
    Varnis::Faults& f = Varnis::Faults::Get();
    std::lock_guard<std::mutex> lock(f.watchCallsMutex);
    return Varnis::CopyToBuffer(f.watchCalls, buf, len);
}

// What the traced path does after a return, as if `caller` had just returned. Call it with the
// interpreter lock held (ctypes.PyDLL), as the traced path holds it.
__attribute__((visibility("default"))) void varnis_testing_check_watched(const char* caller) {
    if (Varnis::TensorMonitor::GetInstance().WatchedCount() != 0) {
        Varnis::CheckWatchedAfterReturn(caller != nullptr ? caller : "");
    }
}

__attribute__((visibility("default"))) unsigned varnis_testing_watched_count() {
    return Varnis::TensorMonitor::GetInstance().WatchedCount();
}

// Installs (on != 0) or removes the service's profile function with a callback that records
// nothing, so the traced path's own work (change detection) runs without the call tracer.
__attribute__((visibility("default"))) void varnis_testing_profile(int on) {
    if (on != 0) {
        Utility::RegisterTraceCb([](std::string, std::string, Varnis::PyTraceType, unsigned long) {});
    } else {
        Utility::UnRegisterTraceCb();
    }
}

}  // extern "C"
