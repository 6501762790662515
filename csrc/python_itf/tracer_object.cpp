// The methods of _tarvex._tracer: both act on the process-wide call tracer and never raise.
#include "event_trace/python_trace.h"
#include "python_itf/py_methods.h"

namespace Varnis {

PyObject* PyTracer_Start(PyObject* /*self*/, PyObject* /*unused*/) try {
    PythonTrace::GetInstance().Start();
    Py_RETURN_NONE;
} catch (...) {
    return NoneAfterException("_tarvex._tracer.start()", "calls may not be traced");
}

PyObject* PyTracer_Stop(PyObject* /*self*/, PyObject* /*unused*/) try {
    PythonTrace::GetInstance().Stop();
    Py_RETURN_NONE;
} catch (...) {
    return NoneAfterException("_tarvex._tracer.stop()", "calls still open may not be recorded");
}

}  // namespace Varnis
