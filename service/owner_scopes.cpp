#include "service/owner_scopes.h"

#include "host_interface/event_trace_manager.h"
#include "host_interface/utility.h"
#include "service/store/event_rows.h"
#include "utility/shared_helpers.h"

namespace Varnis {

void RecordOwnerScope(ScopeEdge edge, const std::string& tag) try {
    // Module tags change at every forward pass: build nothing while the family is off.
    if (!EventTraceManager::Instance().IsRecordEnabled(RecordType::SCOPE)) {
        return;
    }
    DumpRow row;
    row.event = "SCOPE";
    row.eventType = edge == ScopeEdge::ENTER ? "ENTER" : "EXIT";
    row.name = tag;
    row.timestamp = NowNs();
    row.pid = Utility::GetPid();
    row.tid = Utility::GetTid();
    row.device.clear();  // a scope concerns no memory
    RecordEventRow(RecordType::SCOPE, std::move(row), {});
} catch (...) {
    Utility::ReportCaughtException("RecordOwnerScope", "the SCOPE row is lost");
}

}  // namespace Varnis
