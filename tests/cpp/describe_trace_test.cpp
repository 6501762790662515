// The owner-tag registry and the address-info records it and ReportTensorName hand to the service.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "event_trace/describe_trace.h"
#include "host_interface/config_manager.h"
#include "host_interface/event_report.h"
#include "python_itf/report_tensor.h"
#include "service/store/run_store.h"
#include "utility/shared_helpers.h"

extern "C" {
// varnis_testing_set_fault switches a named test behaviour to a value. varnis_testing_last_report
// copies the last captured report into buf; called with a null buffer, it returns the report's
// size, as used below.
void varnis_testing_set_fault(const char* name, long long value);
size_t varnis_testing_last_report(unsigned char* buf, size_t len);
}

namespace Varnis {
namespace {

// Every test writes its run folder into a private temporary folder.
class ServiceFolder : public ::testing::Environment {
public:
    // mkdtemp replaces the XXXXXX in place. The resulting folder becomes the output setting for
    // every test in the binary.
    void SetUp() override {
        char pattern[] = "/tmp/tarvex_cpp_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_TRUE(ConfigManager::Instance().SetConfig({{"output", dir_}}));
    }
    void TearDown() override {
        // Runs are flushed before their folder is removed.
        FlushAllRuns(5000);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

private:
    std::string dir_;
};

// Registering at static initialisation makes the environment run before any test; gtest takes
// ownership of it.
const ::testing::Environment* const g_folder = ::testing::AddGlobalTestEnvironment(new ServiceFolder);

// The kernel thread id, not std::thread::id, is the value that appears in log lines and in the
// record tid field.
uint64_t KernelTid() {
    return static_cast<uint64_t>(::syscall(SYS_gettid));
}

// The records of tarvex.log written by thread `tid`, each as "file:line message".
std::vector<std::string> LogOfThread(uint64_t tid) {
    // Reads tarvex.log of the current run and keeps only the lines carrying " tid=N ", returning
    // the text after that marker. Every such line must also be logged at error level.
    std::vector<std::string> out;
    Run* run = CurrentRun();
    if (run == nullptr) {
        ADD_FAILURE() << "no run folder";
        return out;
    }
    std::ifstream log(run->Folder() + "/tarvex.log");
    const std::string marker = " tid=" + std::to_string(tid) + " ";
    std::string line;
    while (std::getline(log, line)) {
        size_t at = line.find(marker);
        if (at != std::string::npos) {
            EXPECT_NE(line.find(" error pid="), std::string::npos) << "not logged at level 3: " << line;
            out.push_back(line.substr(at + marker.size()));
        }
    }
    return out;
}

// Runs `body` on a new thread, whose kernel id has no tags yet, and gives back that id.
uint64_t OnFreshThread(const std::function<void()>& body) {
    // tid is written on the worker thread, and join() makes it visible before it is returned.
    uint64_t tid = 0;
    std::thread worker([&] {
        tid = KernelTid();
        body();
    });
    worker.join();
    return tid;
}

enum class Op { ADD, ERASE };

struct RegistryCase {
    const char* name;
    std::vector<std::pair<Op, std::string>> ops;
    std::string described;          // GetDescribe() afterwards
    std::vector<std::string> logs;  // "file:line message", in order
};

class RegistryTable : public ::testing::TestWithParam<RegistryCase> {};

// Each case runs on a new thread, so no tags are left over from earlier cases. The copy in arg
// checks that AddDescribe and EraseDescribe never modify their argument.
TEST_P(RegistryTable, KeepsOrderAndLogsRefusals) {
    const RegistryCase& c = GetParam();
    std::string described;
    uint64_t tid = OnFreshThread([&] {
        DescribeTrace& registry = DescribeTrace::GetInstance();
        for (const auto& [op, text] : c.ops) {
            std::string arg = text;
            // Each operation is checked for its effect on the described string and on the log.
            // Refused operations write exactly one log line each.
            op == Op::ADD ? registry.AddDescribe(arg) : registry.EraseDescribe(arg);
            EXPECT_EQ(arg, text) << "the caller's text must not change";
        }
        described = registry.GetDescribe();
    });
    EXPECT_EQ(described, c.described);
    EXPECT_EQ(LogOfThread(tid), c.logs);
}

// DUP ends with a space because the refused tag is appended to it. The EmptyTag case therefore
// expects DUP with nothing after it.
const char* const DUP = "describe_trace.cpp:52 Cannot add duplicate tags ";
const char* const LIMIT = "describe_trace.cpp:56 The current thread label exceeds 3";
const std::string NOT_FOUND = "describe_trace.cpp:75 Tag ";

// A thread holds at most three tags, described as "@" before each tag in insertion order. Line
// feeds and tabs are stored escaped, and a raw form and its escaped form count as the same tag for
// both adding and erasing. An empty tag describes as a lone "@".
INSTANTIATE_TEST_SUITE_P(
    Table, RegistryTable,
    ::testing::Values(
        RegistryCase{"ThreeTagsInOrder", {{Op::ADD, "a"}, {Op::ADD, "b"}, {Op::ADD, "c"}}, "@a@b@c", {}},
        RegistryCase{"Duplicate", {{Op::ADD, "a"}, {Op::ADD, "a"}}, "@a", {std::string(DUP) + "a"}},
        RegistryCase{
            "FourthTag", {{Op::ADD, "a"}, {Op::ADD, "b"}, {Op::ADD, "c"}, {Op::ADD, "d"}}, "@a@b@c", {LIMIT}},
        RegistryCase{"DuplicateOnFullListIsADuplicate",
                     {{Op::ADD, "a"}, {Op::ADD, "b"}, {Op::ADD, "c"}, {Op::ADD, "b"}},
                     "@a@b@c",
                     {std::string(DUP) + "b"}},
        RegistryCase{
            "EraseMiddle", {{Op::ADD, "a"}, {Op::ADD, "b"}, {Op::ADD, "c"}, {Op::ERASE, "b"}}, "@a@c", {}},
        RegistryCase{"EraseFreesRoom",
                     {{Op::ADD, "a"}, {Op::ADD, "b"}, {Op::ADD, "c"}, {Op::ERASE, "a"}, {Op::ADD, "d"}},
                     "@b@c@d",
                     {}},
        RegistryCase{"EraseNothing", {{Op::ERASE, "x"}}, "", {NOT_FOUND + "x not found"}},
        RegistryCase{"EraseOnlyTag", {{Op::ADD, "x"}, {Op::ERASE, "x"}}, "", {}},
        RegistryCase{"EraseTwice",
                     {{Op::ADD, "x"}, {Op::ERASE, "x"}, {Op::ERASE, "x"}},
                     "",
                     {NOT_FOUND + "x not found"}},
        RegistryCase{"LineFeedStoredEscaped", {{Op::ADD, "x\ny"}}, "@x\\ny", {}},
        RegistryCase{"EscapedFormIsADuplicate",
                     {{Op::ADD, "x\ny"}, {Op::ADD, "x\\ny"}},
                     "@x\\ny",
                     {std::string(DUP) + "x\\ny"}},
        RegistryCase{"EraseByRawForm", {{Op::ADD, "x\\ny"}, {Op::ERASE, "x\ny"}}, "", {}},
        RegistryCase{
            "EraseNotFoundNamesEscapedTag", {{Op::ERASE, "t\tu"}}, "", {NOT_FOUND + "t\\tu not found"}},
        RegistryCase{"EmptyTag", {{Op::ADD, ""}, {Op::ADD, ""}}, "@", {std::string(DUP)}}),
    [](const auto& info) { return std::string(info.param.name); });

// The tag is added on the owner thread, and a nested thread then tries to erase it. The erase
// fails and is logged against the nested thread, while the owner still holds the tag.
TEST(Registry, TagsBelongToTheirThread) {
    DescribeTrace& registry = DescribeTrace::GetInstance();
    std::string ownerSeen;
    std::string otherSeen;
    uint64_t otherTid = 0;
    uint64_t ownerTid = OnFreshThread([&] {
        registry.AddDescribe("mine");
        otherTid = OnFreshThread([&] {
            otherSeen = registry.GetDescribe();
            registry.EraseDescribe("mine");
            EXPECT_FALSE(registry.IsRepeat(KernelTid(), "mine"));
        });
        EXPECT_TRUE(registry.IsRepeat(KernelTid(), "mine"));
        ownerSeen = registry.GetDescribe();
    });
    EXPECT_EQ(ownerSeen, "@mine");
    EXPECT_EQ(otherSeen, "");
    EXPECT_TRUE(LogOfThread(ownerTid).empty());
    EXPECT_EQ(LogOfThread(otherTid), std::vector<std::string>{NOT_FOUND + "mine not found"});
    // IsRepeat answers for the thread it is asked about, whoever asks.
    EXPECT_TRUE(registry.IsRepeat(ownerTid, "mine"));
}

// ---- address-info records ----

template <typename T>
T At(const std::vector<uint8_t>& r, size_t off) {
    // memcpy reads a field at any offset without an aligned load.
    T v;
    std::memcpy(&v, r.data() + off, sizeof(T));
    return v;
}

struct RecordCase {
    const char* name;
    std::function<void()> report;
    uint32_t kind;
    uint64_t addr;
    std::string text;  // what the record must carry
};

class RecordTable : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordTable, LaysOutTheBytes) {
    const RecordCase& c = GetParam();
    // While capture_reports is 1, the last report is kept for varnis_testing_last_report. The
    // NowNs readings on either side bound the timestamp the record must carry.
    varnis_testing_set_fault("capture_reports", 1);
    const int64_t before = NowNs();
    c.report();
    const int64_t after = NowNs();
    varnis_testing_set_fault("capture_reports", 0);
    std::vector<uint8_t> r(varnis_testing_last_report(nullptr, 0));
    varnis_testing_last_report(r.data(), r.size());

