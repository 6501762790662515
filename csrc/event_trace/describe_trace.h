// The per-thread owner-tag registry, and the address-info records that name what lives at an address.
#ifndef TARVEX_EVENT_TRACE_DESCRIBE_TRACE_H
#define TARVEX_EVENT_TRACE_DESCRIBE_TRACE_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "host_interface/record_buffer.h"
#include "host_interface/utility.h"

namespace Varnis {

// One address-info record of `kind` (2 owner, 3 tensor name) for `addr`, carrying `text`, sized once
// to its exact length (see AddrInfoLayout in host_interface/event_report.h).
RecordBuffer BuildAddrInfoRecord(uint32_t kind, uint64_t addr, const std::string& text);

// Owner tags: for each kernel thread id, up to three distinct sanitised texts in the order added.
// Takes no lock: every caller holds the interpreter lock, which serialises all access.
class DescribeTrace {
public:
    // One instance per process. Inline with default visibility, so the module and the service
    // library, which both compile this accessor, resolve to the same object (STB_GNU_UNIQUE).
    static DescribeTrace& GetInstance() {
        static DescribeTrace instance;
        return instance;
    }

    DescribeTrace(const DescribeTrace&) = delete;
    DescribeTrace& operator=(const DescribeTrace&) = delete;

    // Appends a tag for the calling thread; a duplicate or a fourth tag is logged and refused.
    void AddDescribe(std::string owner);
    // Removes the calling thread's tag equal to `owner`; logs when there is none.
    void EraseDescribe(std::string owner);
    // Whether `threadId` holds `owner` (after sanitising it).
    bool IsRepeat(uint64_t threadId, std::string owner);

    // The calling thread's tags, each behind an '@' ("@x@y"); empty when it has none. Inline because
    // the service library renders it on its own events and cannot link against the module.
    std::string GetDescribe() {
        const std::vector<std::string>& tags = threadTags_[Utility::GetTid()];
        std::string text;
        for (const std::string& tag : tags) {
            text.push_back('@');
            text += tag;
        }
        return text;
    }

    // Reports "@" and the sanitised owner as the owner of `addr`; the tags are not touched.
    void DescribeAddr(uint64_t addr, std::string owner);

private:
    // Inline, as either binary may be the first to build the instance.
    DescribeTrace() : tagLimit_(3) {}
    ~DescribeTrace() = default;

    std::unordered_map<uint64_t, std::vector<std::string>> threadTags_;
    uint8_t tagLimit_;
};

}  // namespace Varnis

#endif
