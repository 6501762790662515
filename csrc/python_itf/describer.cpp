// _describer: owner tags of the calling thread, and the owner of one address.
#include <cstring>
#include <string>

#include "event_trace/describe_trace.h"
#include "host_interface/utility.h"
#include "python_itf/py_methods.h"
#include "service/owner_scopes.h"
#include "service/thread_context.h"
#include "utility/string_utility.h"

namespace Varnis {
namespace {

// Longest owner text accepted, in bytes of UTF-8, counted before sanitising.
constexpr size_t MAX_OWNER_LENGTH = 64;

// False, with the ValueError set, when `length` is over the limit.
bool CheckOwnerLength(size_t length) {
    if (length > MAX_OWNER_LENGTH) {
        PyErr_Format(PyExc_ValueError, "Input owner exceeds maximum allowed length %zu.", MAX_OWNER_LENGTH);
        return false;
    }
    return true;
}

// The owner text of describe/undescribe, or nothing with the exception set.
bool OwnerText(PyObject* owner, std::string& text) {
    if (!PyUnicode_Check(owner)) {
        PyErr_SetString(PyExc_TypeError, "Expected a string argument");
        return false;
    }
    text = Utility::PythonObject(owner).Cast<std::string>();
    return CheckOwnerLength(text.size());
}

// Applies `change` to the calling thread's tags, and when they did change (a refused or not-found
// tag leaves them as they were), records the scope edge. The thread's owner is brought up to date
// either way.
template <typename Change>
void ChangeTags(ScopeEdge edge, std::string text, Change change) {
    DescribeTrace& registry = DescribeTrace::GetInstance();
    const std::string before = registry.GetDescribe();
    change(registry, text);
    RefreshThreadOwner();  // memory events made on this thread without the interpreter lock read it
    if (registry.GetDescribe() == before) {
        return;
    }
    Utility::ToSafeString(text);  // the row names the tag as the registry holds it
    RecordOwnerScope(edge, text);
}

}  // namespace

PyObject* PyDescriber_DescribeAddr(PyObject* /*self*/, PyObject* args) try {
    PyObject* addrObj = nullptr;
    const char* owner = nullptr;
    if (!PyArg_ParseTuple(args, "Os", &addrObj, &owner)) {
        return nullptr;
    }
    // The owner is tested before the address is looked at.
    const size_t ownerLength = std::strlen(owner);
    if (!CheckOwnerLength(ownerLength)) {
        return nullptr;
    }
    const unsigned long long addr = PyLong_AsUnsignedLongLong(addrObj);
    if (PyErr_Occurred() != nullptr) {
        PyErr_SetString(PyExc_TypeError, "Parse tensor length failed!");
        return nullptr;
    }
    DescribeTrace::GetInstance().DescribeAddr(static_cast<uint64_t>(addr), std::string(owner, ownerLength));
    Py_RETURN_NONE;
} catch (...) {
    return NoneAfterException("_tarvex._describer.describe_addr()", "the owner report is lost");
}

PyObject* PyDescriber_Describe(PyObject* /*self*/, PyObject* owner) try {
    std::string text;
    if (!OwnerText(owner, text)) {
        return nullptr;
    }
    ChangeTags(ScopeEdge::ENTER, std::move(text),
               [](DescribeTrace& registry, const std::string& tag) { registry.AddDescribe(tag); });
    Py_RETURN_NONE;
} catch (...) {
    return NoneAfterException("_tarvex._describer.describe()", "the owner tag was not added");
}

PyObject* PyDescriber_Undescribe(PyObject* /*self*/, PyObject* owner) try {
    std::string text;
    if (!OwnerText(owner, text)) {
        return nullptr;
    }
    ChangeTags(ScopeEdge::EXIT, std::move(text),
               [](DescribeTrace& registry, const std::string& tag) { registry.EraseDescribe(tag); });
    Py_RETURN_NONE;
} catch (...) {
    return NoneAfterException("_tarvex._describer.undescribe()", "the owner tag may not have been removed");
}

}  // namespace Varnis
