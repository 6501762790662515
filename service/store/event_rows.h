// Builds "varnis_dump" rows with the reporting thread's context and hands them to the current run.
#ifndef TARVEX_SERVICE_EVENT_ROWS_H
#define TARVEX_SERVICE_EVENT_ROWS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host_interface/varnis_types.h"
#include "service/store/rows.h"

namespace Varnis {

using AttrList = std::vector<std::pair<std::string, std::string>>;

// Adds what every row carries about the reporting thread (owner tags, configured call stacks).
void AppendThreadContext(AttrList& attrs);

// Stores one row if the judge table lets `type` through now. False when the row was wanted but was
// lost (the store was given up on, or the process is exiting).
bool RecordEventRow(RecordType type, DumpRow row, AttrList attrs);

}  // namespace Varnis

#endif
