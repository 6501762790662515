/*
 * Checks everything before touching memory. A null destination or a zero `destSize` answers EINVAL
 * and writes nothing. A null source or an overlap (EINVAL), or a count that is too large (ERANGE),
 * zeroes the destination first.
 */
#include "utility/safe_memory.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace Utility {

int memcpy_s(void* dest, size_t destSize, const void* src, size_t count) {
    if (dest == nullptr || destSize == 0) {
        return EINVAL;
    }
    int error = 0;
    if (src == nullptr) {
        error = EINVAL;
    } else if (count > destSize) {
        error = ERANGE;
    } else {
        uintptr_t d = reinterpret_cast<uintptr_t>(dest);
        uintptr_t s = reinterpret_cast<uintptr_t>(src);
        // For example, dest 100 and src 104 with count 8 give s - d = 4 < 8, so the copy is
        // refused; with count 4 it passes.
        if ((d < s && s - d < count) || (s < d && d - s < count) || (d == s && count != 0)) {
            error = EINVAL;
        }
    }
    if (error != 0) {
        std::memset(dest, 0, destSize);
        return error;
    }
    if (count != 0) {
        std::memcpy(dest, src, count);
    }
    return 0;
}

}  // namespace Utility