    const size_t n = c.text.size();
    // Layout: 64-byte header, text, NUL. The fields are total length at 0, kind at 8, zeros at 4,
    // 12 and 16, timestamp at 24, pid at 32, tid at 40, address at 48, item type 10 at 56 and item
    // length n+1 at 60.
    ASSERT_EQ(r.size(), 65 + n);
    EXPECT_EQ(At<uint32_t>(r, 0), 65 + n);
    EXPECT_EQ(At<uint32_t>(r, 4), 0u);
    EXPECT_EQ(At<uint32_t>(r, 8), c.kind);
    EXPECT_EQ(At<uint32_t>(r, 12), 0u);
    EXPECT_EQ(At<uint64_t>(r, 16), 0u);
    EXPECT_GE(At<int64_t>(r, 24), before);
    EXPECT_LE(At<int64_t>(r, 24), after);
    EXPECT_EQ(At<int64_t>(r, 32), static_cast<int64_t>(::getpid()));
    EXPECT_EQ(At<uint64_t>(r, 40), KernelTid());
    EXPECT_EQ(At<uint64_t>(r, 48), c.addr);
    EXPECT_EQ(At<uint32_t>(r, 56), 10u);
    EXPECT_EQ(At<uint32_t>(r, 60), n + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 64), n), c.text);
    EXPECT_EQ(r[64 + n], 0);
}

