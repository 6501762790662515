// Argument parsing of the watcher: recognising a tensor and reading the range it or the caller names.
#ifndef TARVEX_PYTHON_ITF_WATCHER_H
#define TARVEX_PYTHON_ITF_WATCHER_H

#include <Python.h>

#include "host_interface/tensor_monitor.h"

namespace Varnis {

// True when the object's class reports module "torch" and name "Tensor". Sets no error of its own;
// an error from a failed lookup may be left set for the caller to replace.
bool IsTorchTensor(PyObject* obj);

// Reads `obj.data_ptr()` and `obj.nbytes`. On false a Python exception is set.
bool ParseTensorPtrAndSize(PyObject* obj, void** ptr, unsigned long& size);

// Fills `tensor` from the one positional argument: a tensor when `length` is null, else an address
// with `length` bytes. On false a Python exception is set and `tensor` is unchanged.
bool ParseInputArgs(PyObject* args, MonitoredTensor& tensor, PyObject* length, unsigned long initLength);

}  // namespace Varnis

#endif
