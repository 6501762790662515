// The texts of profiling events and how a traced call's record becomes the readable "FuncInfo" text.
//
// Every Python code object and built-in that the profile function meets gets one entry, built on
// first sight and then reached without formatting: through a per-code slot of the interpreter for
// code objects, through a small pointer cache for built-ins. Entries live in an append-only table and
// are never changed or freed, so events and records may refer to their texts for the whole process.
#ifndef TARVEX_SERVICE_TRACE_TEXT_H
#define TARVEX_SERVICE_TRACE_TEXT_H

#include <Python.h>
#include <frameobject.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "host_interface/data_handler.h"

namespace Varnis {

struct TraceText {
    // "<id>:<name>": the first text of an event, the same for a call and its return. The id keeps
    // functions of one name apart; the name is the code object's or the built-in's own.
    std::string key;
    // The second text: a marker byte and the id, resolved to funcInfo by the writer.
    std::string detail;
    // "qualname (file:first line)" for Python code, "owner.name" for built-ins.
    std::string funcInfo;
    // The call filters' verdict on this code (call_filter.h), valid while the stamp is theirs. Read
    // and written with the interpreter lock held only.
    mutable uint32_t filterStamp = 0;
    mutable uint8_t filterVerdict = 0;
};

// The code object that `frame` runs, borrowed: the frame keeps it alive.
inline PyCodeObject* CodeOf(PyFrameObject* frame) {
#if PY_VERSION_HEX >= 0x030B0000
    PyCodeObject* code = PyFrame_GetCode(frame);
    Py_DECREF(code);
    return code;
#else
    return frame->f_code;
#endif
}

// Called with the interpreter lock held, before the first lookup below.
void PrepareTraceTexts();

// The texts of a code object or of a called built-in. Interpreter lock held; a pending exception of
// the thread is left as it was.
inline const TraceText& CodeText(PyCodeObject* code);
inline const TraceText& BuiltinText(PyObject* callable);

// The id of the table entry a record's texts came from, or NO_TRACE_TEXT. Cheap: reads the record's
// second text only.
constexpr uint32_t NO_TRACE_TEXT = 0xFFFFFFFFu;
inline uint32_t TraceTextId(const TraceEvent& event);
// The readable text of a published entry; any thread, no lock.
const std::string& TraceTextFuncInfo(uint32_t id);
// The readable text of a record: its entry's, or, for texts made elsewhere, its second text (its
// first when that is empty).
const std::string& TraceFuncInfo(const TraceEvent& event);

// Held across fork() so a child never inherits the table's lock taken. False (and nothing locked)
// while the table is not made yet.
bool LockTraceTexts();
void UnlockTraceTexts();

// ---- fast paths; the rest lives in trace_text.cpp ----

namespace TraceTextDetail {

// The per-code slot API under its current name; 3.12 renamed it and deprecated the old one.
inline int GetCodeExtra(PyCodeObject* code, Py_ssize_t index, void** extra) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Code_GetExtra(reinterpret_cast<PyObject*>(code), index, extra);
#else
    return _PyCode_GetExtra(reinterpret_cast<PyObject*>(code), index, extra);
#endif
}

constexpr char DETAIL_MARK = '\x1f';     // first byte of a second text that names an entry by its id
constexpr unsigned ID_BITS = 5;          // an id is written in base 32, most significant digit first
extern std::atomic<uint32_t> textCount;  // entries published so far

extern Py_ssize_t codeExtraIndex;  // the interpreter's per-code slot that points at the entry; -1: none

struct BuiltinSlot {
    const PyMethodDef* def;  // key; null marks a free slot
    // Second key, for a definition that no type's method table holds (every type's __new__ shares
    // one): the type the built-in is bound to, which then names it. Null when the definition does.
    const PyObject* owner;
    const char* name;  // the definition's name when cached: a reused definition is rebuilt
    const TraceText* text;
};
extern BuiltinSlot* builtinSlots;
extern size_t builtinMask;

inline size_t HashPointer(const void* p) {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 20);
}

// The type a built-in is bound to: the object itself for a type, else the object's type.
inline const PyObject* BoundType(const PyCFunctionObject* fn) {
    PyObject* self = fn->m_self;
    return self == nullptr || PyType_Check(self) ? self : reinterpret_cast<PyObject*>(Py_TYPE(self));
}

const TraceText& CodeTextSlow(PyCodeObject* code);
const TraceText& BuiltinTextSlow(PyObject* callable);

}  // namespace TraceTextDetail

// Read for every row handed to the writer, so inline.
inline uint32_t TraceTextId(const TraceEvent& event) {
    using namespace TraceTextDetail;
    const std::string& detail = event.detail;
    if (detail.size() < 2 || detail.size() > 8 || detail[0] != DETAIL_MARK) {
        return NO_TRACE_TEXT;
    }
    uint32_t id = 0;
    for (size_t i = 1; i < detail.size(); ++i) {
        const char c = detail[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'v' ? c - 'a' + 10 : -1;
        if (digit < 0) {
            return NO_TRACE_TEXT;
        }
        id = (id << ID_BITS) | static_cast<uint32_t>(digit);
    }
    return id < textCount.load(std::memory_order_acquire) ? id : NO_TRACE_TEXT;
}

inline const TraceText& CodeText(PyCodeObject* code) {
    using namespace TraceTextDetail;
    void* extra = nullptr;
    if (codeExtraIndex >= 0 && GetCodeExtra(code, codeExtraIndex, &extra) == 0 && extra != nullptr) {
        return *static_cast<const TraceText*>(extra);
    }
    return CodeTextSlow(code);
}

inline const TraceText& BuiltinText(PyObject* callable) {
    using namespace TraceTextDetail;
    if (PyCFunction_Check(callable) && builtinSlots != nullptr) {
        const auto* fn = reinterpret_cast<PyCFunctionObject*>(callable);
        const PyMethodDef* def = fn->m_ml;
        for (size_t i = HashPointer(def) & builtinMask;; i = (i + 1) & builtinMask) {
            const BuiltinSlot& slot = builtinSlots[i];
            if (slot.def == def && (slot.owner == nullptr || slot.owner == BoundType(fn))) {
                if (slot.name == def->ml_name) {
                    return *slot.text;
                }
                break;
            }
            if (slot.def == nullptr) {
                break;
            }
        }
    }
    return BuiltinTextSlow(callable);
}

}  // namespace Varnis

#endif
