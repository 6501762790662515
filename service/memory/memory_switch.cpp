#include "service/memory/memory_switch.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "host_interface/client_process.h"
#include "host_interface/config_manager.h"
#include "host_interface/event_trace_manager.h"
#include "host_interface/utility.h"
#include "service/memory/alloc_capture.h"
#include "service/store/event_buffer.h"
#include "service/store/event_drain.h"
#include "service/store/run_store.h"
#include "service/text_util.h"

namespace Varnis {
namespace {

constexpr const char* SOURCE_FILE = "memory_switch.cpp";

struct Switch {
    std::mutex mutex;
    bool running = false;
    bool exitHandler = false;
    bool saidCannotStart = false;
    CaptureSettings settings;
    EventLosses lossesAtStart{};
    uint64_t unroutedAtStart = 0;
};

// Never destroyed: the exit handler uses it last. A forked child makes a new one.
alignas(Switch) unsigned char g_storage[sizeof(Switch)];
Switch* g_switch = new (g_storage) Switch();

bool SameSettings(const CaptureSettings& a, const CaptureSettings& b) {
    return a.torch == b.torch && a.heap == b.heap && a.heapMinBytes == b.heapMinBytes &&
           a.pyStackDepth == b.pyStackDepth && a.cStackDepth == b.cStackDepth;
}

// What the settings ask of capture; false when it should not run.
bool Wanted(CaptureSettings& settings) {
    const Config config = ConfigManager::Instance().GetConfig();
    if (config.memory == MemoryMode::OFF || !EventTraceManager::Instance().IsRecordEnabled(RecordType::MEMORY)) {
        return false;
    }
    settings.torch = true;
    settings.heap = config.memory == MemoryMode::ALL;
    settings.heapMinBytes = config.memoryMinBytes;
    settings.pyStackDepth = config.pyStackDepth;
    settings.cStackDepth = config.cStackDepth;
    return true;
}

EventLosses LossesSince(const EventLosses& before) {
    const EventLosses now = ReadEventLosses();
    return {now.noConsumer - before.noConsumer, now.mustNotWait - before.mustNotWait,
            now.threadEnded - before.threadEnded, now.noMemory - before.noMemory};
}

// Stops capture and queues every event made until now; says what the capture saw. Switch lock held.
void StopLocked(Switch& s) {
    StopCapture();
    StopEventDrain();
    s.running = false;
    const EventLosses losses = LossesSince(s.lossesAtStart);
    const uint64_t unrouted = UnroutedEvents() - s.unroutedAtStart;
    std::string line = DescribeCapture(ReadCaptureCounts(), losses);
    if (unrouted != 0) {
        line += "; events made before any run was known, not recorded: " + std::to_string(unrouted);
    }
    const uint64_t lost = losses.Total() + unrouted;
    SayEventLosses();
    ClientProcess::GetInstance(0).Log(lost != 0 ? LogLv::ERROR : LogLv::INFO, line, SOURCE_FILE, __LINE__);
}

}  // namespace

void EndMemoryCapture() {
    Switch& s = *g_switch;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.running) {
        StopLocked(s);
    }
}

void UpdateMemoryCapture() try {
    Switch& s = *g_switch;
    std::lock_guard<std::mutex> lock(s.mutex);
    CaptureSettings settings;
    Run* run = Wanted(settings) ? CurrentRun() : nullptr;
    if (run == nullptr) {
        if (s.running) {
            StopLocked(s);
        }
        return;
    }
    if (!s.exitHandler) {
        // After the store's own (CurrentRun registered it), so it runs first: the last events are
        // queued before the store closes.
        s.exitHandler = std::atexit(EndMemoryCapture) == 0;
    }
    // Events from now on go to this run, also when only `output` changed.
    PublishEventRoute(run->Route());
    if (s.running && SameSettings(settings, s.settings)) {
        return;
    }
    if (!s.running) {
        s.lossesAtStart = ReadEventLosses();
        s.unroutedAtStart = UnroutedEvents();
    }
    std::string problem;
    if (!StartEventDrain(true)) {
        problem = "the thread that stores memory events cannot be started";
    } else if (!StartCapture(settings)) {
        StopEventDrain();
        problem = "the allocation functions to watch were not found";
    }
    if (!problem.empty()) {
        s.running = false;
        if (!s.saidCannotStart) {
            s.saidCannotStart = true;
            SayOnStderr("Error", "memory events are not recorded: " + problem);
        }
        ClientProcess::GetInstance(0).Log(LogLv::ERROR, "memory events are not recorded: " + problem, SOURCE_FILE,
                                          __LINE__);
        return;
    }
    s.running = true;
    s.settings = settings;
} catch (...) {
    Utility::ReportCaughtException("switching memory capture", "memory events may not be recorded");
}

void MemoryCaptureInChild() {
    // The parent's switch lock may be held by a thread that does not exist here.
    const bool running = g_switch->running;
    const bool exitHandler = g_switch->exitHandler;
    const CaptureSettings settings = g_switch->settings;
    g_switch = new (g_storage) Switch();
    g_switch->exitHandler = exitHandler;  // inherited with the rest of the process
    ResetEventBuffersInChild();
    EventDrainInChild(false);
    if (!running) {
        return;
    }
    Run* run = CurrentRun();
    if (run == nullptr || !StartEventDrain(true)) {
        StopCapture();  // with nobody to drain them, events would only be lost
        SayOnStderr("Error", "memory events of this forked process are not recorded: its thread that stores "
                             "them cannot be started");
        return;
    }
    PublishEventRoute(run->Route());
    g_switch->running = true;
    g_switch->settings = settings;
}

}  // namespace Varnis
