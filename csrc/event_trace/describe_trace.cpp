// Owner tags per thread, and the address-info records built for the service.
#include "event_trace/describe_trace.h"

#include <algorithm>
#include <iostream>

#include "host_interface/client_process.h"
#include "host_interface/event_report.h"
#include "utility/safe_memory.h"
#include "utility/shared_helpers.h"
#include "utility/string_utility.h"

namespace Varnis {
namespace {

// Refusals reach the service log, not the caller. Tests pin the lines of the calls below (52, 56, 75).
void LogRefusal(const std::string& message, unsigned line) {
    ClientProcess::GetInstance(0).Log(LogLv::ERROR, message, Utility::FileBaseName(__FILE__), line);
}

}  // namespace

RecordBuffer BuildAddrInfoRecord(uint32_t kind, uint64_t addr, const std::string& text) {
    using namespace AddrInfoLayout;
    const uint32_t textLen = static_cast<uint32_t>(text.size());
    // Sized once to its exact length; every byte not written below stays zero.
    RecordBuffer buffer;
    buffer.Resize(MIN_SIZE + text.size());
    buffer.WriteAt<uint32_t>(OFF_TOTAL_LEN, MIN_SIZE + textLen);
    // The clock of every other stored time (the service's rows, the call tracer's), so that a report
    // sorts among them.
    const int64_t now = NowNs();
    buffer.WriteAt<int64_t>(OFF_TIMESTAMP, now);
    buffer.WriteAt<int64_t>(OFF_PID, Utility::GetPid());
    buffer.WriteAt<uint64_t>(OFF_TID, Utility::GetTid());
    buffer.WriteAt<uint32_t>(OFF_ITEM_TYPE, ITEM_TYPE_TEXT);
    buffer.WriteAt<uint32_t>(OFF_ITEM_LEN, textLen + 1);
    if (Utility::memcpy_s(buffer.Data() + OFF_TEXT, text.size() + 1, text.data(), text.size()) != 0) {
        std::cout << "[ERROR] make record buffer memcpy failed!" << std::endl;
    }
    buffer.WriteAt<uint8_t>(OFF_TEXT + text.size(), 0);
    buffer.WriteAt<uint32_t>(OFF_KIND, kind);
    buffer.WriteAt<uint64_t>(OFF_ADDR, addr);
    return buffer;
}

void DescribeTrace::AddDescribe(std::string owner) {
    const uint64_t threadId = Utility::GetTid();
    Utility::ToSafeString(owner);
    // Checked before the limit, so a duplicate offered to a full list is refused as a duplicate.
    if (IsRepeat(threadId, owner)) {
        LogRefusal("Cannot add duplicate tags " + owner, __LINE__);
        return;
    }
    if (std::vector<std::string>& tags = threadTags_[threadId]; tags.size() >= tagLimit_) {
        LogRefusal("The current thread label exceeds " + std::to_string(int{tagLimit_}), __LINE__);
    } else {
        tags.push_back(std::move(owner));
    }
}

bool DescribeTrace::IsRepeat(uint64_t threadId, std::string owner) {
    Utility::ToSafeString(owner);
    const std::vector<std::string>& tags = threadTags_[threadId];
    return std::find(tags.begin(), tags.end(), owner) != tags.end();
}

void DescribeTrace::EraseDescribe(std::string owner) {
    Utility::ToSafeString(owner);
    std::vector<std::string>& tags = threadTags_[Utility::GetTid()];
    if (auto it = std::find(tags.begin(), tags.end(), owner); it != tags.end()) {
        tags.erase(it);  // the tags behind it move up, in order
        return;
    }
    LogRefusal("Tag " + owner + " not found", __LINE__);
}

void DescribeTrace::DescribeAddr(uint64_t addr, std::string owner) {
    Utility::ToSafeString(owner);
    RecordBuffer record = BuildAddrInfoRecord(AddrInfoLayout::KIND_OWNER, addr, "@" + owner);
    // A refused owner description passes silently.
    EventReport::Instance(0).ReportAddrInfo(record);
}

}  // namespace Varnis
