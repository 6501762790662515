// Hands the program's "subprocess.Popen" audit events to a callable of the package, which says which
// Python children will not be followed. The hook is native, so the interpreter's other audit events
// (every open, import and compile) cost one string comparison and reach no Python code.
#include <Python.h>

#include <cstring>

#include "host_interface/utility.h"
#include "service/py_helpers.h"

namespace {

PyObject* g_callback = nullptr;  // a strong reference, for the life of the process
bool g_hooked = false;

int OnAudit(const char* event, PyObject* args, void* /*data*/) {
    if (g_callback == nullptr || std::strcmp(event, "subprocess.Popen") != 0) {
        return 0;
    }
    // The Popen call goes on whatever the callable does: its failure is dropped, never raised.
    Varnis::ErrorStash stash;
    PyObject* result = PyObject_Call(g_callback, args, nullptr);
    if (result == nullptr) {
        PyErr_Clear();
    }
    Py_XDECREF(result);
    return 0;
}

}  // namespace

extern "C" {

// Calls `callback(executable, args, cwd, env)` at every subprocess.Popen of this process (and of its
// forked children) from now on; a later call replaces the callable. Needs the interpreter lock
// (ctypes.PyDLL). 1 when the hook is in place, 0 when the interpreter refused it.
__attribute__((visibility("default"))) int varnis_on_subprocess(PyObject* callback) try {
    if (callback == nullptr || !PyCallable_Check(callback)) {
        return 0;
    }
    if (!g_hooked) {
        if (PySys_AddAuditHook(OnAudit, nullptr) != 0) {
            PyErr_Clear();
            return 0;
        }
        g_hooked = true;
    }
    Py_INCREF(callback);
    Py_XSETREF(g_callback, callback);
    return 1;
} catch (...) {
    Utility::ReportCaughtException("watching subprocesses", "unfollowed children are not named");
    return 0;
}

}  // extern "C"
