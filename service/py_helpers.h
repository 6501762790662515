// Helpers for the service's own work with Python objects. Interpreter lock held.
#ifndef TARVEX_SERVICE_PY_HELPERS_H
#define TARVEX_SERVICE_PY_HELPERS_H

#include <Python.h>

#include <string>

namespace Varnis {

// The UTF-8 bytes of a str; what has no UTF-8 form (lone surrogates) is encoded with the codec error
// handler `errors`. Leaves no Python error set.
std::string Utf8Text(PyObject* unicode, const char* errors);

// Keeps the thread's pending exception (an event can arrive while one propagates) out of reach of
// the calls made while it lives, which clear their own failures, and puts it back afterwards.
class ErrorStash {
public:
#if PY_VERSION_HEX >= 0x030C0000
    ErrorStash() : exc_(PyErr_GetRaisedException()) {}
    ~ErrorStash() {
        PyErr_SetRaisedException(exc_);
    }

private:
    PyObject* exc_;
#else
    ErrorStash() {
        PyErr_Fetch(&type_, &value_, &traceback_);
    }
    ~ErrorStash() {
        PyErr_Restore(type_, value_, traceback_);
    }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
};

}  // namespace Varnis

#endif
