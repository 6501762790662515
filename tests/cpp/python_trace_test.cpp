// Pairing, ignoring and lifecycle of the call tracer, against a fake data handler.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "event_trace/python_trace.h"
#include "host_interface/utility.h"
#include "service/testing/faults.h"
#include "utility/shared_helpers.h"

namespace Varnis {

// What a fake handler saw, shared with the test after the tracer took the handler.
struct HandlerLog {
    // initResult and writeResult are what Init and Write return; the refusing-handler test expects
    // one Init call per record offered, with no Write when Init returns false.
    bool initResult = true;
    bool writeResult = true;
    int initCalls = 0;
    // Every record passed to Write, in order; data that is not a TraceEvent is stored as a null
    // pointer.
    std::vector<std::shared_ptr<TraceEvent>> written;
};

class FakeHandler : public DataHandler {
public:
    explicit FakeHandler(std::shared_ptr<HandlerLog> log) : log_(std::move(log)) {}
    bool Init() override {
        ++log_->initCalls;
        return log_->initResult;
    }
    bool Write(std::shared_ptr<DataBase> data) override {
        // dynamic_pointer_cast yields null for any other DataBase type, so the tests dereference
        // only records the tracer built as TraceEvent.
        log_->written.push_back(std::dynamic_pointer_cast<TraceEvent>(data));
        return log_->writeResult;
    }

private:
    std::shared_ptr<HandlerLog> log_;
};

// Reads the tracer's per-thread stacks, ignoring flags, active flag and ignore list directly, so
// tests can check state that the recording calls do not return.
class PythonTraceTestPeer {
public:
    using Owned = std::unique_ptr<PythonTrace, void (*)(PythonTrace*)>;

    static Owned Make(std::shared_ptr<HandlerLog> log) {
        // Each test gets its own tracer rather than the process-wide one from GetInstance, so no
        // stacks or flags carry over between tests.
        Owned trace(new PythonTrace(), [](PythonTrace* t) { delete t; });
        trace->dataHandler = std::make_unique<FakeHandler>(std::move(log));
        return trace;
    }
    // Puts a fake into the process-wide tracer; gives back the handler it replaced.
    static std::unique_ptr<DataHandler> SwapHandler(PythonTrace& trace,
                                                    std::unique_ptr<DataHandler> handler) {
        // After the swap the argument holds the old handler, which goes back to the caller to be
        // put back later.
        std::swap(trace.dataHandler, handler);
        return handler;
    }
    static size_t Depth(PythonTrace& trace, uint64_t tid) {
        // find rather than operator[], so asking about an unseen thread adds no entry and reads as
        // depth 0.
        auto it = trace.threadStacks.find(tid);
        return it == trace.threadStacks.end() ? 0 : it->second.size();
    }
    static bool Ignoring(PythonTrace& trace, uint64_t tid) {
        // A thread with no entry counts as not ignoring.
        auto it = trace.ignoring.find(tid);
        return it != trace.ignoring.end() && it->second;
    }
    static bool Active(PythonTrace& trace) { return trace.active.load(); }
    static const std::vector<std::string>& IgnoreList(PythonTrace& trace) { return trace.ignoreList; }
};

namespace {

using Peer = PythonTraceTestPeer;

// Runs `body` as if on kernel thread `tid`: the tracer reads the thread id from this cache.
template <typename F>
void AsThread(uint64_t tid, F&& body) {
    // The whole cache is saved and put back after body, so later code sees the real thread ids
    // again.
    Utility::ThreadIdCache saved = Utility::CurrentThreadIds();
    Utility::CurrentThreadIds().tid = tid;
    body();
    Utility::CurrentThreadIds() = saved;
}

// Holds the stdout text printed while alive.
class CaptureStdout {
public:
    // buffer_ is declared before old_, so the stringstream exists before cout is pointed at it;
    // the destructor points cout back at its old buffer.
    CaptureStdout() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~CaptureStdout() { std::cout.rdbuf(old_); }
    std::string Text() const { return buffer_.str(); }

private:
    std::stringstream buffer_;
    std::streambuf* old_;
};

// The interpreter that Start and Stop take the lock of; made once for the whole test program.
class PythonEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!Py_IsInitialized()) {
            // The 0 argument skips installing the interpreter's signal handlers, leaving the test
            // runner's handling as it is.
            Py_InitializeEx(0);
        }
    }
};
// Storing the result at namespace scope registers the environment during static initialisation,
// before gtest runs any test; gtest takes ownership of the object.
const auto* const g_pythonEnvironment = ::testing::AddGlobalTestEnvironment(new PythonEnvironment);

