/*
 * Turns one drained event record into a dump row. The Event and Event Type names come from fixed
 * tables. Name is taken only for kinds that carry one, and Ptr and Device are filled only for
 * kinds that concern memory. The Attr items are gathered in a fixed order: first what the kind
 * itself carries, then the TEXT_ATTRS lines, then any error, and last the thread's context (owner,
 * caller, Python stack, native stack). FormatAttr then joins them into the Attr text.
 */
#include "service/store/event_format.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "service/native_frames.h"
#include "service/text_util.h"
#include "service/trace/trace_text.h"

namespace Varnis {
namespace {

using AttrItems = std::vector<std::pair<std::string, std::string>>;

// PAD, and any value the switch does not name, gives an empty Event text.
const char* EventName(EventKind kind) {
    switch (kind) {
        case EventKind::ADDR_INFO:
            return "ADDR_INFO";
        case EventKind::WATCH:
            return "WATCH";
        case EventKind::DUMP:
            return "DUMP";
        case EventKind::TRACE:
            return "TRACE";
        case EventKind::MALLOC:
            return "MALLOC";
        case EventKind::FREE:
            return "FREE";
        case EventKind::SCOPE:
            return "SCOPE";
        case EventKind::STEP:
            return "STEP";
        case EventKind::PAD:
            break;
    }
    return "";
}

// The type indexes the table of its kind. A value past the table's end gives an empty text instead
// of reading beyond the array: WATCH with type 3 against its three names gives "". MALLOC and FREE
// use the pool as their type, and STEP knows END alone.
const char* EventTypeName(EventKind kind, uint8_t type) {
    static const char* const ADDR_INFO_TYPES[] = {"OWNER", "TENSOR_NAME"};
    static const char* const WATCH_TYPES[] = {"ADD", "REMOVE", "ERROR"};
    static const char* const DUMP_TYPES[] = {"INITIAL", "CHANGED"};
    static const char* const TRACE_TYPES[] = {"START", "STOP", "CALLS_ON", "CALLS_OFF"};
    static const char* const POOLS[] = {"TORCH", "HEAP"};
    static const char* const SCOPE_TYPES[] = {"ENTER", "EXIT"};
    auto pick = [type](const char* const* names, size_t count) { return type < count ? names[type] : ""; };
    switch (kind) {
        case EventKind::ADDR_INFO:
            return pick(ADDR_INFO_TYPES, 2);
        case EventKind::WATCH:
            return pick(WATCH_TYPES, 3);
        case EventKind::DUMP:
            return pick(DUMP_TYPES, 2);
        case EventKind::TRACE:
            return pick(TRACE_TYPES, 4);
        case EventKind::MALLOC:
        case EventKind::FREE:
            return pick(POOLS, MEMORY_POOLS);
        case EventKind::SCOPE:
            return pick(SCOPE_TYPES, 2);
        case EventKind::STEP:
            return type == static_cast<uint8_t>(StepType::END) ? "END" : "";
        case EventKind::PAD:
            break;
    }
    return "";
}

// Used only when no written stack text came with the event. It joins each frame's funcInfo,
// innermost first, with ';', so frames f then g give "f;g".
std::string PythonStack(const EventView& event) {
    std::string out;
    for (uint32_t i = 0; i < event.PythonFrameCount(); ++i) {
        if (!out.empty()) {
            out.push_back(';');
        }
        out += event.PythonFrame(i)->funcInfo;
    }
    return out;
}

// The interned caller entry wins over the TEXT_CALLER text. An empty result means the DUMP row
// gets no caller item.
std::string CallerText(const EventView& event) {
    const TraceText* caller = event.Record().caller;
    return caller != nullptr ? caller->funcInfo : std::string(event.Text(TEXT_CALLER));
}

// What the event kind itself carries, first in the Attr text.
void AppendEventAttrs(const EventView& event, AttrItems& attrs) {
    const EventRecord& record = event.Record();
    // Copied up front, but added last, after the kind's own items and the TEXT_ATTRS lines.
    const std::string error(event.Text(TEXT_ERROR));
    switch (record.kind) {
        case EventKind::WATCH:
            attrs.emplace_back("size", std::to_string(record.size));
            // Only ADD carries dump_nums; REMOVE and ERROR rows show the size alone.
            if (record.type == static_cast<uint8_t>(WatchType::ADD)) {
                attrs.emplace_back("dump_nums", std::to_string(record.number));
            }
            break;
        case EventKind::DUMP: {
            attrs.emplace_back("size", std::to_string(record.size));
            attrs.emplace_back("seq", std::to_string(record.number));
            std::string caller = CallerText(event);
            if (!caller.empty()) {
                attrs.emplace_back("caller", std::move(caller));
            }
            break;
        }
        case EventKind::MALLOC:
        case EventKind::FREE:
            attrs.emplace_back("size", std::to_string(record.size));
            attrs.emplace_back("total", std::to_string(record.number));
            break;
        case EventKind::STEP:
            // A negative number leaves the calls item out, and any nonzero number becomes "1": 5
            // gives calls=1, 0 gives calls=0.
            if (record.number >= 0) {
                attrs.emplace_back("calls", record.number != 0 ? "1" : "0");  // the step's calls were recorded
            }
            break;
        default:
            break;
    }
    AppendAttrLines(event.Text(TEXT_ATTRS), attrs);
    if (!error.empty()) {
        attrs.emplace_back("error", error);
    }
}

// The thread's context: owner tags, the Python function a memory event came from, and stacks.
void AppendContextAttrs(const EventView& event, AttrItems& attrs) {
    const EventRecord& record = event.Record();
    const std::string& owner = OwnerText(record.owner);
    // An empty owner text adds no item.
    if (!owner.empty()) {
        attrs.emplace_back("owner", owner);
    }
    // DUMP already got its caller among the kind's items, so only memory events add one here.
    if ((record.kind == EventKind::MALLOC || record.kind == EventKind::FREE) && record.caller != nullptr) {
        attrs.emplace_back("caller", record.caller->funcInfo);
    }
    // The stack written at report time is preferred over the frame entries, so a row never gets
    // two py_stack items.
    if (!event.Text(TEXT_PY_STACK).empty()) {
        attrs.emplace_back("py_stack", std::string(event.Text(TEXT_PY_STACK)));
    } else if (event.PythonFrameCount() != 0) {
        attrs.emplace_back("py_stack", PythonStack(event));
    }
    // Nothing is shown when no native frame was asked for. NativeStackText gets the full count and
    // how many to show, and reads each address through the lambda.
    if (event.NativeFramesShown() != 0) {
        attrs.emplace_back("c_stack", NativeStackText(event.NativeFrameCount(), event.NativeFramesShown(),
                                                      [&event](uint32_t i) { return event.NativeFrame(i); }));
    }
}

}  // namespace

void FormatEventRow(const EventView& event, DumpRow& row) {
    const EventRecord& record = event.Record();
    row.event = EventName(record.kind);
    row.eventType = EventTypeName(record.kind, record.type);
    // Only these five kinds use TEXT_NAME; MALLOC, FREE and TRACE rows get an empty Name.
    const bool named = record.kind == EventKind::ADDR_INFO || record.kind == EventKind::WATCH ||
                       record.kind == EventKind::DUMP || record.kind == EventKind::SCOPE ||
                       record.kind == EventKind::STEP;
    row.name = named ? std::string(event.Text(TEXT_NAME)) : std::string();
    row.timestamp = record.time;
    row.pid = record.pid;
    row.tid = record.tid;
    // The switch, owner scopes and steps concern no memory.
    const bool aboutMemory =
        record.kind != EventKind::TRACE && record.kind != EventKind::SCOPE && record.kind != EventKind::STEP;
    row.device = aboutMemory ? "cpu" : "";
    row.ptr = aboutMemory ? FormatPtr(record.ptr) : std::string();
    AttrItems attrs;
    // The kind's items must come before the context items, because that order is the order of the
    // Attr text.
    AppendEventAttrs(event, attrs);
    AppendContextAttrs(event, attrs);
    row.attr = FormatAttr(attrs);
}

}  // namespace Varnis
