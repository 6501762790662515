// Reading an address-info record: untrusted bytes from the caller.
#ifndef TARVEX_SERVICE_ADDR_INFO_RECORD_H
#define TARVEX_SERVICE_ADDR_INFO_RECORD_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace Varnis {

struct AddrInfo {
    uint32_t kind = 0;
    int64_t timestamp = 0;
    int64_t pid = 0;
    uint64_t tid = 0;
    uint64_t addr = 0;
    std::string text;
};

// Checks the lengths, the kind, the item type and the terminator; on a refusal `reason` says why.
bool ParseAddrInfoRecord(const uint8_t* data, size_t size, AddrInfo& out, std::string& reason);

}  // namespace Varnis

#endif
