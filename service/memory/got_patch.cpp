/*
 * Walks every object the loader reports, skips those already scanned, holds each remaining one
 * open with a no-load dlopen, and reads its mapped image through the program headers into an
 * Image. ReadDynamic pulls the symbol, string and relocation tables from the dynamic section, and
 * PatchRelocations rewrites each import slot whose name the chosen RedirectList holds. Scan
 * repeats its collection whenever the loader's unload count moved while objects were being pinned.
 * Between scans, ImportPatcher keeps the scanned load addresses and the unload count it last saw.
 */
#include "service/memory/got_patch.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace Varnis {
namespace {

#if defined(__x86_64__)
// Only these two relocation types are considered; PatchRelocations skips every other type.
constexpr uint32_t RELOC_JUMP_SLOT = R_X86_64_JUMP_SLOT;
constexpr uint32_t RELOC_GLOB_DAT = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr uint32_t RELOC_JUMP_SLOT = R_AARCH64_JUMP_SLOT;
constexpr uint32_t RELOC_GLOB_DAT = R_AARCH64_GLOB_DAT;
#else
#error "import redirection knows the x86-64 and AArch64 relocations only"
#endif

// A snapshot of one object from dl_iterate_phdr, kept after the iteration returns; the name is
// copied into a string, and a null name becomes empty.
struct Found {
    std::string path;
    uintptr_t base;
    const ElfW(Phdr) * phdr;
    ElfW(Half) phnum;
};

// The loader's running totals of objects added and removed since the process started.
struct LoaderCounts {
    unsigned long long adds = 0;
    unsigned long long subs = 0;
};

int ReadCounts(dl_phdr_info* info, size_t /*size*/, void* data) {
    *static_cast<LoaderCounts*>(data) = {info->dlpi_adds, info->dlpi_subs};
    // Returning 1 stops the walk after the first object, which is enough because these totals are
    // the same in every entry.
    return 1;
}

LoaderCounts CurrentCounts() {
    LoaderCounts counts;
    dl_iterate_phdr(ReadCounts, &counts);
    return counts;
}

int Collect(dl_phdr_info* info, size_t /*size*/, void* data) {
    static_cast<std::vector<Found>*>(data)->push_back({info->dlpi_name != nullptr ? info->dlpi_name : "",
                                                       info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum});
    // Returning 0 lets dl_iterate_phdr go on to the next object, so every loaded object is
    // collected.
    return 0;
}

// One object's mapped image, read through its program headers. Every address taken from its
// dynamic section is checked against the mapped segments before it is read.
class Image {
public:
    explicit Image(const Found& object) : base_(object.base) {
        const long page = ::sysconf(_SC_PAGESIZE);
        for (ElfW(Half) i = 0; i < object.phnum; ++i) {
            const ElfW(Phdr)& ph = object.phdr[i];
            const uintptr_t start = base_ + ph.p_vaddr;
            // Only the first 16 loadable segments are kept, and an address inside any later
            // segment fails Contains and Writable.
            if (ph.p_type == PT_LOAD && count_ < MAX_SEGMENTS) {
                segments_[count_++] = {start, start + ph.p_memsz, (ph.p_flags & PF_W) != 0};
            } else if (ph.p_type == PT_DYNAMIC) {
                dynamic_ = reinterpret_cast<const ElfW(Dyn)*>(start);
                dynamicEnd_ = start + ph.p_memsz;
            } else if (ph.p_type == PT_GNU_RELRO) {
                // The loader protects whole pages only: the last partial page stays writable.
                relroStart_ = start & ~static_cast<uintptr_t>(page - 1);
                // Both ends are rounded down. With a page of 0x1000, a start of 0x1010 and p_memsz
                // 0x2100, the range becomes 0x1000 to 0x3000, and a slot at 0x3050 is then treated
                // as an ordinary writable address.
                relroEnd_ = (start + ph.p_memsz) & ~static_cast<uintptr_t>(page - 1);
            }
        }
        page_ = static_cast<uintptr_t>(page);
    }

