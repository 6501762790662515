/*
 * Turns the skip-imports, include, exclude and max-depth settings into one Filters block that
 * TakeCallFilters builds and publishes through `active`, and judges calls against it.
 * JudgeCallSlow and KeepBuiltinSlow check the depth first, then ask CachedVerdict, which reuses
 * the verdict stored in a call's TraceText while its stamp matches the filters in force and
 * otherwise works it out again with JudgeCode. Each new filter set takes a fresh stamp, so every
 * verdict cached under an earlier set is judged again on its first use.
 */
#include "service/trace/call_filter.h"

#include <cstring>
#include <string>
#include <vector>

#include "service/py_helpers.h"

namespace Varnis {
namespace CallFilterDetail {

// The include and exclude prefixes of the settings, each sorted by IsPathPrefix into a file list
// or a module list.
struct Filters {
    bool skipImports = false;
    std::vector<std::string> includeFiles;
    std::vector<std::string> includeModules;
    std::vector<std::string> excludeFiles;
    std::vector<std::string> excludeModules;
    uint32_t maxDepth = 0;
    uint32_t stamp = 0;  // the verdicts cached in trace texts under these filters carry it
};

namespace {

Filters* g_filters = nullptr;  // owned; replaced with the interpreter lock held, as verdicts are made
// Raised by one for each filter set TakeCallFilters builds, so the first set carries stamp 1 and
// each later one a new number.
uint32_t g_stamp = 0;

// A prefix with a '/' or a leading '<' (a frozen or generated file name) is taken as a file path;
// "src/app" is a file prefix, "torch" a module prefix.
bool IsPathPrefix(const std::string& prefix) {
    return prefix.find('/') != std::string::npos || prefix.compare(0, 1, "<") == 0;
}

// A null text never matches; an empty prefix matches every non-null text.
bool StartsWith(const char* text, const std::string& prefix) {
    return text != nullptr && std::strncmp(text, prefix.data(), prefix.size()) == 0;
}

// "torch" names torch and torch.nn, not torchvision.
bool InModule(const char* module, const std::string& prefix) {
    // Reading the byte after the prefix stays inside the string, since StartsWith has matched that
    // many bytes: "torch.nn" gives '.', "torchvision" gives 'v' and fails.
    return StartsWith(module, prefix) && (module[prefix.size()] == '\0' || module[prefix.size()] == '.');
}

// Files match as plain text prefixes, modules by whole dotted names; a null file or module matches
// nothing in its list.
bool Matches(const char* file, const char* module, const std::vector<std::string>& files,
             const std::vector<std::string>& modules) {
    for (const std::string& prefix : files) {
        if (StartsWith(file, prefix)) {
            return true;
        }
    }
    for (const std::string& prefix : modules) {
        if (InModule(module, prefix)) {
            return true;
        }
    }
    return false;
}

// The import machinery: importlib's bootstrap, frozen or from source.
bool IsImportMachinery(const char* file) {
    if (file == nullptr) {
        return false;
    }
    // 28 bytes is the length of the literal, so both the _bootstrap and the _bootstrap_external
    // frozen names match.
    if (std::strncmp(file, "<frozen importlib._bootstrap", 28) == 0) {
        return true;
    }
    const char* slash = std::strrchr(file, '/');
    const char* base = slash != nullptr ? slash + 1 : file;
    // A file named _bootstrap.py counts only under a path holding "importlib/", so a program's own
    // file of that name is not taken for the import machinery.
    return (std::strcmp(base, "_bootstrap.py") == 0 || std::strcmp(base, "_bootstrap_external.py") == 0) &&
           std::strstr(file, "importlib/") != nullptr;
}

// The module a frame runs in: its globals' __name__, or null.
const char* ModuleOf(PyFrameObject* frame) {
#if PY_VERSION_HEX >= 0x030B0000
    PyObject* globals = PyFrame_GetGlobals(frame);  // new reference
    PyObject* name = globals != nullptr && PyDict_Check(globals) ? PyDict_GetItemString(globals, "__name__") : nullptr;
    Py_XDECREF(globals);  // the module's dict outlives the frame, and the name with it
#else
    PyObject* globals = frame->f_globals;
    PyObject* name = globals != nullptr && PyDict_Check(globals) ? PyDict_GetItemString(globals, "__name__") : nullptr;
#endif
    // A missing or non-string __name__ gives null, and any error left by the conversion is cleared
    // so the profile function does not return with one set.
    const char* text = name != nullptr && PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
    }
    return text;
}

// The order decides precedence: import machinery drops the whole tree, __torch_dispatch__ is then
// kept whatever include or exclude say, and a call passing include is still dropped by a matching
// exclude.
CallVerdict JudgeCode(const Filters& filters, PyFrameObject* frame, PyCodeObject* code) {
    const char* file = PyUnicode_Check(code->co_filename) ? PyUnicode_AsUTF8(code->co_filename) : nullptr;
    const char* name = PyUnicode_Check(code->co_name) ? PyUnicode_AsUTF8(code->co_name) : nullptr;
    if (file == nullptr || name == nullptr) {
        PyErr_Clear();
    }
    if (filters.skipImports && IsImportMachinery(file)) {
        return CallVerdict::LEAVE_OUT_TREE;
    }
    if (name != nullptr && std::strcmp(name, "__torch_dispatch__") == 0) {
        return CallVerdict::KEEP;
    }
    // With no include prefixes every call passes the include step; the module is looked up only
    // when some module list needs it.
    const bool included = filters.includeFiles.empty() && filters.includeModules.empty();
    const bool needModule = !filters.includeModules.empty() || !filters.excludeModules.empty();
    const char* module = needModule ? ModuleOf(frame) : nullptr;
    if (!included && !Matches(file, module, filters.includeFiles, filters.includeModules)) {
        return CallVerdict::LEAVE_OUT;
    }
    if (Matches(file, module, filters.excludeFiles, filters.excludeModules)) {
        return CallVerdict::LEAVE_OUT;
    }
    return CallVerdict::KEEP;
}

CallVerdict CachedVerdict(const Filters& filters, PyFrameObject* frame, PyCodeObject* code, const TraceText& text) {
    // The verdict and stamp are written through a const reference, so these fields must be mutable
    // in TraceText.
    if (text.filterStamp != filters.stamp) {
        ErrorStash stash;  // the call may come with an exception in flight
        text.filterVerdict = static_cast<uint8_t>(JudgeCode(filters, frame, code));
        text.filterStamp = filters.stamp;
    }
    return static_cast<CallVerdict>(text.filterVerdict);
}

}  // namespace

CallVerdict JudgeCallSlow(PyFrameObject* frame, const TraceText& text, uint32_t depth) {
    const Filters& filters = *active;
    // Depth is checked before the cache because it differs from call to call while the cached
    // verdict belongs to the code: with max_depth 3, a call at depth 3 drops its whole tree.
    if (filters.maxDepth != 0 && depth >= filters.maxDepth) {
        return CallVerdict::LEAVE_OUT_TREE;
    }
    return CachedVerdict(filters, frame, CodeOf(frame), text);
}

bool KeepBuiltinSlow(PyFrameObject* caller, uint32_t depth) {
    const Filters& filters = *active;
    if (filters.maxDepth != 0 && depth >= filters.maxDepth) {
        return false;
    }
    // With no caller or no include or exclude prefixes the built-in is kept; skip_imports is not
    // applied to built-ins here.
    if (caller == nullptr || (filters.includeFiles.empty() && filters.includeModules.empty() &&
                              filters.excludeFiles.empty() && filters.excludeModules.empty())) {
        return true;
    }
    PyCodeObject* code = CodeOf(caller);
    // A built-in is kept only when its caller's verdict is KEEP, so a caller left out alone or
    // with its tree takes its built-ins with it.
    return CachedVerdict(filters, caller, code, CodeText(code)) == CallVerdict::KEEP;
}

}  // namespace CallFilterDetail

