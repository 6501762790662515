/*
 * Gets a str's UTF-8 bytes, falling back to an explicit encode with the caller's error handler.
 * Every Python error raised on the way is cleared.
 */
#include "service/py_helpers.h"

namespace Varnis {

std::string Utf8Text(PyObject* unicode, const char* errors) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(unicode, &size);
    if (utf8 != nullptr) {
        return std::string(utf8, static_cast<size_t>(size));
    }
    PyErr_Clear();
    PyObject* bytes = PyUnicode_AsEncodedString(unicode, "utf-8", errors);
    if (bytes == nullptr) {
        PyErr_Clear();
        // Yields an empty string when even the handler fails.
        return {};
    }
    std::string text(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return text;
}

}  // namespace Varnis
