// How a traced call's record becomes the readable "FuncInfo" text.
#ifndef TARVEX_SERVICE_TRACE_TEXT_H
#define TARVEX_SERVICE_TRACE_TEXT_H

#include <string>

#include "host_interface/data_handler.h"

namespace Varnis {

// Runs on the writer thread: no Python, no locks the traced threads hold for long.
const std::string& TraceFuncInfo(const TraceEvent& event);

}  // namespace Varnis

#endif
