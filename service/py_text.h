// Text of Python str objects for the service's own use.
#ifndef TARVEX_SERVICE_PY_TEXT_H
#define TARVEX_SERVICE_PY_TEXT_H

#include <Python.h>

#include <string>

namespace Varnis {

// The UTF-8 bytes of a str; what has no UTF-8 form (lone surrogates) is encoded with the codec error
// handler `errors`. Interpreter lock held; leaves no Python error set.
std::string Utf8Text(PyObject* unicode, const char* errors);

}  // namespace Varnis

#endif
