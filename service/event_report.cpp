#include "host_interface/event_report.h"

#include "host_interface/client_process.h"
#include "host_interface/utility.h"
#include "service/addr_info_record.h"
#include "service/store/event_rows.h"
#include "service/testing/faults.h"
#include "service/text_util.h"

namespace Varnis {
namespace {

bool TakeInjectedRefusal() {
    std::atomic<int64_t>& left = Faults::Get().refuseReports;
    int64_t n = left.load();
    while (n != 0) {
        if (n < 0) {
            return true;
        }
        if (left.compare_exchange_weak(n, n - 1)) {
            return true;
        }
    }
    return false;
}

}  // namespace

EventReport& EventReport::Instance(VarnisCommType /*type*/) {
    static EventReport instance;
    return instance;
}

bool EventReport::ReportAddrInfo(RecordBuffer& buffer) try {
    Faults& faults = Faults::Get();
    faults.reportCalls.fetch_add(1);
    if (faults.captureReports.load()) {
        std::lock_guard<std::mutex> lock(faults.captureMutex);
        faults.lastReport.assign(buffer.Data(), buffer.Data() + buffer.Size());
    }
    if (TakeInjectedRefusal()) {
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
