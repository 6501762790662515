// Process and interpreter helpers of the service library.
#ifndef TARVEX_HOST_INTERFACE_UTILITY_H
#define TARVEX_HOST_INTERFACE_UTILITY_H

#include <Python.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host_interface/varnis_types.h"

namespace Utility {

// Per-thread cache of the process and kernel thread ids. A forked child clears the forking
// thread's cache (the service registers that at load), so the child never stamps the parent's pid.
struct ThreadIdCache {
    int64_t pid = 0;
    uint64_t tid = 0;
};

inline ThreadIdCache& CurrentThreadIds() {
    static thread_local ThreadIdCache ids;
    return ids;
}

inline int64_t GetPid() {
    ThreadIdCache& ids = CurrentThreadIds();
    if (ids.pid == 0) {
        ids.pid = static_cast<int64_t>(::getpid());
    }
    return ids.pid;
}

inline uint64_t GetTid() {
    ThreadIdCache& ids = CurrentThreadIds();
    if (ids.tid == 0) {
        ids.tid = static_cast<uint64_t>(::syscall(SYS_gettid));
    }
    return ids.tid;
}

// Holds a new reference to a Python object for one conversion.
class PythonObject {
public:
    explicit PythonObject(PyObject* obj);
    ~PythonObject();
    PythonObject(const PythonObject&) = delete;
    PythonObject& operator=(const PythonObject&) = delete;

    template <typename T>
    T Cast() const;

private:
    PyObject* obj_;
};

// UTF-8 text of a str. Never leaves a Python error set: a lone surrogate, which has no UTF-8 form,
// comes back as the three bytes of its code point (Python's "surrogatepass"), so the result is not
// UTF-8 then; whoever stores it as text escapes those bytes.
template <>
std::string PythonObject::Cast<std::string>() const;

// Holds the interpreter lock for its lifetime, from any thread.
class PyInterpGuard {
public:
    PyInterpGuard();
    ~PyInterpGuard();
    PyInterpGuard(const PyInterpGuard&) = delete;
    PyInterpGuard& operator=(const PyInterpGuard&) = delete;

private:
    PyGILState_STATE state_;
};

// True when the interpreter is initialised, so profile functions may be installed or removed.
bool IsPyInterpRepeInited();

// The running interpreter's version, most significant component first (3, 11, 7).
std::vector<uint32_t> GetPyVersion();

// What IsValidInteger accepts: decimal digits only, value in [minValue, maxValue]; a leading '+'
// or '-' only when allowSign is set.
struct IntValidateRule {
    uint32_t minValue;
    uint32_t maxValue;
    bool allowSign;
};
bool IsValidInteger(const std::string& text, const IntValidateRule& rule);

using TraceCallback = std::function<void(std::string, std::string, Varnis::PyTraceType, unsigned long)>;

// Installs one profile function on every interpreter thread, now and later; events reach `cb`.
void RegisterTraceCb(TraceCallback cb);
// Removes it from every thread; once this returns, `cb` is called no more.
void UnRegisterTraceCb();

// Says, once per `where` in the process, on standard error and in the log, that `where` failed, with
// `what` as the reason, and what that cost (`consequence`).
void ReportFailure(const char* where, const char* what, const char* consequence) noexcept;

// For every function the interpreter or the module calls into: a C++ exception must not unwind into
// CPython, which ends the process, so the function catches it, calls this from its handler and then
// answers as a refused call would. ReportFailure with the exception's text.
void ReportCaughtException(const char* where, const char* consequence) noexcept;

}  // namespace Utility

#endif