    bool Contains(uintptr_t addr, size_t length) const {
        for (size_t i = 0; i < count_; ++i) {
            // The test is written as length <= end - addr instead of addr + length <= end, so a
            // huge length cannot wrap. The final condition rules out addr == end, where end - addr
            // would be 0.
            if (addr >= segments_[i].start && length <= segments_[i].end - addr && addr < segments_[i].end) {
                return true;
            }
        }
        return false;
    }

    bool Writable(uintptr_t addr) const {
        for (size_t i = 0; i < count_; ++i) {
            // The first segment covering the whole pointer decides whether the address is
            // writable.
            if (addr >= segments_[i].start && addr + sizeof(void*) <= segments_[i].end) {
                return segments_[i].writable;
            }
        }
        return false;
    }

    bool InRelro(uintptr_t addr) const { return addr >= relroStart_ && addr < relroEnd_; }

    // A dynamic-section address; the loader has usually relocated it already, but not everywhere.
    uintptr_t Address(ElfW(Addr) value) const { return value < base_ ? value + base_ : value; }

    // Without a PT_DYNAMIC header, dynamicEnd_ is 0 and 0 - 1 wraps to the top address, which no
    // segment contains, so the result is null.
    const ElfW(Dyn) * Dynamic() const { return Contains(dynamicEnd_ - 1, 1) ? dynamic_ : nullptr; }
    uintptr_t DynamicEnd() const { return dynamicEnd_; }
    uintptr_t Base() const { return base_; }
    uintptr_t Page() const { return page_; }

private:
    static constexpr size_t MAX_SEGMENTS = 16;
    struct Segment {
        uintptr_t start;
        uintptr_t end;
        bool writable;
    };
    uintptr_t base_;
    Segment segments_[MAX_SEGMENTS] = {};
    size_t count_ = 0;
    const ElfW(Dyn) * dynamic_ = nullptr;
    uintptr_t dynamicEnd_ = 0;
    uintptr_t relroStart_ = 0;
    uintptr_t relroEnd_ = 0;
    // The default is always replaced by sysconf in the constructor.
    uintptr_t page_ = 4096;
};

struct Relocations {
    const ElfW(Rela) * items = nullptr;
    size_t count = 0;
};

// What the dynamic section says about imports. Empty when it does not hold up.
struct DynamicInfo {
    const ElfW(Sym) * symbols = nullptr;
    const char* strings = nullptr;
    size_t stringsSize = 0;
    const char* soname = nullptr;
    Relocations plt;
    Relocations data;
};

// The loop ends at DT_NULL or at the end of the mapped section, whichever comes first. The
// function fails only when the symbol or string table is missing, when the string table is not
// mapped, or when the entry size differs from Elf_Rela. A missing or unmapped relocation table
// leaves that list empty and still succeeds.
bool ReadDynamic(const Image& image, DynamicInfo& out) {
    const ElfW(Dyn)* dyn = image.Dynamic();
    if (dyn == nullptr) {
        return false;
    }
    uintptr_t symtab = 0, strtab = 0, jmprel = 0, rela = 0;
    size_t strsz = 0, pltrelsz = 0, relasz = 0, relaent = sizeof(ElfW(Rela)), soname = 0;
    bool hasSoname = false;
    long pltrel = DT_RELA;
    for (; reinterpret_cast<uintptr_t>(dyn + 1) <= image.DynamicEnd() && dyn->d_tag != DT_NULL; ++dyn) {
        switch (dyn->d_tag) {
            case DT_SYMTAB:
                symtab = image.Address(dyn->d_un.d_ptr);
                break;
            case DT_STRTAB:
                strtab = image.Address(dyn->d_un.d_ptr);
                break;
            case DT_STRSZ:
                strsz = dyn->d_un.d_val;
                break;
            case DT_JMPREL:
                jmprel = image.Address(dyn->d_un.d_ptr);
                break;
            case DT_PLTRELSZ:
                pltrelsz = dyn->d_un.d_val;
                break;
            case DT_PLTREL:
                pltrel = static_cast<long>(dyn->d_un.d_val);
                break;
            case DT_RELA:
                rela = image.Address(dyn->d_un.d_ptr);
                break;
            case DT_RELASZ:
                relasz = dyn->d_un.d_val;
                break;
            case DT_RELAENT:
                relaent = dyn->d_un.d_val;
                break;
            case DT_SONAME:
                soname = dyn->d_un.d_val;
                hasSoname = true;
                break;
            default:
                break;
        }
    }
    if (symtab == 0 || strtab == 0 || !image.Contains(strtab, strsz) || relaent != sizeof(ElfW(Rela))) {
        return false;
    }
    out.symbols = reinterpret_cast<const ElfW(Sym)*>(symtab);
    out.strings = reinterpret_cast<const char*>(strtab);
    out.stringsSize = strsz;
    if (hasSoname && soname < strsz) {
        out.soname = out.strings + soname;
    }
    // PLT relocations in the REL format are not read at all, so such an object gets no JUMP_SLOT
    // patches.
    if (jmprel != 0 && pltrel == DT_RELA && image.Contains(jmprel, pltrelsz)) {
        out.plt = {reinterpret_cast<const ElfW(Rela)*>(jmprel), pltrelsz / sizeof(ElfW(Rela))};
    }
    if (rela != 0 && image.Contains(rela, relasz)) {
        out.data = {reinterpret_cast<const ElfW(Rela)*>(rela), relasz / sizeof(ElfW(Rela))};
    }
    return true;
}

// The string's length when it is terminated inside the table, else 0.
size_t SymbolName(const DynamicInfo& info, size_t offset, const char** name) {
    // Both an empty name and a name with no terminator give 0, and PatchRelocations skips either
    // one.
    if (offset >= info.stringsSize) {
        return 0;
    }
    *name = info.strings + offset;
    const void* end = std::memchr(*name, '\0', info.stringsSize - offset);
    return end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - *name) : 0;
}

