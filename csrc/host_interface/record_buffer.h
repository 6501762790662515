// A byte buffer that carries one serialised record to the service library.
#ifndef TARVEX_HOST_INTERFACE_RECORD_BUFFER_H
#define TARVEX_HOST_INTERFACE_RECORD_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace Varnis {

class RecordBuffer {
public:
    RecordBuffer() = default;

    // Sizes the buffer to `n` bytes, all zero.
    void Resize(size_t n) { bytes_.assign(n, 0); }
    size_t Size() const { return bytes_.size(); }
    bool Empty() const { return bytes_.empty(); }
    uint8_t* Data() { return bytes_.data(); }
    const uint8_t* Data() const { return bytes_.data(); }

    // Writes a plain value at `offset`; false (and nothing written) when it would not fit.
    template <typename T>
    bool WriteAt(size_t offset, const T& value) {
        if (offset > bytes_.size() || sizeof(T) > bytes_.size() - offset) {
            return false;
        }
        std::memcpy(bytes_.data() + offset, &value, sizeof(T));
        return true;
    }

    // Reads a plain value at `offset`; false when it lies outside the buffer.
    template <typename T>
    bool ReadAt(size_t offset, T& value) const {
        if (offset > bytes_.size() || sizeof(T) > bytes_.size() - offset) {
            return false;
        }
        std::memcpy(&value, bytes_.data() + offset, sizeof(T));
        return true;
    }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace Varnis

#endif
