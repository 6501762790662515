// The Python call tracer: pairs every call with its return per thread and hands each finished call,
// as one record, to a data handler of the service library.
#ifndef TARVEX_EVENT_TRACE_PYTHON_TRACE_H
#define TARVEX_EVENT_TRACE_PYTHON_TRACE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <stack>
#include <string>
#include <unordered_map>
#include <vector>

#include "host_interface/data_handler.h"
#include "host_interface/varnis_types.h"

namespace Varnis {

// The profile callback: the service calls it for each profiling event of a traced thread, on that
// thread, with the interpreter lock held. `timestamp` is a call time supplied with a call (0: none).
void callback(const std::string& funcKey, const std::string& detail, PyTraceType type,
              unsigned long timestamp);

class PythonTrace {
public:
    static PythonTrace& GetInstance() {
        static PythonTrace instance;
        return instance;
    }

    PythonTrace(const PythonTrace&) = delete;
    PythonTrace& operator=(const PythonTrace&) = delete;

    // Registers the profile callback; outcomes other than success show only as warnings on stdout.
    void Start();
    // Removes the callback and hands every call still open to the data handler.
    void Stop();

    void RecordPyCall(const std::string& funcKey, const std::string& detail, unsigned long timestamp);
    void RecordCCall(std::string funcKey, std::string detail);
    void RecordReturn(std::string funcKey, std::string detail);
    // Whether a bare function name is one whose callees are not traced.
    bool IsIgnore(std::string name);
    // Hands one record to the data handler; true when the handler accepted it.
    bool DumpTraceEvent(std::shared_ptr<TraceEvent>& event);

private:
    friend class PythonTraceTestPeer;  // the unit tests build private instances with a fake handler

    using CallStack = std::stack<std::shared_ptr<TraceEvent>, std::vector<std::shared_ptr<TraceEvent>>>;

    PythonTrace();
    ~PythonTrace() = default;

    // Open calls per kernel thread id, innermost on top.
    std::unordered_map<uint64_t, CallStack> threadStacks;
    std::atomic<bool> active{false};
    // Per kernel thread id: inside a function of ignoreList, so nothing is recorded.
    std::unordered_map<uint64_t, bool> ignoring;
    std::vector<std::string> ignoreList;
    std::unique_ptr<DataHandler> dataHandler;
};

}  // namespace Varnis

#endif