const Redirect* Match(const RedirectList& list, const char* name, size_t length) {
    for (size_t i = 0; i < list.count; ++i) {
        const Redirect& r = list.items[i];
        // The first characters are compared first as a cheap rejection, then the exact length is
        // checked, so "free" never matches "freeX". The first matching entry wins.
        if (r.symbol[0] == name[0] && std::strlen(r.symbol) == length &&
            std::memcmp(r.symbol, name, length) == 0) {
            return &r;
        }
    }
    return nullptr;
}

// A slot outside RELRO must lie in a writable segment. A slot inside RELRO gets its page opened
// for writing and set back to read-only afterwards. The store is atomic, so another thread calling
// through the slot sees either the old pointer or the new one, never a torn value.
bool WriteSlot(const Image& image, uintptr_t slot, void* value) {
    const bool relro = image.InRelro(slot);
    if (!relro && !image.Writable(slot)) {
        return false;
    }
    void* page = reinterpret_cast<void*>(slot & ~(image.Page() - 1));
    if (relro && ::mprotect(page, image.Page(), PROT_READ | PROT_WRITE) != 0) {
        return false;
    }
    __atomic_store_n(reinterpret_cast<void**>(slot), value, __ATOMIC_RELEASE);
    if (relro) {
        ::mprotect(page, image.Page(), PROT_READ);
    }
    return true;
}

