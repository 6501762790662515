#include "service/owner_scopes.h"

#include "host_interface/event_trace_manager.h"
#include "host_interface/utility.h"
#include "service/store/event_rows.h"
#include "service/text_util.h"

namespace Varnis {
namespace {

// The tag as a TEXT column can hold it: readers (Python's sqlite3 among them) refuse a value that is
// not UTF-8, and a tag made from a str with lone surrogates holds their three bytes each. Such bytes
// are written as \xNN; every other tag is kept as it is.
std::string Utf8Name(const std::string& tag) {
    std::string out;
    out.reserve(tag.size());
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < tag.size();) {
        const size_t n = Utf8Length(tag, i);
        if (n == 0) {
            const unsigned char c = static_cast<unsigned char>(tag[i]);
            out += "\\x";
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0xF]);
            ++i;
            continue;
        }
        out.append(tag, i, n);
        i += n;
    }
    return out;
}

}  // namespace

void RecordOwnerScope(ScopeEdge edge, const std::string& tag) try {
    // Module tags change at every forward pass: build nothing while the family is off.
    if (!EventTraceManager::Instance().IsRecordEnabled(RecordType::SCOPE)) {
        return;
    }
    ServiceEvent event = MakeServiceEvent(
        RecordType::SCOPE, EventKind::SCOPE,
        static_cast<uint8_t>(edge == ScopeEdge::ENTER ? ScopeType::ENTER : ScopeType::EXIT));
    event.name = Utf8Name(tag);
    RecordServiceEvent(event);
} catch (...) {
    Utility::ReportCaughtException("RecordOwnerScope", "the SCOPE row is lost");
}

}  // namespace Varnis
