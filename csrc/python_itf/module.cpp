// The module entry and the module functions start, stop and config.
#include <Python.h>

#include <string>
#include <unordered_map>

#include "host_interface/config_manager.h"
#include "host_interface/event_trace_manager.h"
#include "python_itf/py_methods.h"
#include "python_itf/py_objects.h"

namespace Varnis {
namespace {

// Switches event tracing on through the trace manager, which also records a TRACE row for the
// switch. A C++ exception answers None instead of raising, so tracing may be left as it was.
PyObject* Start(PyObject* /*self*/, PyObject* /*unused*/) try {
    EventTraceManager::Instance().SetTraceStatus(EventTraceStatus::ON);
    Py_RETURN_NONE;
} catch (...) {
    return NoneAfterException("_tarvex.start()", "event tracing may be off");
}

PyObject* Stop(PyObject* /*self*/, PyObject* /*unused*/) try {
    EventTraceManager::Instance().SetTraceStatus(EventTraceStatus::OFF);
    Py_RETURN_NONE;
} catch (...) {
    return NoneAfterException("_tarvex.stop()", "event tracing may still be on");
}

// Gathers every keyword as a name and value string pair, then hands the whole map to SetConfig,
// which applies all of it or none. For example, config(level='0,1') passes {"level": "0,1"}. Any
// refusal raises the same ValueError, whichever key was at fault.
PyObject* Config(PyObject* /*self*/, PyObject* args, PyObject* kwargs) try {
    // The flags make CPython pass a tuple, so positional arguments have to be refused here.
    if (args != nullptr && PyTuple_Size(args) > 0) {
        PyErr_SetString(PyExc_TypeError, "config() takes no positional arguments");
        return nullptr;
    }
    // CPython passes a null kwargs when no keywords were given.
    if (kwargs == nullptr || PyDict_Size(kwargs) == 0) {
        PyErr_SetString(PyExc_ValueError, "At least one keyword argument is required");
        return nullptr;
    }
    std::unordered_map<std::string, std::string> settings;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "Keyword argument names must be strings");
            return nullptr;
        }
        const char* name = PyUnicode_AsUTF8(key);
        // A null return already carries the Python error from the conversion, so it is passed up
        // unchanged.
        if (name == nullptr) {
            return nullptr;
        }
        if (!PyUnicode_Check(value)) {
            PyErr_Format(PyExc_TypeError, "Value for argument '%s' must be a string (use quotes)", name);
            return nullptr;
        }
        const char* text = PyUnicode_AsUTF8(value);
        if (text == nullptr) {
            return nullptr;
        }
        // Both texts end at their first NUL; a repeated key keeps its first value.
        settings.emplace(std::string(name), std::string(text));
    }
    // On a refusal nothing is applied, so the earlier settings stay in force.
    if (!ConfigManager::Instance().SetConfig(settings)) {
        PyErr_SetString(PyExc_ValueError, "Set tarvex trace config failed!");
        return nullptr;
    }
    Py_RETURN_NONE;
} catch (...) {
    Utility::ReportCaughtException("_tarvex.config()", "the settings were not applied");
    PyErr_SetString(PyExc_ValueError, "Set tarvex trace config failed!");
    return nullptr;
}

// config takes keywords, so it is cast to PyCFunction through a generic function pointer, and
// METH_KEYWORDS tells CPython its real signature.
PyMethodDef g_moduleFunctions[] = {
    {"start", Start, METH_NOARGS, "start()\n--\n\nstart trace data."},
    {"stop", Stop, METH_NOARGS, "stop()\n--\n\nstop trace data."},
    {"config", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(Config)),
     METH_VARARGS | METH_KEYWORDS,
     "config(**kwargs)\n"
     "--\n"
     "\n"
     "Configure tarvex module parameters.\n"
     "\n"
     "Args:\n"
     "    **kwargs: Configuration parameters as keyword arguments\n"
     "\n"
     "Examples:\n"
     "    tarvex.config(call_stack=\"c:10,python:5\", level='0,1')"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_moduleDef = {
    PyModuleDef_HEAD_INIT,
    "_tarvex",
    "The natively implemented part of the tarvex module.\n \n...",
    -1,
    g_moduleFunctions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace Varnis

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__tarvex() {
    PyObject* module = PyModule_Create2(&Varnis::g_moduleDef, 1013);
    if (module == nullptr) {
        return nullptr;
    }
    PyObject* objects[] = {
        Varnis::PyVarnis_GetWatcher(),
        Varnis::PyVarnis_GetTracer(),
        Varnis::PyVarnis_GetDescriber(),
        Varnis::PyVarnis_GetReportTensor(),
    };
    const char* names[] = {"_watcher", "_tracer", "_describer", "_report_tensor"};
    // PyModule_AddObject takes over the reference only on success. On a failed bind at i, objects
    // i and later are released here, and earlier ones go when the module is released. For example,
    // if binding "_tracer" (i=1) fails, j runs from 1 to 3, and "_watcher" is freed along with the
    // module.
    for (size_t i = 0; i < 4; ++i) {
        if (objects[i] == nullptr) {
            // Objects made by later factories are not bound: release them too.
            for (size_t j = i + 1; j < 4; ++j) {
                Py_XDECREF(objects[j]);
            }
            Py_DECREF(module);
            return nullptr;
        }
        if (PyModule_AddObject(module, names[i], objects[i]) < 0) {
            PyErr_Format(PyExc_ImportError, "Failed to bind %s", names[i]);
            for (size_t j = i; j < 4; ++j) {
                Py_XDECREF(objects[j]);
            }
            Py_DECREF(module);
            return nullptr;
        }
    }
    return module;
}
