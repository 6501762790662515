// Points imported functions of the loaded objects at replacements by rewriting the slots the
// dynamic loader filled for them: the JUMP_SLOT and GLOB_DAT relocations of each object's dynamic
// section. Calls the object makes through those slots (through its PLT, or by address) then reach
// the replacement.
//
// A slot is rewritten only when it holds the expected original or is still unresolved (lazy
// binding: it then points into the object's own PLT, and its first call would have resolved to
// the original). A slot resolved to anything else (a definition in the object's own scope, another
// tool's replacement) is left alone and counted, so a call never reaches an allocator other than
// the one that object uses. Objects that define a symbol themselves are not redirected for it.
// Slots in RELRO pages are made writable for the write and read-only again.
//
// Cost: a scan parses the relocations of every object it has not scanned before (every object after
// ForgetScanned); nothing runs anywhere else. Locks: the caller serialises scans. During a scan each
// object is held open (dlopen with RTLD_NOLOAD), so a dlclose beside it cannot unmap the slots being
// written; no loader lock is held while a slot is written. Objects of other link-map namespaces
// (dlmopen) are not touched: their imports may resolve to another copy of the C library.
#ifndef TARVEX_SERVICE_GOT_PATCH_H
#define TARVEX_SERVICE_GOT_PATCH_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>

namespace Varnis {

struct LoadedObject {
    std::string_view path;    // as the loader knows it; empty for the main program
    std::string_view soname;  // empty when it has none
    uintptr_t base;           // load bias
};

struct Redirect {
    const char* symbol;
    void* replacement;
    void* original;  // what the slot holds once resolved
};

struct RedirectList {
    const Redirect* items;
    size_t count;
};

// Chooses the redirects of one object (none: an empty list).
using ChooseRedirects = RedirectList (*)(const LoadedObject& object);

struct ScanCounts {
    uint32_t objects = 0;  // objects whose relocations were read
    uint32_t patched = 0;  // slots rewritten now
    uint32_t already = 0;  // slots that held their replacement before
    uint32_t foreign = 0;  // slots resolved to something else, left alone
    uint32_t failed = 0;   // slots that could not be made writable
};

class ImportPatcher {
public:
    explicit ImportPatcher(ChooseRedirects choose) : choose_(choose) {}

    // Redirects the imports of every object loaded now that was not scanned before.
    ScanCounts Scan();
    // The next scan reads every object again (after the choices changed).
    void ForgetScanned() { scanned_.clear(); }

private:
    ChooseRedirects choose_;
    std::unordered_set<uintptr_t> scanned_;  // load addresses; an address is reused only after an unload
    unsigned long long unloads_ = 0;         // the loader's count of unloaded objects at the last scan
};

}  // namespace Varnis

#endif
