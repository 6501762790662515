/*
 * Names a return address as a frame and tells whether it lies in the service's own library. dladdr
 * is asked about the byte before the address, and the symbol is demangled when possible, then
 * followed by its offset and the object's base name. Each answer is kept in a thread-local map,
 * which is emptied once it holds 16384 entries.
 */
#include "service/native_frames.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include "service/text_util.h"
#include "utility/shared_helpers.h"

namespace Varnis {

// The returned reference points into this thread's cache. It stays valid until a later miss on the
// same thread finds the cache full and clears it.
const NativeFrame& LookUpNativeFrame(void* address) {
    constexpr size_t MAX_CACHED = 1 << 14;
    static thread_local std::unordered_map<void*, NativeFrame> cache;
    auto it = cache.find(address);
    if (it != cache.end()) {
        return it->second;
    }
    if (cache.size() >= MAX_CACHED) {
        cache.clear();
    }
    static const void* serviceBase = [] {
        Dl_info self{};
        return dladdr(reinterpret_cast<void*>(&LookUpNativeFrame), &self) != 0 ? self.dli_fbase : nullptr;
    }();
    NativeFrame frame;
    Dl_info info{};
    // A return address may lie just past its call's function: look the call itself up.
    if (dladdr(static_cast<char*>(address) - 1, &info) != 0) {
        frame.inService = info.dli_fbase == serviceBase;
        if (info.dli_sname != nullptr) {
            int status = 0;
            char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
            frame.text = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
            std::free(demangled);
            // The offset is taken from the address itself, not from address - 1: a symbol at
            // 0x1000 and an address of 0x1010 give an offset of 0x10.
            frame.text += "+" + FormatPtr(reinterpret_cast<uintptr_t>(address) -
                                          reinterpret_cast<uintptr_t>(info.dli_saddr));
        } else {
            frame.text = FormatPtr(reinterpret_cast<uintptr_t>(address));
        }
        if (info.dli_fname != nullptr && info.dli_fname[0] != '\0') {
            frame.text += " (";
            frame.text += Utility::FileBaseName(info.dli_fname);
            frame.text.push_back(')');
        }
    } else {
        frame.text = FormatPtr(reinterpret_cast<uintptr_t>(address));
    }
    return cache.emplace(address, std::move(frame)).first->second;
}

}  // namespace Varnis
