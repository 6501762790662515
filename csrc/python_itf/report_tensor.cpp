// _report_tensor.report_tensor: names a batch of tensors by address, one address-info record each.
// An item that is not a pair (int, str) ends the call with a TypeError; the items before it stay
// reported. A report that the service refuses is logged and the loop goes on.
#include "python_itf/report_tensor.h"

#include <climits>

#include "event_trace/describe_trace.h"
#include "host_interface/client_process.h"
#include "host_interface/event_report.h"
#include "host_interface/utility.h"
#include "python_itf/py_methods.h"
#include "utility/shared_helpers.h"

namespace Varnis {
namespace {

constexpr const char* REFUSED_REPORT = "Report optimizer step hook info failed.\n";
constexpr const char* THIS_FILE = Utility::FileBaseName(__FILE__);

// Reads one list item as (address, name). False with the exception set when it is not a 2-tuple of
// an int that fits 64 signed bits and a str without NUL.
bool ParseItem(PyObject* item, long long& addr, std::string& name) {
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
        PyErr_SetString(PyExc_TypeError, "Each item must be a tuple of (int, str)");
        return false;
    }
    // Converting the address may run Python code (__index__) that drops the item from the list: hold
    // it, also should the copy of its text throw, so that the tuple and the text outlive that code.
    const Utility::PythonObject hold(item);
    const char* text = nullptr;
    if (PyArg_ParseTuple(item, "Ls", &addr, &text) == 0) {
        PyErr_SetString(PyExc_TypeError, "Tuple elements must be (int, str)");
        return false;
    }
    name.assign(text);
    return true;
}

}  // namespace

PyObject* PyReportTensor_ReportTensor(PyObject* /*self*/, PyObject* inputList) try {
    if (!PyList_Check(inputList)) {
        PyErr_SetString(PyExc_TypeError, "Argument must be a list");
        return nullptr;
    }
    const Py_ssize_t size = PyList_GET_SIZE(inputList);  // read once
    if (size > INT_MAX) {
        PyErr_SetString(PyExc_ValueError, "List size exceeds INT_MAX");
        return nullptr;
    }
    // The list may shrink while items are converted: stop at its current end, never read past it.
    for (Py_ssize_t i = 0; i < size && i < PyList_GET_SIZE(inputList); ++i) {
        long long addr = 0;
        std::string name;
        if (!ParseItem(PyList_GET_ITEM(inputList, i), addr, name)) {
            return nullptr;
        }
        ReportTensorName(static_cast<int64_t>(addr), name);
    }
    Py_RETURN_NONE;
} catch (...) {
    return NoneAfterException("_tarvex._report_tensor.report_tensor()", "tensor names of the list are lost");
}

void ReportTensorName(int64_t addr, const std::string& name) {
    const uint64_t bits = static_cast<uint64_t>(addr);  // two's complement for a negative address
    RecordBuffer record = BuildAddrInfoRecord(AddrInfoLayout::KIND_TENSOR_NAME, bits, name);
    if (!EventReport::Instance(0).ReportAddrInfo(record)) {
        // Tests read this record's line (71) back from tarvex.log.
        ClientProcess::GetInstance(0).Log(LogLv::ERROR, REFUSED_REPORT, THIS_FILE, __LINE__);
    }
}

}  // namespace Varnis
