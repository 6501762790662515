/*
 * A record's readable text: its detail, else its function key.
 */
#include "service/trace_text.h"

namespace Varnis {

const std::string& TraceFuncInfo(const TraceEvent& event) {
    return event.detail.empty() ? event.funcKey : event.detail;
}

}  // namespace Varnis
