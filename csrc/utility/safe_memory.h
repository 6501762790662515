// A bounded memory copy: never writes past the destination it is given.
#ifndef TARVEX_UTILITY_SAFE_MEMORY_H
#define TARVEX_UTILITY_SAFE_MEMORY_H

#include <cstddef>

namespace Utility {

// Copies `count` bytes from `src` to `dest`, whose room is `destSize` bytes. Answers 0 on success.
// Answers non-zero, copying nothing, when a pointer is null, when `destSize` is 0 or `count` exceeds
// it, or when the two ranges overlap; a non-null destination then holds zeros over its whole room.
int memcpy_s(void* dest, size_t destSize, const void* src, size_t count);

}  // namespace Utility

#endif
