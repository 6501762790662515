// The records of tarvex.log.
#ifndef TARVEX_SERVICE_STORE_LOG_RECORD_H
#define TARVEX_SERVICE_STORE_LOG_RECORD_H

#include <string>

#include "host_interface/varnis_types.h"

namespace Varnis {

// One record, stamped now on the calling thread: UTC time, level, process and kernel thread id, the
// reporting `file`:`line` and the message. Control characters in the message and the file name are
// escaped, so a record is always one line; it has no line end of its own.
std::string FormatLogRecord(LogLv level, std::string message, std::string file, unsigned line);

}  // namespace Varnis

#endif
