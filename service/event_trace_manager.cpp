/*
 * Decides for each record type whether its rows are recorded, and switches tracing on or off,
 * recording a TRACE START or STOP row for each switch.
 */
#include "host_interface/event_trace_manager.h"

#include "host_interface/config_manager.h"
#include "host_interface/utility.h"
#include "service/memory/memory_switch.h"
#include "service/store/event_rows.h"
#include "service/text_util.h"

namespace Varnis {

void EventTraceManager::InitTraceStatus() {
    status_.store(static_cast<uint8_t>(EventTraceStatus::OFF), std::memory_order_release);
    statusInited_ = 1;
}

// Each family gets a judge. ALWAYS families are always enabled. The others need their level bit in
// the configured mask and, for LEVEL_AND_TRACING, tracing ON. The mask and the status are read at
// each call, not captured when the judge is built.
void EventTraceManager::InitJudgeFuncTable() {
    for (const RecordFamily& family : RECORD_FAMILIES) {
        std::function<bool()>& judge = judgeTable_[family.type];
        if (family.rule == RecordRule::ALWAYS) {
            judge = [] { return true; };
            continue;
        }
        const uint8_t bit = LevelBit(family.level);
        const bool needsTracing = family.rule == RecordRule::LEVEL_AND_TRACING;
        judge = [this, bit, needsTracing] {
            return (ConfigManager::Instance().GetLevelMask() & bit) != 0 &&
                   (!needsTracing || GetTraceStatus() == EventTraceStatus::ON);
        };
    }
    judgeInited_ = 1;
}

bool EventTraceManager::IsRecordEnabled(RecordType type) const {
    if (closing_.load()) {
        return false;
    }
    auto it = judgeTable_.find(type);
    // A type with no judge is disabled, and so is every type once closing_ is set.
    return it != judgeTable_.end() && it->second();
}

void EventTraceManager::SetTraceStatus(EventTraceStatus status) try {
    status_.store(static_cast<uint8_t>(status), std::memory_order_release);
    if (status != EventTraceStatus::ON) {
        UpdateMemoryCapture();  // its last events are queued before the STOP row
    }
    RecordServiceEvent(MakeServiceEvent(
        RecordType::TRACE, EventKind::TRACE,
        static_cast<uint8_t>(status == EventTraceStatus::ON ? TraceSwitchType::START : TraceSwitchType::STOP)));
    // On switching on, capture is updated only after the START row is recorded, so its events
    // follow that row.
    if (status == EventTraceStatus::ON) {
        UpdateMemoryCapture();
    }
} catch (...) {
    Utility::ReportCaughtException("EventTraceManager::SetTraceStatus",
                                   "the TRACE row of the switch is lost");
}

}  // namespace Varnis
