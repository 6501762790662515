// The watcher's methods: argument checks first, then the host calls, so a refused call reaches no host.
#include "python_itf/watcher.h"

#include <cstring>
#include <string>

#include "python_itf/py_methods.h"

namespace Varnis {
namespace {

// Counted in UTF-8 bytes, not characters: 21 three-byte characters (63 bytes) pass, but 22 (66
// bytes) are refused.
constexpr size_t MAX_DUMP_NAME_LEN = 64;

// Replaces whatever the interpreter raised during the failed step with the module's own message.
void Fail(PyObject* type, const char* message) {
    PyErr_Clear();
    PyErr_SetString(type, message);
}

// PyLong_AsUnsignedLongLong answers all ones both on failure and for the valid value 2^64-1. Only
// a pending error tells them apart, so 18446744073709551615 itself still passes.
bool ConvertedWithError(unsigned long long value) {
    return value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr;
}

// UTF-8 text of a class attribute; empty when it has none.
const char* TextOf(PyObject* value) {
    // The text lives in the str object's own buffer, so callers read it only while they still hold
    // that object. A non-str value sets a TypeError and yields the empty text.
    const char* text = PyUnicode_AsUTF8(value);
    return text != nullptr ? text : "";
}

}  // namespace

bool IsTorchTensor(PyObject* obj) {
    // Each lookup is an ordinary attribute read that can run Python code. Every reference taken
    // here is released on each path out.
    PyObject* cls = PyObject_GetAttrString(obj, "__class__");
    if (cls == nullptr) {
        return false;
    }
    PyObject* module = PyObject_GetAttrString(cls, "__module__");
    if (module == nullptr) {
        Py_DECREF(cls);
        return false;
    }
    PyObject* name = PyObject_GetAttrString(cls, "__name__");
    if (name == nullptr) {
        Py_DECREF(module);
        Py_DECREF(cls);
        return false;
    }
    // A conversion that fails leaves its error set and counts as an empty text.
    const char* moduleText = TextOf(module);
    bool result = false;
    // Only an exact match counts: a class whose __module__ is "torch.nn", or whose name is
    // "TensorLike", is not a tensor here. The name is read only after the module matched.
    if (moduleText[0] != '\0' && std::strcmp(moduleText, "torch") == 0) {
        const char* nameText = TextOf(name);
        result = nameText[0] != '\0' && std::strcmp(nameText, "Tensor") == 0;
    }
    Py_DECREF(name);
    Py_DECREF(module);
    Py_DECREF(cls);
    return result;
}

// Calls data_ptr() first and then reads nbytes. The address is converted before the length, so a
// bad address is reported even when nbytes is bad too.
bool ParseTensorPtrAndSize(PyObject* obj, void** ptr, unsigned long& size) {
    PyObject* dataPtr = PyObject_CallMethod(obj, "data_ptr", nullptr);
    if (dataPtr == nullptr) {
        return false;  // the interpreter's exception stands
    }
    PyObject* nbytes = PyObject_GetAttrString(obj, "nbytes");
    if (nbytes == nullptr) {
        Py_DECREF(dataPtr);
        return false;
    }
    // A negative or non-int result fails here, and Fail swaps the interpreter's OverflowError or
    // TypeError for the module's own TypeError.
    unsigned long long addr = PyLong_AsUnsignedLongLong(dataPtr);
    if (ConvertedWithError(addr)) {
        Fail(PyExc_TypeError, "Parse tensor addr failed!");
        Py_DECREF(nbytes);
        Py_DECREF(dataPtr);
        return false;
    }
    *ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(addr));
    unsigned long long length = PyLong_AsUnsignedLongLong(nbytes);
    if (ConvertedWithError(length)) {
        Fail(PyExc_TypeError, "Parse tensor length failed!");
        Py_DECREF(nbytes);
        Py_DECREF(dataPtr);
        return false;
    }
    // Narrowed to unsigned long for the caller; where that type is 64 bits wide, the value is kept
    // whole.
    size = static_cast<unsigned long>(length);
    Py_DECREF(nbytes);
    Py_DECREF(dataPtr);
    return true;
}

