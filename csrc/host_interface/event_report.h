// Reports that name what lives at an address (owner descriptions and tensor names).
#ifndef TARVEX_HOST_INTERFACE_EVENT_REPORT_H
#define TARVEX_HOST_INTERFACE_EVENT_REPORT_H

#include <cstdint>

#include "host_interface/record_buffer.h"
#include "host_interface/varnis_types.h"

namespace Varnis {

// Layout of an address-info record: a fixed head, one text item and its terminator.
namespace AddrInfoLayout {
constexpr uint32_t HEAD_SIZE = 64;  // 56 bytes of fixed fields and the 8-byte item header
constexpr uint32_t MIN_SIZE = HEAD_SIZE + 1;
constexpr uint32_t OFF_TOTAL_LEN = 0;
constexpr uint32_t OFF_KIND = 8;
constexpr uint32_t OFF_TIMESTAMP = 24;
constexpr uint32_t OFF_PID = 32;
constexpr uint32_t OFF_TID = 40;
constexpr uint32_t OFF_ADDR = 48;
constexpr uint32_t OFF_ITEM_TYPE = 56;
constexpr uint32_t OFF_ITEM_LEN = 60;
constexpr uint32_t OFF_TEXT = 64;
constexpr uint32_t KIND_OWNER = 2;
constexpr uint32_t KIND_TENSOR_NAME = 3;
constexpr uint32_t ITEM_TYPE_TEXT = 10;
}  // namespace AddrInfoLayout

class EventReport {
public:
    // One reporter per channel; the module only uses channel 0.
    static EventReport& Instance(VarnisCommType type);

    // Validates one address-info record and stores it; false for a malformed record or a failed store.
    bool ReportAddrInfo(RecordBuffer& buffer);

private:
    EventReport() = default;
};

}  // namespace Varnis

#endif