void TakeCallFilters(const Config& config) {
    using namespace CallFilterDetail;
    // The minimum duration is stored even when no other filter is set, since TooShortToStore reads
    // it apart from `active`.
    minDurationNs.store(config.minDurationNs, std::memory_order_relaxed);
    const bool any = config.skipImports || !config.include.empty() || !config.exclude.empty() || config.maxDepth != 0;
    // `active` is cleared before the old block is freed, so no judgement can reach freed filters.
    active = nullptr;
    delete g_filters;
    g_filters = nullptr;
    // With no filters `active` stays null and JudgeCall and KeepBuiltin keep every call without a
    // slow path.
    if (!any) {
        return;
    }
    auto* filters = new Filters();
    filters->skipImports = config.skipImports;
    filters->maxDepth = config.maxDepth;
    for (const std::string& prefix : config.include) {
        (IsPathPrefix(prefix) ? filters->includeFiles : filters->includeModules).push_back(prefix);
    }
    for (const std::string& prefix : config.exclude) {
        (IsPathPrefix(prefix) ? filters->excludeFiles : filters->excludeModules).push_back(prefix);
    }
    // A fresh stamp makes each verdict cached under the previous filters stale.
    filters->stamp = ++g_stamp;
    g_filters = filters;
    active = filters;
}

}  // namespace Varnis
