#include "service/trace/trace_text.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "service/py_helpers.h"

namespace Varnis {
namespace {

using TraceTextDetail::BoundType;
using TraceTextDetail::DETAIL_MARK;
using TraceTextDetail::ID_BITS;
constexpr char ID_DIGITS[] = "0123456789abcdefghijklmnopqrstuv";

constexpr size_t CHUNK_BITS = 10;
constexpr size_t CHUNK_SIZE = size_t{1} << CHUNK_BITS;
constexpr size_t MAX_CHUNKS = size_t{1} << 16;

// Append-only: traced threads add entries under the mutex; the writer reads published ones without
// it. Leaked on purpose so that exit handlers and the writer can still resolve texts late.
struct TextTable {
    std::mutex mutex;
    std::unordered_map<std::string, const TraceText*> byName;  // funcInfo '\0' name
    std::atomic<TraceText*> chunks[MAX_CHUNKS] = {};
};

std::atomic<TextTable*> g_table{nullptr};

TextTable& Table() {
    static TextTable* table = [] {
        TextTable* made = new TextTable();
        g_table.store(made, std::memory_order_release);
        return made;
    }();
    return *table;
}

std::string IdText(uint32_t id) {
    char buf[8];
    size_t n = 0;
    do {
        buf[n++] = ID_DIGITS[id & ((1u << ID_BITS) - 1)];
        id >>= ID_BITS;
    } while (id != 0);
    return std::string(std::make_reverse_iterator(buf + n), std::make_reverse_iterator(buf));
}

// The entry for this readable name and bare name, made if new. Code objects that die and come back
// (exec in a loop) find their old entry, so the table grows with distinct functions only.
const TraceText& Intern(const std::string& name, const std::string& funcInfo) {
    TextTable& table = Table();
    std::string lookup;
    lookup.reserve(funcInfo.size() + 1 + name.size());
    lookup.append(funcInfo).push_back('\0');
    lookup.append(name);
    std::lock_guard<std::mutex> lock(table.mutex);
    auto found = table.byName.find(lookup);
    if (found != table.byName.end()) {
        return *found->second;
    }
    const uint32_t id = TraceTextDetail::textCount.load(std::memory_order_relaxed);
    TraceText* entry = nullptr;
    if ((id >> CHUNK_BITS) < MAX_CHUNKS) {
        TraceText* chunk = table.chunks[id >> CHUNK_BITS].load(std::memory_order_relaxed);
        if (chunk == nullptr) {
            chunk = new TraceText[CHUNK_SIZE];
            table.chunks[id >> CHUNK_BITS].store(chunk, std::memory_order_release);
        }
        entry = &chunk[id & (CHUNK_SIZE - 1)];
        std::string idText = IdText(id);
        entry->key = idText + ":" + name;
        entry->detail = DETAIL_MARK + idText;
        entry->funcInfo = funcInfo;
        TraceTextDetail::textCount.store(id + 1, std::memory_order_release);
    } else {
        // Beyond any real program: an entry outside the table that carries its readable text itself.
        entry = new TraceText{"~:" + name, funcInfo, funcInfo};
    }
    table.byName.emplace(std::move(lookup), entry);
    return *entry;
}

// The readable text of a name, always UTF-8 as it goes straight into a TEXT column: a lone surrogate
// (a file name byte that was not UTF-8) is written as its backslash escape.
std::string Text(PyObject* unicode) {
    return Utf8Text(unicode, "backslashreplace");
}

// The class in `type`'s method resolution order whose method table holds `def`, or null.
PyTypeObject* DefiningType(PyTypeObject* type, const PyMethodDef* def) {
    PyObject* mro = type->tp_mro;
    if (mro != nullptr && PyTuple_Check(mro)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            PyObject* base = PyTuple_GET_ITEM(mro, i);
            if (!PyType_Check(base)) {
                continue;
            }
            const PyMethodDef* methods = reinterpret_cast<PyTypeObject*>(base)->tp_methods;
            for (const PyMethodDef* m = methods; m != nullptr && m->ml_name != nullptr; ++m) {
                if (m == def) {
                    return reinterpret_cast<PyTypeObject*>(base);
                }
            }
        }
    }
    return nullptr;
}

// Who owns a built-in, for its readable text. A method is owned by the class that defines it, not by
// the object or subclass it was reached through: a type's classmethods are looked for among the
// type's classes, then among its metaclass's (type.mro through a class). `bound` is set when no
// method table holds the definition, so that the bound type names it and the text holds for that
// type only.
std::string BuiltinOwner(PyCFunctionObject* fn, const PyObject*& bound) {
    bound = nullptr;
    PyObject* self = fn->m_self;
    if (self != nullptr && PyModule_Check(self)) {
        const char* name = PyModule_GetName(self);
        if (name != nullptr) {
            return name;
        }
        PyErr_Clear();
    }
    if (fn->m_module != nullptr && PyUnicode_Check(fn->m_module)) {
        return Text(fn->m_module);
    }
    if (self == nullptr || PyCapsule_CheckExact(self)) {
        return {};
    }
    PyTypeObject* owner =
        PyType_Check(self) ? DefiningType(reinterpret_cast<PyTypeObject*>(self), fn->m_ml) : nullptr;
    if (owner == nullptr) {
        owner = DefiningType(Py_TYPE(self), fn->m_ml);
    }
    if (owner == nullptr) {
        bound = BoundType(fn);
        owner = reinterpret_cast<PyTypeObject*>(const_cast<PyObject*>(bound));
    }
    return owner->tp_name;
}

size_t g_builtinsUsed = 0;

// Lookups and inserts all run with the interpreter lock held, so the cache needs no lock of its own.
// A slot keyed by a bound type holds a reference to it, so no other type takes its address.
void InsertBuiltin(const PyMethodDef* def, const PyObject* owner, const TraceText& text) {
    using namespace TraceTextDetail;
    size_t capacity = builtinSlots == nullptr ? 0 : builtinMask + 1;
    for (size_t i = HashPointer(def) & builtinMask; capacity != 0; i = (i + 1) & builtinMask) {
        if (builtinSlots[i].def == def && builtinSlots[i].owner == owner) {
            builtinSlots[i] = {def, owner, def->ml_name, &text};
            return;
        }
        if (builtinSlots[i].def == nullptr) {
            break;
        }
    }
    if ((g_builtinsUsed + 1) * 2 > capacity) {
        size_t newCapacity = capacity == 0 ? 1024 : capacity * 2;
        auto* slots = new BuiltinSlot[newCapacity]();
        for (size_t i = 0; i < capacity; ++i) {
            if (builtinSlots[i].def == nullptr) {
                continue;
            }
            size_t j = HashPointer(builtinSlots[i].def) & (newCapacity - 1);
            while (slots[j].def != nullptr) {
                j = (j + 1) & (newCapacity - 1);
            }
            slots[j] = builtinSlots[i];
        }
        delete[] builtinSlots;
        builtinSlots = slots;
        builtinMask = newCapacity - 1;
    }
    size_t i = HashPointer(def) & builtinMask;
    while (builtinSlots[i].def != nullptr) {
        i = (i + 1) & builtinMask;
    }
    Py_XINCREF(const_cast<PyObject*>(owner));
    builtinSlots[i] = {def, owner, def->ml_name, &text};
    ++g_builtinsUsed;
}

}  // namespace

