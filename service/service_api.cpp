// C entry points of the service for the tarvex package (through ctypes). The test suite's own are in
// service/testing/, built into test builds only.
#include <string>

#include "host_interface/config_manager.h"
#include "host_interface/utility.h"
#include "service/store/process_info.h"
#include "service/store/run_store.h"
#include "service/text_util.h"
#include "service/trace/trace_hook.h"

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
    return Varnis::CopyToBuffer(run != nullptr ? run->Folder() : std::string(), buf, len);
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
    return Varnis::CopyToBuffer(Varnis::FirstStoreError(), buf, len);
} catch (...) {
    Utility::ReportCaughtException("reading the store's first failure", "no text is given");
    return 0;
}

// The settings the service takes: one line each, with the key, the values it takes, its default and
// what it means, separated by tabs. Returns the text's full length; copies at most len - 1 bytes and a
// terminating NUL.
__attribute__((visibility("default"))) size_t varnis_settings(char* buf, size_t len) try {
    return Varnis::CopyToBuffer(Varnis::DescribeSettings(), buf, len);
} catch (...) {
    Utility::ReportCaughtException("describing the settings", "no text is given");
    return 0;
}

// How this process was started, for the "tarvex_process" row of run folders made after the call:
// main, fork, spawn, forkserver, subprocess or torchrun. 1 when taken, 0 for any other text.
__attribute__((visibility("default"))) int varnis_process_start_method(const char* method) try {
    return Varnis::SetStartMethod(method) ? 1 : 0;
} catch (...) {
    Utility::ReportCaughtException("setting the start method", "it is not recorded");
    return 0;
}

}  // extern "C"
