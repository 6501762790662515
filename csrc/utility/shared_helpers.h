// Helpers that the module and the service library both compile in. Header-only: the two are separate
// binaries, and each helper is too small to be worth a call from one into the other.
#ifndef TARVEX_UTILITY_SHARED_HELPERS_H
#define TARVEX_UTILITY_SHARED_HELPERS_H

#include <time.h>

#include <cstdint>

namespace Varnis {

// Wall-clock nanoseconds since the Unix epoch: the clock of std::chrono::system_clock::now(), read
// without that function's extra call layer (the call tracer reads it twice per call).
inline int64_t NowNs() {
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + static_cast<int64_t>(ts.tv_nsec);
}

}  // namespace Varnis

namespace Utility {

// The part of a path behind its last '/' (the whole path when it has none); at compile time for the
// source paths that log records name.
constexpr const char* FileBaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    return base;
}

}  // namespace Utility

#endif