void PatchRelocations(const Image& image, const DynamicInfo& info, const Relocations& relocations,
                      const RedirectList& redirects, ScanCounts& counts) {
    for (size_t i = 0; i < relocations.count; ++i) {
        const ElfW(Rela)& rel = relocations.items[i];
        const uint32_t type = static_cast<uint32_t>(ELF64_R_TYPE(rel.r_info));
        if (type != RELOC_JUMP_SLOT && type != RELOC_GLOB_DAT) {
            continue;
        }
        // The symbol index is not checked against a table size; the Contains check below keeps the
        // read inside the mapped segments.
        const ElfW(Sym)* symbol = info.symbols + ELF64_R_SYM(rel.r_info);
        const char* name = nullptr;
        size_t length = 0;
        if (!image.Contains(reinterpret_cast<uintptr_t>(symbol), sizeof(*symbol)) ||
            symbol->st_shndx != SHN_UNDEF || (length = SymbolName(info, symbol->st_name, &name)) == 0) {
            continue;
        }
        const Redirect* redirect = Match(redirects, name, length);
        const uintptr_t slot = image.Base() + rel.r_offset;
        if (redirect == nullptr || !image.Contains(slot, sizeof(void*))) {
            continue;
        }
        void* current = __atomic_load_n(reinterpret_cast<void**>(slot), __ATOMIC_ACQUIRE);
        // The checks run in order: already redirected, then foreign, then written. A JUMP_SLOT
        // that still points inside its own object is a lazy-binding PLT stub and is treated like
        // the original. GLOB_DAT is never lazy, so it is only rewritten when it holds the
        // original.
        if (current == redirect->replacement) {
            ++counts.already;
        } else if (current != redirect->original &&
                   !(type == RELOC_JUMP_SLOT && image.Contains(reinterpret_cast<uintptr_t>(current), 1))) {
            ++counts.foreign;
        } else if (WriteSlot(image, slot, redirect->replacement)) {
            ++counts.patched;
        } else {
            ++counts.failed;
        }
    }
}

// The object is open in this namespace at `base`: the handle keeps it loaded. Null otherwise.
void* Pin(const Found& object) {
    // A null path opens the main program. RTLD_NOLOAD returns a handle only for an object that is
    // already loaded, and it adds a reference that keeps the object mapped until the dlclose.
    void* handle = dlopen(object.path.empty() ? nullptr : object.path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        dlerror();  // ours, not the program's
        return nullptr;
    }
    link_map* map = nullptr;
    // An object of the same name in another namespace, or one reloaded somewhere else, has a
    // different l_addr and is rejected.
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_addr != object.base) {
        dlerror();
        dlclose(handle);
        return nullptr;
    }
    return handle;
}

}  // namespace

ScanCounts ImportPatcher::Scan() {
    ScanCounts counts;
    std::vector<Found> objects;
    LoaderCounts before;
    do {
        before = CurrentCounts();
        // A changed unload total means a load address may now belong to a new object, so every
        // object is read again.
        if (before.subs != unloads_) {
            scanned_.clear();  // an object that went may have come back at the same address
            unloads_ = before.subs;
        }
        objects.clear();
        dl_iterate_phdr(Collect, &objects);
        objects.erase(std::remove_if(objects.begin(), objects.end(),
                                     [this](const Found& o) { return scanned_.count(o.base) != 0; }),
                      objects.end());
        std::vector<void*> pins;
        for (const Found& object : objects) {
            pins.push_back(Pin(object));
        }
        // Unloaded meanwhile: a program header read above may be gone. Look again.
        if (CurrentCounts().subs != before.subs) {
            // Every pin is released before retrying, since the object list and its program headers
            // are collected afresh.
            for (void* pin : pins) {
                if (pin != nullptr) {
                    dlclose(pin);
                }
            }
            continue;
        }
        for (size_t i = 0; i < objects.size(); ++i) {
            const Found& object = objects[i];
            // The object is marked as scanned even when its pin or dynamic section failed, so it
            // is not retried until an unload or ForgetScanned.
            scanned_.insert(object.base);
            if (pins[i] == nullptr) {
                continue;  // another namespace, or already gone
            }
            const Image image(object);
            DynamicInfo info;
            if (ReadDynamic(image, info)) {
                const LoadedObject loaded{object.path, info.soname != nullptr ? info.soname : "",
                                          object.base};
                // An empty list from the chooser excludes the object; it is neither counted nor
                // patched.
                const RedirectList redirects = choose_(loaded);
                if (redirects.count != 0) {
                    ++counts.objects;
                    PatchRelocations(image, info, info.plt, redirects, counts);
                    PatchRelocations(image, info, info.data, redirects, counts);
                }
            }
            dlclose(pins[i]);
        }
        return counts;
    } while (true);
}

}  // namespace Varnis
