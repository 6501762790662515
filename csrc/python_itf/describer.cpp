// Not built yet: every method here raises NotImplementedError until its feature lands.
#include "python_itf/py_methods.h"

namespace Varnis {

PyObject* PyDescriber_DescribeAddr(PyObject* /*unused*/, PyObject* /*unused*/) {
    PyErr_SetString(PyExc_NotImplementedError, "PyDescriber_DescribeAddr is not available in this build");
    return nullptr;
}

PyObject* PyDescriber_Describe(PyObject* /*unused*/, PyObject* /*unused*/) {
    PyErr_SetString(PyExc_NotImplementedError, "PyDescriber_Describe is not available in this build");
    return nullptr;
}

PyObject* PyDescriber_Undescribe(PyObject* /*unused*/, PyObject* /*unused*/) {
    PyErr_SetString(PyExc_NotImplementedError, "PyDescriber_Undescribe is not available in this build");
    return nullptr;
}

}  // namespace Varnis