// ---- the pairing rules as a table of event sequences ----

enum class Kind { PY_CALL, C_CALL, RETURN };
// All bits set is used as a marker because no real timestamp is expected to reach it.
constexpr uint64_t NOW = ~0ull;  // "stamped with the current time" in an expectation

struct Event {
    uint64_t tid;
    Kind kind;
    std::string key;
    // Used only by PY_CALL events; 0 lets the tracer stamp the call itself, while any other value
    // must reappear as startTime.
    unsigned long timestamp = 0;
};

struct Expected {
    uint64_t tid;
    std::string key;
    // A start of 0 marks a return that matched no open call, so the record has no call time.
    uint64_t start;  // exact value, or NOW
    uint64_t end;
};

struct PairingCase {
    const char* name;
    std::vector<Event> events;
    std::vector<Expected> records;
    // Threads left out of depths are not checked.
    std::vector<std::pair<uint64_t, size_t>> depths;  // open calls left per thread
    std::vector<uint64_t> ignoringAfter;              // threads still ignoring at the end
};

Event Py(uint64_t tid, std::string key, unsigned long timestamp = 0) {
    return {tid, Kind::PY_CALL, std::move(key), timestamp};
}
Event C(uint64_t tid, std::string key) {
    return {tid, Kind::C_CALL, std::move(key), 0};
}
Event Ret(uint64_t tid, std::string key) {
    return {tid, Kind::RETURN, std::move(key), 0};
}

void PrintTo(const PairingCase& c, std::ostream* os) {
    *os << c.name;
}

class Pairing : public ::testing::TestWithParam<PairingCase> {};

// Each event runs under AsThread, so thread ids 1 and 2 are cache values only and the whole table
// runs on the test's own thread.
TEST_P(Pairing, HandsOverTheExpectedRecords) {
    const PairingCase& c = GetParam();
    auto log = std::make_shared<HandlerLog>();
    auto trace = Peer::Make(log);
    // before and after bracket every event, so a NOW expectation passes for any timestamp taken
    // inside that window.
    const uint64_t before = NowNs();
    for (const Event& e : c.events) {
        AsThread(e.tid, [&] {
            const std::string detail = "detail of " + e.key;
            switch (e.kind) {
                case Kind::PY_CALL:
                    trace->RecordPyCall(e.key, detail, e.timestamp);
                    break;
                case Kind::C_CALL:
                    trace->RecordCCall(e.key, detail);
                    break;
                case Kind::RETURN:
                    trace->RecordReturn(e.key, detail);
                    break;
            }
        });
    }
    const uint64_t after = NowNs();

    ASSERT_EQ(log->written.size(), c.records.size());
    for (size_t i = 0; i < c.records.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        const Expected& want = c.records[i];
        const TraceEvent& got = *log->written[i];
        // Every handed-over record is expected to have dataType 1.
        EXPECT_EQ(got.dataType, 1u);
        EXPECT_EQ(got.funcKey, want.key);
        EXPECT_EQ(got.detail, "detail of " + want.key);
        EXPECT_EQ(got.threadId, want.tid);
        EXPECT_EQ(got.processId, static_cast<int64_t>(::getpid()));
        if (want.start == NOW) {
            EXPECT_GE(got.startTime, before);
            EXPECT_LE(got.startTime, after);
        } else {
            EXPECT_EQ(got.startTime, want.start);
        }
        if (want.end == NOW) {
            EXPECT_GE(got.endTime, before);
            EXPECT_LE(got.endTime, after);
            // A record stamped at both ends must not end before it started.
            EXPECT_GE(got.endTime, got.startTime);
        } else {
            EXPECT_EQ(got.endTime, want.end);
        }
    }
    for (const auto& depth : c.depths) {
        EXPECT_EQ(Peer::Depth(*trace, depth.first), depth.second) << "thread " << depth.first;
    }
    // Only threads 1 and 2 are checked, and each must be ignoring exactly when it is listed in
    // ignoringAfter.
    for (uint64_t tid : {1u, 2u}) {
        bool want = std::find(c.ignoringAfter.begin(), c.ignoringAfter.end(), tid) != c.ignoringAfter.end();
        EXPECT_EQ(Peer::Ignoring(*trace, tid), want) << "thread " << tid;
    }
}

