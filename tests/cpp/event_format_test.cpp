// Every kind of event, pushed through a real buffer and drained, becomes the row the store writes
// today for it (memory events: the row the memory views read).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "service/memory/alloc_capture.h"
#include "service/store/event_buffer.h"
#include "service/store/event_format.h"
#include "service/thread_context.h"
#include "service/trace/trace_text.h"

namespace Varnis {
namespace {

// Drains first, so the batch holds only this record. Then pushes the record with its optional
// payload, drains again and formats each event into the one row. If more than one event came back,
// the count check fails and the row is that of the last one formatted.
DumpRow RoundTrip(const EventRecord& record, const EventPayload* payload = nullptr) {
    // Events left by earlier tests of this binary would otherwise be drained with this record,
    // formatted into the row and make the count two.
    EventBatch stale;
    DrainEvents(stale);
    EXPECT_TRUE(PushEvent(record, payload));
    EventBatch batch;
    DrainEvents(batch);
    DumpRow row;
    size_t rows = 0;
    batch.ForEach([&](const EventView& event) {
        FormatEventRow(event, row);
        ++rows;
    });
    EXPECT_EQ(rows, 1u);
    return row;
}

// Every case starts from these fixed time, pid, tid and ptr, so each row can be checked against
// the same values. The ptr comes out as "0x7f00deadbe00" in the Ptr column of the kinds that have
// one. Kind and type choose the Event and Event Type columns; for WATCH the cases use 0 for ADD, 1
// for REMOVE and 2 for ERROR.
EventRecord Record(EventKind kind, uint8_t type) {
    EventRecord record{};
    record.kind = kind;
    record.type = type;
    record.time = 1700000000123456789;
    record.pid = 4321;
    record.tid = 8765;
    record.ptr = 0x7f00deadbe00;
    return record;
}

TEST(EventFormat, EveryKindBecomesItsRow) {
    // The record keeps only a pointer to this entry, so the entry must outlive the push and the
    // drain; being static gives it that. Its third text is what the row prints as caller.
    static const TraceText caller{"3:step", "", "Trainer.step (train.py:40)"};
    struct Case {
        const char* what;
        EventRecord record;
        std::string name;   // payload name text
        std::string error;  // payload error text
        std::string callerText;
        std::vector<std::string> row;  // Event, Event Type, Name, Device, Ptr, Attr
    };
    // Number is printed under the kind's own key: dump_nums for a watch added, seq for a dump,
    // total for MALLOC and FREE. Size and caller are printed only where the kind has those keys.
    auto with = [](EventRecord r, uint64_t size, int64_t number, const TraceText* from = nullptr) {
        r.size = size;
        r.number = number;
        r.caller = from;
        return r;
    };
    // A colon inside a value is written %3A, as in "process_vm_readv%3A Bad address". TRACE and
    // SCOPE rows leave Device and Ptr empty even though the record has a ptr. A watch removed
    // shows only its size. The caller comes from the record's entry when one is set, and from the
    // payload's caller text otherwise.
    const Case cases[] = {
        {"owner report",
         Record(EventKind::ADDR_INFO, 0),
         "@job,1}",
         "",
         "",
         {"ADDR_INFO", "OWNER", "@job,1}", "cpu", "0x7f00deadbe00", "{}"}},
        {"tensor name",
         Record(EventKind::ADDR_INFO, 1),
         "layer.weight",
         "",
         "",
         {"ADDR_INFO", "TENSOR_NAME", "layer.weight", "cpu", "0x7f00deadbe00", "{}"}},
        {"watch added",
         with(Record(EventKind::WATCH, 0), 64, -1),
         "w",
         "",
         "",
         {"WATCH", "ADD", "w", "cpu", "0x7f00deadbe00", "{size:64,dump_nums:-1}"}},
        {"watch failed",
         with(Record(EventKind::WATCH, 0), 64, 3),
         "w",
         "process_vm_readv: Bad address",
         "",
         {"WATCH", "ADD", "w", "cpu", "0x7f00deadbe00",
          "{size:64,dump_nums:3,error:process_vm_readv%3A Bad address}"}},
        {"watch removed",
         with(Record(EventKind::WATCH, 1), 64, 0),
         "",
         "",
         "",
         {"WATCH", "REMOVE", "", "cpu", "0x7f00deadbe00", "{size:64}"}},
        {"watch error",
         with(Record(EventKind::WATCH, 2), 8, 0),
         "w",
         "gone",
         "",
         {"WATCH", "ERROR", "w", "cpu", "0x7f00deadbe00", "{size:8,error:gone}"}},
        {"first dump",
         with(Record(EventKind::DUMP, 0), 64, 0),
         "dump/w_0.bin",
         "",
         "",
         {"DUMP", "INITIAL", "dump/w_0.bin", "cpu", "0x7f00deadbe00", "{size:64,seq:0}"}},
        {"changed, caller by entry",
         with(Record(EventKind::DUMP, 1), 64, 2, &caller),
         "dump/w_2.bin",
         "",
         "",
         {"DUMP", "CHANGED", "dump/w_2.bin", "cpu", "0x7f00deadbe00",
          "{size:64,seq:2,caller:Trainer.step (train.py%3A40)}"}},
        {"changed, caller as text",
         with(Record(EventKind::DUMP, 1), 64, 3),
         "dump/w_3.bin",
         "",
         "list.append",
         {"DUMP", "CHANGED", "dump/w_3.bin", "cpu", "0x7f00deadbe00", "{size:64,seq:3,caller:list.append}"}},
        {"trace on", Record(EventKind::TRACE, 0), "", "", "", {"TRACE", "START", "", "", "", "{}"}},
        {"trace off", Record(EventKind::TRACE, 1), "", "", "", {"TRACE", "STOP", "", "", "", "{}"}},
        {"owner scope entered", Record(EventKind::SCOPE, 0), "MLP.body", "", "", {"SCOPE", "ENTER", "MLP.body", "", "", "{}"}},
        {"owner scope left", Record(EventKind::SCOPE, 1), "MLP.body", "", "", {"SCOPE", "EXIT", "MLP.body", "", "", "{}"}},
        {"tensor block",
         with(Record(EventKind::MALLOC, 0), 4096, 8192, &caller),
         "",
         "",
         "",
         {"MALLOC", "TORCH", "", "cpu", "0x7f00deadbe00",
          "{size:4096,total:8192,caller:Trainer.step (train.py%3A40)}"}},
        {"heap block back",
         with(Record(EventKind::FREE, 1), 5000, 0),
         "",
         "",
         "",
         {"FREE", "HEAP", "", "cpu", "0x7f00deadbe00", "{size:5000,total:0}"}},
    };
    // Each case gets a fresh payload; an empty case text means that item is left out of the row.
    for (const Case& c : cases) {
        EventPayload payload;
        payload.texts[TEXT_NAME] = c.name;
        payload.texts[TEXT_ERROR] = c.error;
        payload.texts[TEXT_CALLER] = c.callerText;
        const DumpRow row = RoundTrip(c.record, &payload);
        EXPECT_EQ(
            (std::vector<std::string>{row.event, row.eventType, row.name, row.device, row.ptr, row.attr}),
            c.row)
            << c.what;
        // The record's time, pid and tid pass into the row unchanged for every kind.
        EXPECT_EQ(row.timestamp, 1700000000123456789) << c.what;
        EXPECT_EQ(row.pid, 4321) << c.what;
        EXPECT_EQ(row.tid, 8765u) << c.what;
    }
}

// Items given with a watch or a dump follow the kind's own keys, encoded like every value; a line
// without a key is dropped rather than read as a key.
TEST(EventFormat, ExtraItemsFollowTheKindsKeys) {
    // Attrs holds "key<tab>value" lines separated by newlines; attr is the whole Attr column
    // expected from it.
    struct Case {
        const char* what;
        EventRecord record;
        std::string attrs;
        std::string error;
        std::string attr;
    };
    // A WATCH of type 0 with number -1 gives "dump_nums:-1". A DUMP of type 1 with number 4 gives
    // "seq:4".
    EventRecord watch = Record(EventKind::WATCH, 0);
    watch.size = 24;
    watch.number = -1;
    EventRecord dump = Record(EventKind::DUMP, 1);
    dump.size = 24;
    dump.number = 4;
    // An empty value is kept ("shape:"), and a trailing newline adds no item. "no tab", "\tvalue"
    // (empty key) and the empty line are dropped, leaving only check:step. In the dump, the items
    // come after size, seq and caller, and the error comes last.
    const Case cases[] = {
        {"tensor layout", watch, "dtype\tfloat32\nshape\t2x3\nstride\t3x1\noffset\t0\nitemsize\t4", "",
         "{size:24,dump_nums:-1,dtype:float32,shape:2x3,stride:3x1,offset:0,itemsize:4}"},
        {"0-dim shape, trailing newline", watch, "shape\t\nstride\t\n", "", "{size:24,dump_nums:-1,shape:,stride:}"},
        {"lines without a key", watch, "no tab\n\tvalue\n\ncheck\tstep", "", "{size:24,dump_nums:-1,check:step}"},
        {"step and nan, then the error", dump, "step\t12\nnan\t1", "disk full",
         "{size:24,seq:4,caller:module fc1%3A0 forward,step:12,nan:1,error:disk full}"},
    };
    for (const Case& c : cases) {
        EventPayload payload;
        payload.texts[TEXT_ATTRS] = c.attrs;
        payload.texts[TEXT_ERROR] = c.error;
        // Every case gets this caller text, but only the dump row prints it; the watch's keys have
        // no caller.
        payload.texts[TEXT_CALLER] = "module fc1:0 forward";
        EXPECT_EQ(RoundTrip(c.record, &payload).attr, c.attr) << c.what;
    }
}

// The thread's context follows the kind's own keys: owner (escaped), caller, Python functions
// innermost first, and the native frames below the hook, as a real allocation records them.
TEST(EventFormat, ContextKeysFollowTheEventsOwn) {
    // These are static because the thread's Python stack keeps pointers to them until it is reset.
    // Outer is pushed first, so inner is the innermost call and becomes the caller.
    static const TraceText outer{"1:main", "", "main (run.py:1)"};
    static const TraceText inner{"2:f", "", "f (run.py:7)"};
    void* c10 = dlopen(TARVEX_PROBE_C10_PATH, RTLD_NOW);
    ASSERT_NE(c10, nullptr) << dlerror();
    // Takes (alignment, size): take(64, 16) below asks for a 16-byte block, hence
    // "size:16,total:16". The total is 16 because starting capture leaves no earlier torch blocks
    // counted.
    auto take = reinterpret_cast<void* (*)(size_t, size_t)>(dlsym(c10, "probe_posix_memalign"));
    CaptureSettings settings;
    // A depth of 4 holds both Python frames. One native frame keeps only the probe function, so
    // the native stack ends with the library name.
    settings.pyStackDepth = 4;
    settings.cStackDepth = 1;
    ASSERT_TRUE(StartCapture(settings));
    // Reset first, so only outer and inner are on this thread's stack when the block is taken.
    ResetPythonCallStacks();
    PushPythonCall(&outer);
    PushPythonCall(&inner);
    // The owner holds a comma, a brace and a colon, so the row shows them escaped as %2C, %7D and
    // %3A.
    SetThreadOwner("@job,1}@stage:2");
    EventBatch stale;
    DrainEvents(stale);
    void* block = take(64, 16);
    // Capture stops, and the owner and stack are cleared, before the free below. That free is then
    // not recorded, and later tests do not run with this context.
    StopCapture();
    SetThreadOwner("");
    ResetPythonCallStacks();
    EventBatch batch;
    DrainEvents(batch);
    std::vector<DumpRow> rows;
    batch.ForEach([&](const EventView& event) {
        // Other allocations made while capture ran may also have been recorded; only the probe's
        // block is kept.
        if (event.Record().ptr == reinterpret_cast<uintptr_t>(block)) {
            rows.emplace_back();
            FormatEventRow(event, rows.back());
        }
    });
    std::free(block);
    dlclose(c10);
    ASSERT_EQ(rows.size(), 1u);
    // The keys come in this order, and the Python frames are joined by ';' innermost first. Only
    // the start of c_stack is compared, because the symbol's offset after "+0x" varies.
    const std::string prefix =
        "{size:16,total:16,owner:@job%2C1%7D@stage%3A2,caller:f (run.py%3A7),py_stack:f (run.py%3A7);main "
        "(run.py%3A1),c_stack:probe_posix_memalign+0x";
    EXPECT_EQ(rows[0].attr.substr(0, prefix.size()), prefix);
    // These 13 characters are " (libc10.so)}": the native frame names its library, then the
    // attribute map closes.
    EXPECT_EQ(rows[0].attr.substr(rows[0].attr.size() - 13), " (libc10.so)}");
}

}  // namespace
}  // namespace Varnis
