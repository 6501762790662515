/*
 * Keeps the number of the running step and checks it against the step windows of the settings.
 * EndStep advances the number, records a STEP row for the step that ended, and has the call tracer
 * follow the window of the new step.
 */
#include "service/trace/call_window.h"

#include <atomic>

#include "host_interface/config_manager.h"
#include "host_interface/event_trace_manager.h"
#include "host_interface/utility.h"
#include "service/store/event_rows.h"
#include "service/trace/trace_hook.h"

namespace Varnis {
namespace {

// The number of the running step, counting from 0.
std::atomic<int64_t> g_step{0};

// `calls`: 1 when the step's calls were recorded, 0 when not, -1 without the call tracer (not said).
void RecordStepRow(int64_t step, int64_t calls) {
    if (EventTraceManager::Instance().GetTraceStatus() != EventTraceStatus::ON) {
        return;
    }
    ServiceEvent event = MakeServiceEvent(RecordType::STEP, EventKind::STEP, static_cast<uint8_t>(StepType::END));
    event.name = std::to_string(step);
    event.number = calls;
    RecordServiceEvent(event);
}

}  // namespace

bool StepInWindows(int64_t step, const std::vector<std::pair<int64_t, int64_t>>& windows) {
    if (windows.empty()) {
        return true;
    }
    for (const auto& window : windows) {
        // With windows {(10, 20), (50, -1)}, steps 15 and 60 lie in them and step 30 does not.
        if (step >= window.first && (window.second < 0 || step <= window.second)) {
            return true;
        }
    }
    return false;
}

bool CallsWantedNow() {
    return StepInWindows(g_step.load(std::memory_order_relaxed), ConfigManager::Instance().GetConfig().stepWindows);
}

bool CallWindowsSet() {
    return !ConfigManager::Instance().GetConfig().stepWindows.empty();
}

int64_t CurrentStep() {
    return g_step.load(std::memory_order_relaxed);
}

int64_t EndStep() {
    // fetch_add returns the value before the increment, so the row names the step that ended,
    // while the sync after it sees the next step's number.
    const int64_t ended = g_step.fetch_add(1, std::memory_order_relaxed);
    RecordStepRow(ended, !Utility::CallTracerRegistered() ? -1 : Utility::CallTracerAttached() ? 1 : 0);
    Utility::SyncCallWindow();
    return ended;
}

}  // namespace Varnis