// Only the part after the first colon is compared with the ignore list. A bare name with no colon
// is ignored, "7:x:__torch_dispatch__" is not, and letter case counts. Only a Python call starts
// ignoring, never a C call of that name. While ignoring, calls are not pushed and unmatched
// returns are dropped. A second call of the ignored function is not pushed either, so its first
// return ends ignoring and its second return arrives unmatched, with start 0.
const char* const TD = "7:__torch_dispatch__";

// A return that does not match the top of its thread's stack is handed over with start 0 and pops
// nothing. With Py(1,f), Py(2,g), Ret(1,g), thread 1's top is f, so g goes out as {1, g, 0, NOW}
// and f stays open until Ret(1,f). A raising builtin never gets its return, so it stays on top: in
// that row, returns of f and outer both miss and depth stays 3. A return on an empty stack
// produces no record.
INSTANTIATE_TEST_SUITE_P(
    Table, Pairing,
    ::testing::Values(
        PairingCase{"nested_python_and_builtin",
                    {Py(1, "1:f"), C(1, "2:len"), Ret(1, "2:len"), Ret(1, "1:f")},
                    {{1, "2:len", NOW, NOW}, {1, "1:f", NOW, NOW}},
                    {{1, 0}},
                    {}},
        PairingCase{"recursion_pairs_innermost_first",
                    {Py(1, "1:f"), Py(1, "1:f"), Ret(1, "1:f"), Ret(1, "1:f")},
                    {{1, "1:f", NOW, NOW}, {1, "1:f", NOW, NOW}},
                    {{1, 0}},
                    {}},
        PairingCase{"supplied_call_time_is_kept",
                    {Py(1, "1:f", 123456789ul), Ret(1, "1:f")},
                    {{1, "1:f", 123456789u, NOW}},
                    {{1, 0}},
                    {}},
        PairingCase{"return_on_empty_stack_is_dropped", {Ret(1, "9:never_called")}, {}, {{1, 0}}, {}},
        PairingCase{"unmatched_return_keeps_the_stack",
                    {Py(1, "1:f"), Ret(1, "2:g")},
                    {{1, "2:g", 0, NOW}},
                    {{1, 1}},
                    {}},
        PairingCase{"ignored_function_is_recorded_but_not_its_callees",
                    {Py(1, TD), Py(1, "1:inner"), C(1, "2:len"), Ret(1, "2:len"), Ret(1, "1:inner"),
                     Ret(1, TD), Py(1, "3:after"), Ret(1, "3:after")},
                    {{1, TD, NOW, NOW}, {1, "3:after", NOW, NOW}},
                    {{1, 0}},
                    {}},
        PairingCase{
            "bare_name_without_colon_is_ignored",
            {Py(1, "__torch_dispatch__"), Py(1, "1:inner"), Ret(1, "1:inner"), Ret(1, "__torch_dispatch__")},
            {{1, "__torch_dispatch__", NOW, NOW}},
            {{1, 0}},
            {}},
        PairingCase{"second_colon_stays_in_the_name",
                    {Py(1, "7:x:__torch_dispatch__"), Py(1, "1:inner"), Ret(1, "1:inner")},
                    {{1, "1:inner", NOW, NOW}},
                    {{1, 1}},
                    {}},
        PairingCase{"letter_case_matters",
                    {Py(1, "7:__Torch_Dispatch__"), Py(1, "1:inner"), Ret(1, "1:inner")},
                    {{1, "1:inner", NOW, NOW}},
                    {{1, 1}},
                    {}},
        PairingCase{"builtin_of_that_name_is_not_ignored",
                    {C(1, TD), Py(1, "1:inner"), Ret(1, "1:inner"), Ret(1, TD)},
                    {{1, "1:inner", NOW, NOW}, {1, TD, NOW, NOW}},
                    {{1, 0}},
                    {}},
        PairingCase{
            "unmatched_return_while_ignoring_is_dropped", {Py(1, TD), Ret(1, "2:other")}, {}, {{1, 1}}, {1}},
        PairingCase{"nested_call_of_the_ignored_function_ends_ignoring_early",
                    {Py(1, "0:outer"), Py(1, TD), Py(1, TD), Ret(1, TD), Ret(1, TD), Ret(1, "0:outer")},
                    {{1, TD, NOW, NOW}, {1, TD, 0, NOW}, {1, "0:outer", NOW, NOW}},
                    {{1, 0}},
                    {}},
        PairingCase{"builtin_that_raised_leaves_its_record_on_top",
                    {Py(1, "0:outer"), Py(1, "1:f"), C(1, "2:raises"), Ret(1, "1:f"), Ret(1, "0:outer")},
                    {{1, "1:f", 0, NOW}, {1, "0:outer", 0, NOW}},
                    {{1, 3}},
                    {}},
        PairingCase{"interleaved_threads_keep_separate_stacks",
                    {Py(1, "1:f"), Py(2, "2:g"), Ret(1, "2:g"), Ret(2, "2:g"), Ret(1, "1:f")},
                    {{1, "2:g", 0, NOW}, {2, "2:g", NOW, NOW}, {1, "1:f", NOW, NOW}},
                    {{1, 0}, {2, 0}},
                    {}},
        PairingCase{"ignoring_is_per_thread",
                    {Py(1, TD), Py(2, "1:f"), Py(1, "1:f"), Ret(2, "1:f")},
                    {{2, "1:f", NOW, NOW}},
                    {{1, 1}, {2, 0}},
                    {1}}),
    [](const ::testing::TestParamInfo<PairingCase>& info) { return std::string(info.param.name); });

