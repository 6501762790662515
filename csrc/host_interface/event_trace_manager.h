// The event tracing switch and the judge table that decides, per record family, what is recorded now.
#ifndef TARVEX_HOST_INTERFACE_EVENT_TRACE_MANAGER_H
#define TARVEX_HOST_INTERFACE_EVENT_TRACE_MANAGER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "host_interface/varnis_types.h"

namespace Varnis {

class EventTraceManager {
public:
    // Either side may build it first; the members are set here and the library fills them in.
    static EventTraceManager& Instance() {
        static EventTraceManager instance;
        return instance;
    }

    EventTraceManager(const EventTraceManager&) = delete;
    EventTraceManager& operator=(const EventTraceManager&) = delete;

    void InitTraceStatus();
    void InitJudgeFuncTable();
    // Switches event tracing and records a TRACE row for the switch.
    void SetTraceStatus(EventTraceStatus status);

    EventTraceStatus GetTraceStatus() const {
        return static_cast<EventTraceStatus>(status_.load(std::memory_order_acquire));
    }
    // Whether a record of this family is to be stored now (false once the process is exiting).
    bool IsRecordEnabled(RecordType type) const;

private:
    EventTraceManager() {
        InitTraceStatus();
        InitJudgeFuncTable();
    }
    ~EventTraceManager() {
        closing_.store(true);
        judgeTable_.clear();
    }

    std::atomic<uint8_t> status_{0};
    uint8_t statusInited_{0};
    uint8_t judgeInited_{0};
    std::unordered_map<RecordType, std::function<bool()>> judgeTable_;
    std::atomic<bool> closing_{false};
};

}  // namespace Varnis

#endif
