// Not built yet: every method here raises NotImplementedError until its feature lands.
#include "python_itf/py_methods.h"

namespace Varnis {

PyObject* PyWatcher_Watch(PyObject* /*unused*/, PyObject* /*unused*/, PyObject* /*unused*/) {
    PyErr_SetString(PyExc_NotImplementedError, "PyWatcher_Watch is not available in this build");
    return nullptr;
}

PyObject* PyWatcher_Remove(PyObject* /*unused*/, PyObject* /*unused*/, PyObject* /*unused*/) {
    PyErr_SetString(PyExc_NotImplementedError, "PyWatcher_Remove is not available in this build");
    return nullptr;
}

}  // namespace Varnis
