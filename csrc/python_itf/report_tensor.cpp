// Not built yet: every method here raises NotImplementedError until its feature lands.
#include "python_itf/py_methods.h"

namespace Varnis {

PyObject* PyReportTensor_ReportTensor(PyObject* /*unused*/, PyObject* /*unused*/) {
    PyErr_SetString(PyExc_NotImplementedError, "PyReportTensor_ReportTensor is not available in this build");
    return nullptr;
}

}  // namespace Varnis
