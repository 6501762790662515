#include "python_itf/py_objects.h"

#include "python_itf/py_methods.h"

namespace Varnis {
namespace {

PyMethodDef g_watcherMethods[] = {
    {"watch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(PyWatcher_Watch)),
     METH_VARARGS | METH_KEYWORDS, "watch($self, tensor or addr+size)\n--\n\nAdd Monitor."},
    {"remove", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(PyWatcher_Remove)),
     METH_VARARGS | METH_KEYWORDS, "remove($self, tensor or addr+size)\n--\n\nRemove Monitor."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef g_tracerMethods[] = {
    {"start", PyTracer_Start, METH_NOARGS, "start()\n--\n\nstart trace."},
    {"stop", PyTracer_Stop, METH_NOARGS, "stop()\n--\n\nstop trace."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef g_describerMethods[] = {
    {"describe_addr", PyDescriber_DescribeAddr, METH_VARARGS,
     "describe_addr($self, addr, owner)\n--\n\nEnable debug."},
    {"describe", PyDescriber_Describe, METH_O, "describe($self, owner)\n--\n\nEnable debug."},
    {"undescribe", PyDescriber_Undescribe, METH_O, "undescribe($self, owner)\n--\n\nEnable debug."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef g_reportTensorMethods[] = {
    {"report_tensor", PyReportTensor_ReportTensor, METH_O,
     "report_tensor($self, input_list)\n--\n\nEnable debug."},
    {nullptr, nullptr, 0, nullptr},
};

// Creation slot: every call of a type object answers its one cached instance, made on first use
// and never released. Argument containers are ignored.
template <PyObject** Cached>
PyObject* CachedInstanceNew(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) {
    if (type == nullptr || type->tp_alloc == nullptr) {
        return nullptr;
    }
    if (*Cached == nullptr) {
        *Cached = type->tp_alloc(type, 0);
        if (*Cached == nullptr) {
            return nullptr;
        }
    }
    Py_INCREF(*Cached);
    return *Cached;
}

PyObject* g_cachedWatcher = nullptr;
PyObject* g_cachedTracer = nullptr;
PyObject* g_cachedDescriber = nullptr;
PyObject* g_cachedReportTensor = nullptr;

// Bare objects: no fields, no flags (so no subclassing), everything else inherited from object.
// The head macro initialises only the object header; every other slot is meant to start empty.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject MakeType(const char* name, PyMethodDef* methods, newfunc creator) {
    PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = name;
    type.tp_basicsize = 0;
    type.tp_itemsize = 0;
    type.tp_flags = 0;
    type.tp_doc = nullptr;
    type.tp_methods = methods;
    type.tp_base = &PyBaseObject_Type;
    type.tp_new = creator;
    type.tp_free = PyObject_Free;
    return type;
}
#pragma GCC diagnostic pop

PyTypeObject g_watcherType =
    MakeType("_tarvex._watcher", g_watcherMethods, CachedInstanceNew<&g_cachedWatcher>);
PyTypeObject g_tracerType = MakeType("_tarvex._tracer", g_tracerMethods, CachedInstanceNew<&g_cachedTracer>);
PyTypeObject g_describerType =
    MakeType("_tarvex._describer", g_describerMethods, CachedInstanceNew<&g_cachedDescriber>);
PyTypeObject g_reportTensorType =
    MakeType("_tarvex._report_tensor", g_reportTensorMethods, CachedInstanceNew<&g_cachedReportTensor>);

// Factory: a fresh object of the readied type, made without the creation slot.
PyObject* NewObjectOf(PyTypeObject* type) {
    if (PyType_Ready(type) < 0) {
        return nullptr;
    }
    return _PyObject_New(type);
}

}  // namespace

PyObject* PyVarnis_GetWatcher() {
    return NewObjectOf(&g_watcherType);
}
PyObject* PyVarnis_GetTracer() {
    return NewObjectOf(&g_tracerType);
}
PyObject* PyVarnis_GetDescriber() {
    return NewObjectOf(&g_describerType);
}
PyObject* PyVarnis_GetReportTensor() {
    return NewObjectOf(&g_reportTensorType);
}

}  // namespace Varnis