// DescribeAddr sends kind 2 with an "@" prefix and escaped text. ReportTensorName sends kind 3
// with the text raw, and its -1 address arrives as all ones.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordTable,
    ::testing::Values(
        RecordCase{"OwnerGpu0", [] { DescribeTrace::GetInstance().DescribeAddr(0x7f00, "gpu0"); }, 2, 0x7f00,
                   "@gpu0"},
        RecordCase{"EmptyOwner", [] { DescribeTrace::GetInstance().DescribeAddr(1, ""); }, 2, 1, "@"},
        RecordCase{"OwnerWithTabIsEscaped", [] { DescribeTrace::GetInstance().DescribeAddr(2, "a\tb"); }, 2,
                   2, "@a\\tb"},
        RecordCase{"OwnerAllOnesAddress", [] { DescribeTrace::GetInstance().DescribeAddr(~0ULL, "x"); }, 2,
                   ~0ULL, "@x"},
        RecordCase{"TensorName", [] { ReportTensorName(0x1000, "layer.weight"); }, 3, 0x1000, "layer.weight"},
        RecordCase{"EmptyTensorName", [] { ReportTensorName(0x1000, ""); }, 3, 0x1000, ""},
        RecordCase{"TensorNameTabStaysRaw", [] { ReportTensorName(5, "w\tx"); }, 3, 5, "w\tx"},
        RecordCase{"TensorAddressMinusOne", [] { ReportTensorName(-1, "t"); }, 3, ~0ULL, "t"}),
    [](const auto& info) { return std::string(info.param.name); });