bool ParseInputArgs(PyObject* args, MonitoredTensor& tensor, PyObject* length, unsigned long initLength) {
    // Keywords arrive separately in kwargs, so only positional arguments are counted: watch(t,
    // name="x") passes, while watch(t, u, name="x") and watch(name="x") do not.
    if (args == nullptr || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1) {
        Fail(PyExc_TypeError, "Only one parameter without keywords can be input.");
        return false;
    }
    PyObject* item = PyTuple_GET_ITEM(args, 0);
    if (length == nullptr) {
        if (!IsTorchTensor(item)) {
            Fail(PyExc_TypeError, "Expected a tensor as args.");
            return false;
        }
        void* ptr = nullptr;
        unsigned long size = initLength;
        if (!ParseTensorPtrAndSize(item, &ptr, size)) {
            return false;
        }
        tensor.ptr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ptr));
        tensor.size = size;
        return true;
    }
    // PyLong_Check also accepts int subclasses such as bool, so True is read as address 1.
    if (!PyLong_Check(item)) {
        Fail(PyExc_TypeError, "Expected addr:int as args when length is set.");
        return false;
    }
    unsigned long long addr = PyLong_AsUnsignedLongLong(item);
    if (ConvertedWithError(addr)) {
        Fail(PyExc_TypeError, "The addr parameter is invalid.");
        return false;
    }
    unsigned long long size = PyLong_AsUnsignedLongLong(length);
    // A zero length is refused like a failed conversion, while the address itself may be 0.
    if (size == 0 || ConvertedWithError(size)) {
        Fail(PyExc_TypeError, "The length parameter is invalid.");
        return false;
    }
    // Written only after both conversions succeed, so a refused call leaves the record as the
    // caller passed it.
    tensor.ptr = addr;
    tensor.size = size;
    return true;
}

PyObject* PyWatcher_Watch(PyObject* /*self*/, PyObject* args, PyObject* kwargs) try {
    // When called with no keywords at all, kwargs is null. Nothing is pending yet, so the error is
    // set directly rather than through Fail.
    if (kwargs == nullptr) {
        PyErr_SetString(PyExc_TypeError, "At least one name keyword parameter must be entered.");
        return nullptr;
    }
    PyObject* nameObj = PyDict_GetItemString(kwargs, "name");
    if (nameObj == nullptr) {
        Fail(PyExc_TypeError, "The name parameter must be set.");
        return nullptr;
    }
    // Any non-str name fails here and gets the module's TypeError.
    const char* utf8 = PyUnicode_AsUTF8(nameObj);
    if (utf8 == nullptr) {
        Fail(PyExc_TypeError, "Parse name failed!");
        return nullptr;
    }
    const size_t nameLen = std::strlen(utf8);
    if (nameLen > MAX_DUMP_NAME_LEN) {
        PyErr_Format(PyExc_ValueError, "Input name exceeds maximum allowed length %zu.", MAX_DUMP_NAME_LEN);
        return nullptr;
    }
    // Copied before any Python code runs (__index__, data_ptr(), class lookups): that code may drop
    // the keyword dict's name, and with it the text `utf8` points into.
    const std::string name(utf8, nameLen);
    // -1 stands for no count given. An explicit dump_nums whose low 32 bits are all ones ends up
    // sending the same -1.
    int dumpNums = -1;
    PyObject* numsObj = PyDict_GetItemString(kwargs, "dump_nums");
    if (numsObj != nullptr) {
        long nums = PyLong_AsLong(numsObj);
        if (nums == -1 && PyErr_Occurred() != nullptr) {
            Fail(PyExc_TypeError, "Parse dump_nums failed!");
            return nullptr;
        }
        // The host takes a 32-bit count: the low 32 bits of what was given.
        dumpNums = static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long>(nums)));
    }
    PyObject* length = PyDict_GetItemString(kwargs, "length");
    MonitoredTensor record;
    if (!ParseInputArgs(args, record, length, 0)) {
        return nullptr;
    }
    // Every argument is checked by now. The three host calls are keyed by the range's start
    // address: count and name first, then the range itself.
    TensorDumper::GetInstance().SetDumpNums(record.ptr, dumpNums);
    TensorDumper::GetInstance().SetDumpName(record.ptr, name);
    TensorMonitor::GetInstance().AddWatchTensor(record);
    Py_RETURN_NONE;
} catch (...) {
    return NoneAfterException("_tarvex._watcher.watch()", "the range may not be watched");
}

PyObject* PyWatcher_Remove(PyObject* /*self*/, PyObject* args, PyObject* kwargs) try {
    // Unlike watch, remove needs no keywords: kwargs may be null and only length is looked at, so
    // a name or dump_nums given is ignored.
    PyObject* length = kwargs != nullptr ? PyDict_GetItemString(kwargs, "length") : nullptr;
    MonitoredTensor record;
    if (!ParseInputArgs(args, record, length, 0)) {
        return nullptr;
    }
    // The dumper's entries for the start address are dropped first; the range leaves the monitor
    // after them.
    TensorDumper::GetInstance().DeleteDumpNums(record.ptr);
    TensorDumper::GetInstance().DeleteDumpName(record.ptr);
    TensorMonitor::GetInstance().DeleteWatchTensor(record);
    Py_RETURN_NONE;
} catch (...) {
    return NoneAfterException("_tarvex._watcher.remove()", "the range may still be watched");
}

}  // namespace Varnis
