#include "host_interface/data_handler.h"

#include "host_interface/utility.h"
#include "service/test_points.h"
#include "service/store/run_store.h"
#include "service/trace/call_filter.h"

namespace Varnis {
namespace {

// Feeds "python_trace" of the run folder its configuration names. The run is looked up again in a
// forked child, which must write its own folder.
class TraceDataHandler : public DataHandler {
public:
    explicit TraceDataHandler(Config config) : config_(std::move(config)) {}

    bool Init() override try {
        if (TARVEX_TEST_FAULT(Faults::Get().refuseInit.load(std::memory_order_relaxed))) {
            return false;
        }
        uint64_t generation = ForkGeneration();
        if (run_ == nullptr || generation != generation_) {
            run_ = RunFor(config_.output);
            generation_ = generation;
        }
        return run_ != nullptr;
    } catch (...) {
        Utility::ReportCaughtException("the python_trace handler's Init", "python_trace rows are lost");
        return false;
    }

    bool Write(std::shared_ptr<DataBase> data) override try {
        if (run_ == nullptr || data == nullptr || data->dataType != PYTHON_TRACE_DATA ||
            generation_ != ForkGeneration()) {
            return false;
        }
        const auto& event = static_cast<const TraceEvent&>(*data);
        if (TooShortToStore(event.startTime, event.endTime)) {
            return true;  // taken, and left out as the min_duration setting asks
        }
        return run_->PushTrace(event);
    } catch (...) {
        Utility::ReportCaughtException("the python_trace handler's Write", "python_trace rows are lost");
        return false;
    }

private:
    Config config_;
    Run* run_ = nullptr;
    uint64_t generation_ = 0;
};

}  // namespace

std::unique_ptr<DataHandler> MakeDataHandler(Config config, DataType type) {
    if (type != PYTHON_TRACE_DATA) {
        return nullptr;
    }
    return std::make_unique<TraceDataHandler>(std::move(config));
}

}  // namespace Varnis
