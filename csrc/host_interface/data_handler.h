// Records handed to the service library, its record sinks, and the tables it stores them in.
#ifndef TARVEX_HOST_INTERFACE_DATA_HANDLER_H
#define TARVEX_HOST_INTERFACE_DATA_HANDLER_H

#include <cstdint>
#include <memory>
#include <string>

#include "host_interface/config_manager.h"
#include "host_interface/varnis_types.h"

namespace Varnis {

// Base of every record given to a data handler.
struct DataBase {
    virtual ~DataBase() = default;
    uint8_t dataType = 0;
};

// One traced call. Times are nanoseconds since the Unix epoch; 0 means "not known".
struct TraceEvent : public DataBase {
    TraceEvent() { dataType = PYTHON_TRACE_DATA; }
    ~TraceEvent() override = default;

    uint64_t startTime = 0;
    uint64_t endTime = 0;
    uint64_t threadId = 0;
    int64_t processId = 0;
    std::string detail;
    std::string funcKey;
};

// A sink for records of one data kind.
class DataHandler {
public:
    virtual ~DataHandler() = default;
    // False when the handler cannot take records now.
    virtual bool Init() = 0;
    // True when the record was accepted; the handler may keep the pointer.
    virtual bool Write(std::shared_ptr<DataBase> data) = 0;
};

// A handler for `type` records, bound to the run folder of `config`. Null for an unknown kind.
std::unique_ptr<DataHandler> MakeDataHandler(Config config, DataType type);

// The result tables, created exactly so.
constexpr const char* PYTHON_TRACE_TABLE = "python_trace";
constexpr const char* PYTHON_TRACE_SCHEMA =
    "CREATE TABLE \"python_trace\" ("
    "\"FuncInfo\" TEXT, \"StartTime(ns)\" TEXT, \"EndTime(ns)\" TEXT, "
    "\"Thread Id\" INTEGER, \"Process Id\" INTEGER)";
constexpr const char* VARNIS_DUMP_TABLE = "varnis_dump";
constexpr const char* VARNIS_DUMP_SCHEMA =
    "CREATE TABLE \"varnis_dump\" ("
    "\"ID\" INTEGER PRIMARY KEY, \"Event\" TEXT, \"Event Type\" TEXT, \"Name\" TEXT, "
    "\"Timestamp(ns)\" INTEGER, \"Process Id\" INTEGER, \"Thread Id\" INTEGER, \"Device Id\" TEXT, "
    "\"Ptr\" TEXT, \"Attr\" TEXT)";

}  // namespace Varnis

#endif
