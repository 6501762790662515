/*
 * Queues a formatted row on the current run when its record type is enabled.
 */
#include "service/event_rows.h"

#include "host_interface/event_trace_manager.h"
#include "service/text_util.h"

namespace Varnis {

void AppendThreadContext(AttrList& /*attrs*/) {}

bool RecordEventRow(RecordType type, DumpRow row, AttrList attrs) {
    if (!EventTraceManager::Instance().IsRecordEnabled(type)) {
        // A disabled type counts as success with nothing queued; false comes only when there is no
        // healthy run.
        return true;
    }
    Run* run = CurrentRun();
    if (run == nullptr || !run->Healthy()) {
        return false;
    }
    AppendThreadContext(attrs);
    row.attr = FormatAttr(attrs);
    run->PushDump(std::move(row));
    return true;
}

}  // namespace Varnis
