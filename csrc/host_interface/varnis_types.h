// Enumerations shared by the module and the service library, with their display names.
#ifndef TARVEX_HOST_INTERFACE_VARNIS_TYPES_H
#define TARVEX_HOST_INTERFACE_VARNIS_TYPES_H

#include <cstdint>
#include <string_view>

namespace Varnis {

// Which channel a reporter or log talks through; the module only ever uses 0 (in-process).
using VarnisCommType = uint8_t;

// Log severities. The module logs every refusal with ERROR (3).
enum class LogLv : uint8_t { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

// Kind of record handed to a data handler; 1 is a traced Python call.
using DataType = uint8_t;
constexpr DataType PYTHON_TRACE_DATA = 1;

// The event tracing switch.
enum class EventTraceStatus : uint8_t { ON = 0, OFF = 1 };

// Record families that the trace manager's judge table rules on.
enum class RecordType : uint8_t {
    ADDR_INFO = 0,  // address owner and tensor-name reports (level 0)
    WATCH = 1,      // watch add/remove (level 1)
    DUMP = 2,       // content dumps of watched ranges (level 1, while tracing is on)
    TRACE = 3,      // the tracing switch itself (always)
};

// Profiling events, numbered as CPython numbers them.
enum class PyTraceType : uint8_t {
    CALL = 0,
    EXCEPTION = 1,
    LINE = 2,
    RETURN = 3,
    C_CALL = 4,
    C_EXCEPTION = 5,
    C_RETURN = 6,
    OPCODE = 7,
};

// Display names, indexed by the enumerations above. Plain constant arrays: nothing runs at load.
constexpr std::string_view LOG_LEVEL_NAMES[] = {"debug", "info", "warn", "error"};
constexpr std::string_view RECORD_TYPE_NAMES[] = {"ADDR_INFO", "WATCH", "DUMP", "TRACE"};
constexpr std::string_view PY_TRACE_TYPE_NAMES[] = {"call",   "exception",   "line",     "return",
                                                    "c_call", "c_exception", "c_return", "opcode"};

inline std::string_view LogLevelName(LogLv lv) {
    return LOG_LEVEL_NAMES[static_cast<uint8_t>(lv) & 3];
}

}  // namespace Varnis

#endif
