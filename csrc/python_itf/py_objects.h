// The four module objects: their types and factories.
#ifndef TARVEX_PYTHON_ITF_PY_OBJECTS_H
#define TARVEX_PYTHON_ITF_PY_OBJECTS_H

#include <Python.h>

namespace Varnis {

// Each returns a new object of its type (one reference for the caller), or null with an exception.
PyObject* PyVarnis_GetWatcher();
PyObject* PyVarnis_GetTracer();
PyObject* PyVarnis_GetDescriber();
PyObject* PyVarnis_GetReportTensor();

}  // namespace Varnis

#endif
