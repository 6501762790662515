// Events the service reports from threads that may hold the interpreter lock (address reports,
// watches and dumps, the trace switch): the reporting thread adds what only it can know (its owner
// tags, its Python stack with line numbers, its native return addresses) and writes one record into
// its event buffer (event_buffer.h); the draining thread formats the row.
#ifndef TARVEX_SERVICE_EVENT_ROWS_H
#define TARVEX_SERVICE_EVENT_ROWS_H

#include <cstdint>
#include <string>

#include "host_interface/varnis_types.h"
#include "service/store/event_buffer.h"

namespace Varnis {

struct ServiceEvent {
    RecordType family = RecordType::TRACE;
    EventKind kind = EventKind::TRACE;
    uint8_t type = 0;  // the kind's sub-kind (AddrInfoType, WatchType, DumpType, TraceSwitchType)
    int64_t time = 0;
    int64_t pid = 0;
    uint64_t tid = 0;
    uint64_t ptr = 0;
    uint64_t size = 0;
    int64_t number = 0;  // WATCH ADD: dump_nums; DUMP: seq
    std::string name;    // ADDR_INFO: the text; WATCH: the dump name; DUMP: the dump file
    std::string caller;  // DUMP: the function whose return revealed the change
    std::string error;   // WATCH, DUMP: what failed
    std::string attrs;   // WATCH ADD, DUMP: more Attr items (TEXT_ATTRS)
    std::string content;  // DUMP: the bytes still to be written to the dump file (TEXT_CONTENT)
};

// An event of the calling thread, now.
ServiceEvent MakeServiceEvent(RecordType family, EventKind kind, uint8_t type);

// Records one event if the judge table lets its family through now. False when it was wanted but
// was lost (the process is exiting, or its buffer could not take it).
bool RecordServiceEvent(const ServiceEvent& event);

}  // namespace Varnis

#endif
