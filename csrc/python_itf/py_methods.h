// The functions behind the methods of the four module objects. Each lives with its feature.
#ifndef TARVEX_PYTHON_ITF_PY_METHODS_H
#define TARVEX_PYTHON_ITF_PY_METHODS_H

#include <Python.h>

#include "host_interface/utility.h"

namespace Varnis {

// What a method whose body threw a C++ exception answers: its refused form, None (config raises its
// refusal itself). The exception is said once per method; no Python error is left set.
inline PyObject* NoneAfterException(const char* method, const char* consequence) noexcept {
    Utility::ReportCaughtException(method, consequence);
    PyErr_Clear();
    Py_RETURN_NONE;
}

PyObject* PyWatcher_Watch(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* PyWatcher_Remove(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* PyTracer_Start(PyObject* self, PyObject* unused);
PyObject* PyTracer_Stop(PyObject* self, PyObject* unused);
PyObject* PyDescriber_DescribeAddr(PyObject* self, PyObject* args);
PyObject* PyDescriber_Describe(PyObject* self, PyObject* owner);
PyObject* PyDescriber_Undescribe(PyObject* self, PyObject* owner);
PyObject* PyReportTensor_ReportTensor(PyObject* self, PyObject* inputList);

}  // namespace Varnis

#endif
