// The service helpers that host_interface/utility.h declares: text conversion, the interpreter lock,
// version and integer checks, and the call tracer's registration and failure reports, which are done
// by trace/trace_hook.cpp and entry_failure.cpp.
#include <cstdlib>
#include <cstring>

#include "host_interface/utility.h"
#include "service/test_points.h"
#include "service/entry_failure.h"
#include "service/py_helpers.h"
#include "service/trace/trace_hook.h"

namespace Utility {

PythonObject::PythonObject(PyObject* obj) : obj_(obj) {
    Py_XINCREF(obj_);
}

PythonObject::~PythonObject() {
    Py_XDECREF(obj_);
}

template <>
std::string PythonObject::Cast<std::string>() const {
    if (obj_ == nullptr || !PyUnicode_Check(obj_)) {
        return {};
    }
    // A lone surrogate takes the three bytes UTF-8 would give its code point, so different texts stay
    // different (an escape such as "\\ud800" would equal the text of those six characters) and the
    // length is what Python counts with the "surrogatepass" handler.
    return Varnis::Utf8Text(obj_, "surrogatepass");
}

PyInterpGuard::PyInterpGuard() : state_(PyGILState_Ensure()) {}

PyInterpGuard::~PyInterpGuard() {
    PyGILState_Release(state_);
}

bool IsPyInterpRepeInited() {
    TARVEX_TEST_POINT(if (const int forced = Varnis::Faults::Get().interpInited.load();
                          forced >= 0) { return forced != 0; })
    return Py_IsInitialized() != 0;
}

std::vector<uint32_t> GetPyVersion() {
    TARVEX_TEST_POINT(
        if (Varnis::Faults::Get().versionOverridden.load()) { return Varnis::Faults::Get().Version(); })
    // "3.11.7 (main, ...)": the numbers before the first blank.
    std::vector<uint32_t> parts;
    const char* p = Py_GetVersion();
    while (*p >= '0' && *p <= '9') {
        char* end = nullptr;
        parts.push_back(static_cast<uint32_t>(std::strtoul(p, &end, 10)));
        p = end;
        if (*p != '.') {
            break;
        }
        ++p;
    }
    return parts;
}

bool IsValidInteger(const std::string& text, const IntValidateRule& rule) {
    size_t i = 0;
    bool negative = false;
    if (rule.allowSign && !text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size() || text.size() - i > 10) {
        return false;
    }
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (negative) {
        return value == 0 && rule.minValue == 0;
    }
    return value >= rule.minValue && value <= rule.maxValue;
}

void RegisterTraceCb(TraceCallback cb) {
    InstallTraceHook(std::move(cb));
}

void UnRegisterTraceCb() {
    RemoveTraceHook();
}

void ReportFailure(const char* where, const char* what, const char* consequence) noexcept {
    SayFailureOnce(where, what, consequence);
}

void ReportCaughtException(const char* where, const char* consequence) noexcept {
    SayFailureOnce(where, CaughtExceptionText(), consequence);
}

}  // namespace Utility
