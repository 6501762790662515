// Names of native frames for the `c_stack` attribute: "symbol+0xoff (object)", demangled where the
// symbol is known, "0xaddress (object)" otherwise.
//
// Symbol lookups are costly (dladdr scans symbol tables, demangling allocates) and a program reports
// from few call sites, so each thread keeps what it has looked up: no lock, nothing to redo after
// fork. The cache is bounded; a full one starts over.
#ifndef TARVEX_SERVICE_NATIVE_FRAMES_H
#define TARVEX_SERVICE_NATIVE_FRAMES_H

#include <cstdint>
#include <string>

namespace Varnis {

struct NativeFrame {
    bool inService = false;  // code of the service library itself
    std::string text;
};

// The frame of a return address (looked up as the call just before it).
const NativeFrame& LookUpNativeFrame(void* address);

// The frames of a stack (innermost first) below the service's own, at most `depth`, joined by ';'.
// What lies above the service's frames (backtrace itself, a sanitizer's wrapper of it) goes with
// them; a stack without a frame of the service is shown from its start.
template <typename FrameAt>
std::string NativeStackText(uint32_t count, uint32_t depth, FrameAt frameAt) {
    uint32_t first = 0;
    bool seenService = false;
    for (; first < count; ++first) {
        if (LookUpNativeFrame(frameAt(first)).inService) {
            seenService = true;
        } else if (seenService) {
            break;
        }
    }
    if (!seenService) {
        first = 0;
    }
    std::string out;
    for (uint32_t i = first; i < count && i - first < depth; ++i) {
        if (!out.empty()) {
            out.push_back(';');
        }
        out += LookUpNativeFrame(frameAt(i)).text;
    }
    return out;
}

}  // namespace Varnis

#endif
