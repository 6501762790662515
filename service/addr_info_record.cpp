/*
 * Checks a received address-info record in a fixed order before copying anything out: size,
 * total-length field, kind, item type, item length, terminator, then inner NUL bytes. `out` is
 * filled only once every check has passed, so a refused record leaves it untouched.
 */
#include "service/addr_info_record.h"

#include <cstring>

#include "host_interface/event_report.h"

namespace Varnis {
namespace {

// memcpy reads at any offset, so the byte buffer needs no alignment.
template <typename T>
T Read(const uint8_t* data, size_t offset) {
    T value;
    std::memcpy(&value, data + offset, sizeof(T));
    return value;
}

}  // namespace

bool ParseAddrInfoRecord(const uint8_t* data, size_t size, AddrInfo& out, std::string& reason) {
    using namespace AddrInfoLayout;
    if (data == nullptr || size < MIN_SIZE) {
        reason = "record shorter than " + std::to_string(MIN_SIZE) + " bytes";
        return false;
    }
    // The total length is a 32-bit field, so a buffer of more than UINT32_MAX bytes can never
    // match it.
    if (size > UINT32_MAX || Read<uint32_t>(data, OFF_TOTAL_LEN) != size) {
        reason = "total length field does not match the record size";
        return false;
    }
    uint32_t kind = Read<uint32_t>(data, OFF_KIND);
    if (kind != KIND_OWNER && kind != KIND_TENSOR_NAME) {
        reason = "unknown record kind " + std::to_string(kind);
        return false;
    }
    if (Read<uint32_t>(data, OFF_ITEM_TYPE) != ITEM_TYPE_TEXT) {
        reason = "item is not a text";
        return false;
    }
    if (Read<uint32_t>(data, OFF_ITEM_LEN) != size - HEAD_SIZE) {
        reason = "item length does not match the record size";
        return false;
    }
    size_t textLen = size - HEAD_SIZE - 1;
    if (data[size - 1] != 0) {
        reason = "text is not terminated";
        return false;
    }
    if (std::memchr(data + OFF_TEXT, 0, textLen) != nullptr) {
        reason = "text holds a NUL byte before its terminator";
        return false;
    }
    out.kind = kind;
    out.timestamp = Read<int64_t>(data, OFF_TIMESTAMP);
    out.pid = Read<int64_t>(data, OFF_PID);
    out.tid = Read<uint64_t>(data, OFF_TID);
    out.addr = Read<uint64_t>(data, OFF_ADDR);
    out.text.assign(reinterpret_cast<const char*>(data + OFF_TEXT), textLen);
    return true;
}

}  // namespace Varnis
