/*
 * Turns an address-info record from a buffer into an ADDR_INFO service event and records it. A
 * test refusal, a record that fails to parse or any exception all end the call with false.
 */
#include "host_interface/event_report.h"

#include "host_interface/client_process.h"
#include "host_interface/utility.h"
#include "service/addr_info_record.h"
#include "service/store/event_rows.h"
#include "service/test_points.h"
#include "service/text_util.h"

namespace Varnis {

// The type argument is ignored, so every caller shares the one instance.
EventReport& EventReport::Instance(VarnisCommType /*type*/) {
    static EventReport instance;
    return instance;
}

bool EventReport::ReportAddrInfo(RecordBuffer& buffer) try {
    TARVEX_TEST_POINT(Faults::Get().NoteReport(buffer.Data(), buffer.Size()));
    if (TARVEX_TEST_FAULT(Faults::Get().TakeReportRefusal())) {
        return false;
    }
    AddrInfo info;
    std::string reason;
    // A record that fails to parse is logged as a warning with the parser's reason instead of
    // throwing.
    if (!ParseAddrInfoRecord(buffer.Data(), buffer.Size(), info, reason)) {
        ClientProcess::GetInstance(0).Log(LogLv::WARN, "refused address-info record: " + reason,
                                          "event_report.cpp", __LINE__);
        return false;
    }
    // KIND_OWNER becomes OWNER, and any other kind is reported as TENSOR_NAME.
    ServiceEvent event = MakeServiceEvent(
        RecordType::ADDR_INFO, EventKind::ADDR_INFO,
        static_cast<uint8_t>(info.kind == AddrInfoLayout::KIND_OWNER ? AddrInfoType::OWNER : AddrInfoType::TENSOR_NAME));
    event.name = std::move(info.text);
    event.time = info.timestamp;
    event.pid = info.pid;
    event.tid = info.tid;
    event.ptr = info.addr;
    return RecordServiceEvent(event);
} catch (...) {
    Utility::ReportCaughtException("EventReport::ReportAddrInfo", "the address report is lost");
    return false;
}

}  // namespace Varnis
