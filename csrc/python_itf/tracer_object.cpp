// The methods of _tarvex._tracer: both act on the process-wide call tracer and never raise.
#include "event_trace/python_trace.h"
#include "python_itf/py_methods.h"

namespace Varnis {

PyObject* PyTracer_Start(PyObject* /*self*/, PyObject* /*unused*/) {
    PythonTrace::GetInstance().Start();
    Py_RETURN_NONE;
}

PyObject* PyTracer_Stop(PyObject* /*self*/, PyObject* /*unused*/) {
    PythonTrace::GetInstance().Stop();
    Py_RETURN_NONE;
}

}  // namespace Varnis