TEST(PythonTrace, IgnoreListHoldsExactlyTorchDispatch) {
    auto trace = Peer::Make(std::make_shared<HandlerLog>());
    // The list holds just one name, and IsIgnore requires the whole string to match: no prefix,
    // trailing space or empty string passes.
    EXPECT_EQ(Peer::IgnoreList(*trace), std::vector<std::string>{"__torch_dispatch__"});
    EXPECT_TRUE(trace->IsIgnore("__torch_dispatch__"));
    EXPECT_FALSE(trace->IsIgnore("__torch_dispatch"));
    EXPECT_FALSE(trace->IsIgnore("__torch_dispatch__ "));
    EXPECT_FALSE(trace->IsIgnore(""));
}

TEST(PythonTrace, RefusingHandlerGetsNothingAndStacksStillShrink) {
    // false lets Init refuse, so nothing is written. true lets Init succeed and Write refuse, and
    // the records are still handed over. Either way the stacks pop as usual.
    for (bool initResult : {false, true}) {
        SCOPED_TRACE(initResult ? "Write refuses" : "Init refuses");
        auto log = std::make_shared<HandlerLog>();
        log->initResult = initResult;
        log->writeResult = false;
        auto trace = Peer::Make(log);
        AsThread(1, [&] {
            trace->RecordPyCall("1:f", "d", 0);
            trace->RecordCCall("2:len", "d");
            trace->RecordReturn("2:len", "d");
            EXPECT_EQ(Peer::Depth(*trace, 1), 1u);
            trace->RecordReturn("1:f", "d");
            trace->RecordReturn("3:g", "d");  // unmatched on an empty stack: not even offered
        });
        EXPECT_EQ(Peer::Depth(*trace, 1), 0u);
        // Two records are offered (len and f); the unmatched return on the empty stack is never
        // offered, so Init runs twice.
        EXPECT_EQ(log->initCalls, 2);
        EXPECT_EQ(log->written.size(), initResult ? 2u : 0u);
    }
}

