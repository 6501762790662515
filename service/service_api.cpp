// C entry points of the service for the tarvex package (through ctypes) and for the test suite.
#include <cstring>
#include <string>

#include "event_trace/describe_trace.h"
#include "host_interface/config_manager.h"
#include "host_interface/event_trace_manager.h"
#include "host_interface/tensor_monitor.h"
#include "host_interface/utility.h"

#include <frameobject.h>
#include "service/testing/faults.h"
#include "service/store/run_store.h"
#include "service/trace/trace_hook.h"
#include "service/watch/tensor_watch.h"

namespace {

size_t CopyOut(const std::string& text, char* buf, size_t len) {
    if (buf != nullptr && len > 0) {
        size_t n = text.size() < len - 1 ? text.size() : len - 1;
        std::memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return text.size();
}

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

}  // namespace

extern "C" {

// Waits until every row handed over so far in this process is committed and in tarvex.db itself
// (the log checkpointed into it). 0 when it is, 1 when the time ran out first, 2 when rows could not
// be stored (a store was given up on, or rows were lost).
__attribute__((visibility("default"))) int varnis_flush(int timeout_ms) try {
    return Varnis::FlushAllRuns(timeout_ms);
} catch (...) {
    Utility::ReportCaughtException("flushing the runs", "rows may not be committed");
    return Varnis::FLUSH_LOST;
}

// The run folder for the output now in force, made if needed. Returns the path's length (0: none).
__attribute__((visibility("default"))) size_t varnis_run_dir(char* buf, size_t len) try {
    Varnis::Run* run = Varnis::CurrentRun();
    return CopyOut(run != nullptr ? run->Folder() : std::string(), buf, len);
} catch (...) {
    Utility::ReportCaughtException("finding the run folder", "no run folder is given");
    return 0;
}

// Keeps a helper thread of the package (threading.get_ident() `ident`) out of the call tracer
// (`untraced` != 0), or lets it in again. Needs the interpreter lock (ctypes.PyDLL).
__attribute__((visibility("default"))) void varnis_untraced_thread(unsigned long ident, int untraced) try {
    Utility::SetThreadUntraced(ident, untraced != 0);
} catch (...) {
    Utility::ReportCaughtException("keeping a helper thread untraced", "its calls may be traced");
}

// The first failure of the store in this process, as said on standard error (empty when none).
// Returns its full length; copies at most len - 1 bytes and a terminating NUL.
__attribute__((visibility("default"))) size_t varnis_last_error(char* buf, size_t len) try {
    return CopyOut(Varnis::FirstStoreError(), buf, len);
} catch (...) {
    Utility::ReportCaughtException("reading the store's first failure", "no text is given");
    return 0;
}

// The settings the service takes: one line each, with the key, the values it takes, its default and
// what it means, separated by tabs. Returns the text's full length; copies at most len - 1 bytes and a
// terminating NUL.
__attribute__((visibility("default"))) size_t varnis_settings(char* buf, size_t len) try {
    return CopyOut(Varnis::DescribeSettings(), buf, len);
} catch (...) {
    Utility::ReportCaughtException("describing the settings", "no text is given");
    return 0;
}

// ---- test hooks: inert unless a test calls them ----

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
    Varnis::Faults& f = Varnis::Faults::Get();
    std::string n = name != nullptr ? name : "";
    if (n == "set_config")
        return static_cast<long long>(f.setConfigCalls.load());
    if (n == "report")
        return static_cast<long long>(f.reportCalls.load());
    if (n == "register")
        return static_cast<long long>(f.registerCalls.load());
    if (n == "unregister")
        return static_cast<long long>(f.unregisterCalls.load());
    if (n == "writer_busy_ns")
        return static_cast<long long>(Varnis::GetWriterStats().busyNs);
    if (n == "writer_commit_ns")
        return static_cast<long long>(Varnis::GetWriterStats().commitNs);
    if (n == "writer_rows")
        return static_cast<long long>(Varnis::GetWriterStats().rows);
    if (n == "profile_calls")
        return static_cast<long long>(g_profiledCalls);
    if (n == "watcher_calls")
        return static_cast<long long>(f.watcherCalls.load());
    if (n == "dumper_built")
        return static_cast<long long>(f.dumperBuilt.load());
    if (n == "store_failures")
        return static_cast<long long>(f.storeFailures.load());
    if (n == "dump_folder_attempts")
        return static_cast<long long>(f.dumpFolderAttempts.load());
    if (n == "built")  // which singletons exist: 1 settings, 2 tensor monitor, 4 tensor dumper
        return (Varnis::ConfigManager::Built() ? 1 : 0) | (Varnis::TensorMonitor::Built() ? 2 : 0) |
               (Varnis::TensorDumper::Built() ? 4 : 0);
    return -1;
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
    return CopyOut(text, buf, len);
}

// The trace status as the service sees it: 0 on, 1 off.
__attribute__((visibility("default"))) int varnis_testing_trace_status() {
    return static_cast<int>(Varnis::EventTraceManager::Instance().GetTraceStatus());
}

// The settings in force, as "key=value" lines.
__attribute__((visibility("default"))) size_t varnis_testing_config(char* buf, size_t len) {
    return CopyOut(Varnis::ShowConfig(Varnis::ConfigManager::Instance().GetConfig()), buf, len);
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
    return CopyOut(f.watchCalls, buf, len);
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
