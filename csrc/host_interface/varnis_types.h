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

// When the trace manager's judge table lets a record family through.
enum class RecordRule : uint8_t {
    ALWAYS,             // whatever the settings
    LEVEL,              // while the `level` setting holds the family's level
    LEVEL_AND_TRACING,  // the same, and only while event tracing is on
};

constexpr int NO_LEVEL = -1;

// The record families, one line each: FAMILY(name, level, rule), `level` being the number that the
// `level` setting turns the family on with (none for ALWAYS). RecordType, the families' names, the
// judge table and the parser of `level` all come from this list.
//   ADDR_INFO  address owner and tensor-name reports
//   WATCH      watch add and remove
//   DUMP       content dumps of watched ranges
//   TRACE      the tracing switch itself
//   MEMORY     blocks taken and given back by the allocators the `memory` setting names
//   SCOPE      owner tags entering and leaving a thread (they time the owners, so only while tracing)
//   STEP       the ends of training steps (recorded only while tracing, whatever the level)
#define TARVEX_RECORD_FAMILIES(FAMILY)   \
    FAMILY(ADDR_INFO, 0, LEVEL)          \
    FAMILY(WATCH, 1, LEVEL)              \
    FAMILY(DUMP, 1, LEVEL_AND_TRACING)   \
    FAMILY(TRACE, NO_LEVEL, ALWAYS)      \
    FAMILY(MEMORY, 2, LEVEL_AND_TRACING) \
    FAMILY(SCOPE, 0, LEVEL_AND_TRACING)  \
    FAMILY(STEP, NO_LEVEL, ALWAYS)

enum class RecordType : uint8_t {
#define TARVEX_FAMILY_ENUMERATOR(name, level, rule) name,
    TARVEX_RECORD_FAMILIES(TARVEX_FAMILY_ENUMERATOR)
#undef TARVEX_FAMILY_ENUMERATOR
};

struct RecordFamily {
    RecordType type;
    std::string_view name;
    int level;  // NO_LEVEL for a family the rule lets through always
    RecordRule rule;
};

// Indexed by RecordType.
constexpr RecordFamily RECORD_FAMILIES[] = {
#define TARVEX_FAMILY_ROW(name, level, rule) {RecordType::name, #name, level, RecordRule::rule},
    TARVEX_RECORD_FAMILIES(TARVEX_FAMILY_ROW)
#undef TARVEX_FAMILY_ROW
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
constexpr std::string_view PY_TRACE_TYPE_NAMES[] = {"call",   "exception",   "line",     "return",
                                                    "c_call", "c_exception", "c_return", "opcode"};

inline std::string_view LogLevelName(LogLv lv) {
    return LOG_LEVEL_NAMES[static_cast<uint8_t>(lv) & 3];
}

}  // namespace Varnis

#endif
