// How a drained event (event_buffer.h) becomes one "varnis_dump" row: the Event and Event Type
// names, the Name, Ptr and Device texts, and the Attr text with the thread's context (owner,
// caller, Python functions, native frames), escaped as every Attr value is.
//
// Runs on the writer thread only, after the records left the producers' buffers. Names of native
// frames are looked up once per address (dladdr, demangling) and kept by the formatting thread.
#ifndef TARVEX_SERVICE_EVENT_FORMAT_H
#define TARVEX_SERVICE_EVENT_FORMAT_H

#include "service/store/event_buffer.h"
#include "service/store/run_store.h"

namespace Varnis {

void FormatEventRow(const EventView& event, DumpRow& row);

}  // namespace Varnis

#endif