// DescribeAddr only reports. It neither adds nor erases the thread's tags, even when given a tag
// the thread already holds.
TEST(AddrInfoRecordBuild, DescribeAddrLeavesTheTagsAlone) {
    std::string before;
    std::string after;
    OnFreshThread([&] {
        DescribeTrace::GetInstance().AddDescribe("t");
        before = DescribeTrace::GetInstance().GetDescribe();
        DescribeTrace::GetInstance().DescribeAddr(9, "t");
        DescribeTrace::GetInstance().DescribeAddr(9, "u");
        after = DescribeTrace::GetInstance().GetDescribe();
    });
    EXPECT_EQ(before, "@t");
    EXPECT_EQ(after, "@t");
}

// Each record carries the id of the thread that built it, while the pid is the same for both
// threads.
TEST(AddrInfoRecordBuild, ThreadsStampTheirOwnIds) {
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    uint64_t tidA = OnFreshThread([&] {
        RecordBuffer r = BuildAddrInfoRecord(3, 7, "x");
        a.assign(r.Data(), r.Data() + r.Size());
    });
    uint64_t tidB = OnFreshThread([&] {
        RecordBuffer r = BuildAddrInfoRecord(3, 7, "x");
        b.assign(r.Data(), r.Data() + r.Size());
    });
    ASSERT_NE(tidA, tidB);
    EXPECT_EQ(At<uint64_t>(a, 40), tidA);
    EXPECT_EQ(At<uint64_t>(b, 40), tidB);
    EXPECT_EQ(At<int64_t>(a, 32), At<int64_t>(b, 32));
}

TEST(AddrInfoRecordBuild, RefusedTensorNamesAreLoggedOneEach) {
    uint64_t tid = OnFreshThread([] {
        // With refuse_reports at 2, the first two tensor names are refused and each is logged
        // once; the third is taken.
        varnis_testing_set_fault("refuse_reports", 2);
        ReportTensorName(1, "a");
        ReportTensorName(2, "b");
        ReportTensorName(3, "c");                           // taken
        DescribeTrace::GetInstance().DescribeAddr(4, "x");  // taken either way, never logged
        varnis_testing_set_fault("refuse_reports", -1);
        DescribeTrace::GetInstance().DescribeAddr(5, "y");  // refused silently
        varnis_testing_set_fault("refuse_reports", 0);
    });
    const std::string refused = "report_tensor.cpp:71 Report optimizer step hook info failed.";
    // Only ReportTensorName refusals are logged. DescribeAddr refusals leave no log line.
    EXPECT_EQ(LogOfThread(tid), (std::vector<std::string>{refused, refused}));
}

}  // namespace
}  // namespace Varnis