// Two real threads take turns, as the interpreter lock makes them do.
TEST(PythonTrace, RealThreadsTakingTurnsPairOnTheirOwnStacks) {
    auto log = std::make_shared<HandlerLog>();
    auto trace = Peer::Make(log);
    std::mutex mutex;
    std::condition_variable turnChanged;
    // A acts on even turns and B on odd ones, so their eight steps strictly alternate A, B, A, B.
    int turn = 0;  // even: thread A, odd: thread B
    uint64_t tids[2] = {0, 0};
    auto run = [&](int self, std::vector<std::pair<Kind, std::string>> steps) {
        // Real kernel ids, not the AsThread cache; each thread writes only its own slot, and the
        // slots are read after join.
        tids[self] = Utility::GetTid();
        for (const auto& step : steps) {
            std::unique_lock<std::mutex> lock(mutex);
            // The record call and the turn increment happen under the mutex, so only one thread is
            // inside the tracer at a time.
            turnChanged.wait(lock, [&] { return turn % 2 == self; });
            if (step.first == Kind::PY_CALL) {
                trace->RecordPyCall(step.second, "d", 0);
            } else {
                trace->RecordReturn(step.second, "d");
            }
            ++turn;
            turnChanged.notify_all();
        }
    };
    // Trace: turns 0 to 3 open a and b on A and b and a on B. Turn 4 (A returns b) gives the first
    // record, then B returns a, A returns a and B returns b.
    std::thread a(
        run, 0,
        std::vector<std::pair<Kind, std::string>>{
            {Kind::PY_CALL, "1:a"}, {Kind::PY_CALL, "2:b"}, {Kind::RETURN, "2:b"}, {Kind::RETURN, "1:a"}});
    std::thread b(
        run, 1,
        std::vector<std::pair<Kind, std::string>>{
            {Kind::PY_CALL, "2:b"}, {Kind::PY_CALL, "1:a"}, {Kind::RETURN, "1:a"}, {Kind::RETURN, "2:b"}});
    a.join();
    b.join();
    ASSERT_NE(tids[0], tids[1]);
    ASSERT_EQ(log->written.size(), 4u);
    for (const auto& record : log->written) {
        // Every call passed timestamp 0, so nonzero values show the tracer stamped both ends
        // itself.
        EXPECT_NE(record->startTime, 0u);
        EXPECT_NE(record->endTime, 0u);
    }
    // Order of hand-over: b on A, a on B, a on A, b on B.
    EXPECT_EQ(log->written[0]->threadId, tids[0]);
    EXPECT_EQ(log->written[0]->funcKey, "2:b");
    EXPECT_EQ(log->written[1]->threadId, tids[1]);
    EXPECT_EQ(log->written[1]->funcKey, "1:a");
    EXPECT_EQ(log->written[2]->threadId, tids[0]);
    EXPECT_EQ(log->written[2]->funcKey, "1:a");
    EXPECT_EQ(log->written[3]->threadId, tids[1]);
    EXPECT_EQ(log->written[3]->funcKey, "2:b");
}

// ---- Start, Stop and the callback ----

class Lifecycle : public ::testing::Test {
protected:
    void TearDown() override {
        // Fault overrides are process-wide, so they are reset after each test: interpInited back
        // to -1 and the forced version off.
        Faults& f = Faults::Get();
        f.interpInited.store(-1);
        f.versionOverridden.store(false);
    }
    static void SetVersion(std::vector<uint32_t> version) {
        Faults& f = Faults::Get();
        std::lock_guard<std::mutex> lock(f.versionMutex);
        // The version is written under versionMutex and the override flag set afterwards, so Start
        // reads the forced version.
        f.version = std::move(version);
        f.versionOverridden.store(true);
    }
    // The register and unregister counters are process-wide and never reset, so tests compare them
    // against a value taken beforehand.
    static uint64_t Registered() { return Faults::Get().registerCalls.load(); }
    static uint64_t Unregistered() { return Faults::Get().unregisterCalls.load(); }
};

// The warnings are compared as exact stdout text, trailing newline included.
const char* const BELOW_39 =
    "[tarvex] Warn: The current Python version is below 3.9, python trace cannot be enabled.\n";
const char* const ALREADY =
    "[tarvex] Warn: There is already an active PythonTracer. Refusing to register profile functions.\n";
const char* const NOT_STARTED = "[tarvex] Warn: The tracer is not start.\n";