namespace TraceTextDetail {

Py_ssize_t codeExtraIndex = -2;  // -2 until PrepareTraceTexts asks the interpreter
std::atomic<uint32_t> textCount{0};
BuiltinSlot* builtinSlots = nullptr;
size_t builtinMask = 0;

const TraceText& CodeTextSlow(PyCodeObject* code) {
    ErrorStash stash;
    std::string name = Text(code->co_name);
#if PY_VERSION_HEX >= 0x030B0000
    std::string qualname = Text(code->co_qualname);
#else
    const std::string& qualname = name;
#endif
    std::string funcInfo =
        qualname + " (" + Text(code->co_filename) + ":" + std::to_string(code->co_firstlineno) + ")";
    const TraceText& text = Intern(name, funcInfo);
    if (codeExtraIndex >= 0) {
#if PY_VERSION_HEX >= 0x030C0000
        int failed = PyUnstable_Code_SetExtra(reinterpret_cast<PyObject*>(code), codeExtraIndex,
                                              const_cast<TraceText*>(&text));
#else
        int failed = _PyCode_SetExtra(reinterpret_cast<PyObject*>(code), codeExtraIndex,
                                      const_cast<TraceText*>(&text));
#endif
        if (failed != 0) {
            PyErr_Clear();
        }
    }
    return text;
}

const TraceText& BuiltinTextSlow(PyObject* callable) {
    ErrorStash stash;
    if (!PyCFunction_Check(callable)) {
        // Not seen from CPython's profiler; named by its type, without a cache.
        std::string name = Py_TYPE(callable)->tp_name;
        return Intern(name, name);
    }
    auto* fn = reinterpret_cast<PyCFunctionObject*>(callable);
    std::string name = fn->m_ml->ml_name;
    const PyObject* bound = nullptr;
    std::string owner = BuiltinOwner(fn, bound);
    const TraceText& text = Intern(name, owner.empty() ? name : owner + "." + name);
    InsertBuiltin(fn->m_ml, bound, text);
    return text;
}

}  // namespace TraceTextDetail

void PrepareTraceTexts() {
    using TraceTextDetail::codeExtraIndex;
    if (codeExtraIndex == -2) {
#if PY_VERSION_HEX >= 0x030C0000
        codeExtraIndex = PyUnstable_Eval_RequestCodeExtraIndex(nullptr);
#else
        codeExtraIndex = _PyEval_RequestCodeExtraIndex(nullptr);
#endif
        if (codeExtraIndex < 0) {
            PyErr_Clear();
            codeExtraIndex = -1;
        }
    }
}

const std::string& TraceTextFuncInfo(uint32_t id) {
    return Table().chunks[id >> CHUNK_BITS].load(std::memory_order_acquire)[id & (CHUNK_SIZE - 1)].funcInfo;
}

const std::string& TraceFuncInfo(const TraceEvent& event) {
    const uint32_t id = TraceTextId(event);
    if (id != NO_TRACE_TEXT) {
        return TraceTextFuncInfo(id);
    }
    return event.detail.empty() ? event.funcKey : event.detail;
}

bool LockTraceTexts() {
    TextTable* table = g_table.load(std::memory_order_acquire);
    if (table == nullptr) {
        return false;
    }
    table->mutex.lock();
    return true;
}

void UnlockTraceTexts() {
    g_table.load(std::memory_order_acquire)->mutex.unlock();
}

}  // namespace Varnis
