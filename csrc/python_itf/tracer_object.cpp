// Not built yet: every method here raises NotImplementedError until its feature lands.
#include "python_itf/py_methods.h"

namespace Varnis {

PyObject* PyTracer_Start(PyObject* /*unused*/, PyObject* /*unused*/) {
    PyErr_SetString(PyExc_NotImplementedError, "PyTracer_Start is not available in this build");
    return nullptr;
}

PyObject* PyTracer_Stop(PyObject* /*unused*/, PyObject* /*unused*/) {
    PyErr_SetString(PyExc_NotImplementedError, "PyTracer_Stop is not available in this build");
    return nullptr;
}

}  // namespace Varnis