TEST_F(Lifecycle, VersionGateComparesComponentsAsNumbers) {
    // Components compare as numbers, so {3, 10} passes while {3, 8, 10} and {2, 99} fail; a
    // shorter vector such as {3} or {} counts as below 3.9, and {3, 9, 0} passes like {3, 9}.
    const std::vector<std::pair<std::vector<uint32_t>, bool>> cases = {
        {{3, 8, 10}, false}, {{3}, false},    {{}, false},        {{2, 99}, false}, {{3, 9}, true},
        {{3, 9, 0}, true},   {{3, 10}, true}, {{3, 13, 1}, true}, {{4}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.first));
        SetVersion(c.first);
        auto trace = Peer::Make(std::make_shared<HandlerLog>());
        const uint64_t registered = Registered();
        std::string printed;
        {
            CaptureStdout out;
            trace->Start();
            printed = out.Text();
        }
        // The warning is printed only when Start refuses, and a refused Start neither marks the
        // tracer active nor registers.
        EXPECT_EQ(printed, c.second ? "" : BELOW_39);
        EXPECT_EQ(Peer::Active(*trace), c.second);
        EXPECT_EQ(Registered(), registered + (c.second ? 1 : 0));
        CaptureStdout out;
        trace->Stop();
        // A refused Start leaves nothing to stop, so Stop prints the not-started warning.
        EXPECT_EQ(out.Text(), c.second ? "" : NOT_STARTED);
        EXPECT_FALSE(Peer::Active(*trace));
    }
}

TEST_F(Lifecycle, SecondStartAndStopBeforeStartOnlyWarn) {
    auto trace = Peer::Make(std::make_shared<HandlerLog>());
    {
        CaptureStdout out;
        // Stop before any Start only warns; the unregister count is taken afterwards, so it would
        // not show an unregister here.
        trace->Stop();
        EXPECT_EQ(out.Text(), NOT_STARTED);
    }
    const uint64_t registered = Registered();
    const uint64_t unregistered = Unregistered();
    CaptureStdout out;
    trace->Start();
    trace->Start();
    EXPECT_EQ(out.Text(), ALREADY);
    // The second Start warns and does not register again.
    EXPECT_EQ(Registered(), registered + 1);
    trace->Stop();
    EXPECT_EQ(Unregistered(), unregistered + 1);
    EXPECT_FALSE(Peer::Active(*trace));
}

TEST_F(Lifecycle, UninitialisedInterpreterLeavesTheTracerMarkedActive) {
    auto trace = Peer::Make(std::make_shared<HandlerLog>());
    const uint64_t registered = Registered();
    const uint64_t unregistered = Unregistered();
    // With interpInited at 0, Start marks the tracer active without registering, and Stop changes
    // nothing.
    Faults::Get().interpInited.store(0);
    {
        CaptureStdout out;
        trace->Start();
        EXPECT_EQ(out.Text(), "");
        trace->Start();
        EXPECT_EQ(out.Text(), ALREADY);
        trace->Stop();
        // The captured text accumulates, so seeing only ALREADY shows the first Start and Stop
        // printed nothing.
        EXPECT_EQ(out.Text(), ALREADY);
    }
    EXPECT_TRUE(Peer::Active(*trace));
    EXPECT_EQ(Registered(), registered);
    EXPECT_EQ(Unregistered(), unregistered);
    Faults::Get().interpInited.store(-1);
    trace->Stop();
    EXPECT_FALSE(Peer::Active(*trace));
    // Once interpInited is back to -1, Stop unregisters, even though no register was counted.
    EXPECT_EQ(Unregistered(), unregistered + 1);
}

