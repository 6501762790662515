#include "host_interface/event_report.h"

#include "host_interface/client_process.h"
#include "host_interface/utility.h"
#include "service/addr_info_record.h"
#include "service/store/event_rows.h"
#include "service/test_points.h"
#include "service/text_util.h"

namespace Varnis {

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
    if (!ParseAddrInfoRecord(buffer.Data(), buffer.Size(), info, reason)) {
        ClientProcess::GetInstance(0).Log(LogLv::WARN, "refused address-info record: " + reason,
                                          "event_report.cpp", __LINE__);
        return false;
    }
    DumpRow row;
    row.event = "ADDR_INFO";
    row.eventType = info.kind == AddrInfoLayout::KIND_OWNER ? "OWNER" : "TENSOR_NAME";
    row.name = std::move(info.text);
    row.timestamp = info.timestamp;
    row.pid = info.pid;
    row.tid = info.tid;
    row.ptr = FormatPtr(info.addr);
    return RecordEventRow(RecordType::ADDR_INFO, std::move(row), {});
} catch (...) {
    Utility::ReportCaughtException("EventReport::ReportAddrInfo", "the address report is lost");
    return false;
}

}  // namespace Varnis