// Thread 2 pushes 3:f and then the ignored function, so it is ignoring when Stop runs.
TEST_F(Lifecycle, StopHandsOverOpenCallsInnermostFirstAndClearsIgnoring) {
    auto log = std::make_shared<HandlerLog>();
    auto trace = Peer::Make(log);
    trace->Start();
    AsThread(1, [&] {
        trace->RecordPyCall("1:outer", "d", 0);
        trace->RecordCCall("2:inner", "d");
    });
    AsThread(2, [&] {
        trace->RecordPyCall("3:f", "d", 0);
        trace->RecordPyCall(TD, "d", 0);
    });
    ASSERT_TRUE(Peer::Ignoring(*trace, 2));
    trace->Stop();

    ASSERT_EQ(log->written.size(), 4u);
    std::map<uint64_t, std::vector<std::string>> perThread;
    for (const auto& record : log->written) {
        // endTime 0 marks a call still open at Stop; each thread's open calls are handed over
        // innermost first.
        EXPECT_EQ(record->endTime, 0u);
        EXPECT_NE(record->startTime, 0u);
        perThread[record->threadId].push_back(record->funcKey);
    }
    EXPECT_EQ(perThread[1], (std::vector<std::string>{"2:inner", "1:outer"}));
    EXPECT_EQ(perThread[2], (std::vector<std::string>{TD, "3:f"}));
    EXPECT_EQ(Peer::Depth(*trace, 1), 0u);
    EXPECT_EQ(Peer::Depth(*trace, 2), 0u);
    EXPECT_FALSE(Peer::Active(*trace));
    // The thread stopped inside the ignored function records again after the next start.
    EXPECT_FALSE(Peer::Ignoring(*trace, 2));
    const uint64_t registered = Registered();
    trace->Start();
    EXPECT_EQ(Registered(), registered + 1);
    AsThread(2, [&] {
        trace->RecordPyCall("4:g", "d", 0);
        trace->RecordReturn("4:g", "d");
    });
    trace->Stop();
    ASSERT_EQ(log->written.size(), 5u);
    EXPECT_EQ(log->written[4]->funcKey, "4:g");
}

TEST_F(Lifecycle, StopLeavesCallsInheritedFromAParentProcessUnreported) {
    auto log = std::make_shared<HandlerLog>();
    auto trace = Peer::Make(log);
    trace->Start();
    Utility::ThreadIdCache saved = Utility::CurrentThreadIds();
    // The cache claims a process id different from getpid(), so this call looks like one inherited
    // from a parent process: Stop drops it and still empties thread 5's stack.
    Utility::CurrentThreadIds() = Utility::ThreadIdCache{static_cast<int64_t>(::getpid()) + 100000, 5};
    trace->RecordPyCall("1:parent_call", "d", 0);
    Utility::CurrentThreadIds() = saved;
    AsThread(6, [&] { trace->RecordPyCall("2:own_call", "d", 0); });
    trace->Stop();
    ASSERT_EQ(log->written.size(), 1u);
    EXPECT_EQ(log->written[0]->funcKey, "2:own_call");
    EXPECT_EQ(Peer::Depth(*trace, 5), 0u);
}

// Uses the process-wide tracer, because callback reaches it through GetInstance; thread 11 is used
// by no other test here.
TEST_F(Lifecycle, CallbackDispatchesOnlyTheFourKinds) {
    PythonTrace& trace = PythonTrace::GetInstance();
    auto log = std::make_shared<HandlerLog>();
    // Keeps the singleton's real handler so it can be put back.
    auto real = Peer::SwapHandler(trace, std::make_unique<FakeHandler>(log));
    AsThread(11, [&] {
        for (PyTraceType ignored :
             {PyTraceType::EXCEPTION, PyTraceType::LINE, PyTraceType::C_EXCEPTION, PyTraceType::OPCODE}) {
            // EXCEPTION, LINE, C_EXCEPTION and OPCODE do not touch the stacks, so depth stays 0.
            callback("1:f", "d", ignored, 0);
        }
        EXPECT_EQ(Peer::Depth(trace, 11), 0u);
        callback("1:f", "d", PyTraceType::CALL, 777);
        callback("2:len", "d", PyTraceType::C_CALL, 0);
        EXPECT_EQ(Peer::Depth(trace, 11), 2u);
        // A C_EXCEPTION between C_CALL and C_RETURN pops nothing, so the C_RETURN still pairs with
        // len.
        callback("2:len", "d", PyTraceType::C_EXCEPTION, 0);
        callback("2:len", "d", PyTraceType::C_RETURN, 0);
        callback("1:f", "d", PyTraceType::RETURN, 0);
    });
    // The real handler is put back before any ASSERT, because a failing ASSERT returns early and
    // would leave the fake in the singleton.
    Peer::SwapHandler(trace, std::move(real));
    ASSERT_EQ(log->written.size(), 2u);
    EXPECT_EQ(log->written[0]->funcKey, "2:len");
    EXPECT_EQ(log->written[1]->funcKey, "1:f");
    // The timestamp passed with CALL is kept as the start time.
    EXPECT_EQ(log->written[1]->startTime, 777u);
    EXPECT_EQ(Peer::Depth(trace, 11), 0u);
}

}  // namespace
}  // namespace Varnis
