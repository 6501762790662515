// Reading watched ranges, naming dump files, and change detection under concurrent use.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "host_interface/config_manager.h"
#include "host_interface/event_trace_manager.h"
#include "host_interface/tensor_monitor.h"
#include "service/store/run_store.h"
#include "service/watch/tensor_watch.h"

namespace Varnis {
namespace {

struct NameCase {
    std::string name;
    std::string base;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << '"' << c.name << "\" -> \"" << c.base << '"';
}

class DumpFileBaseTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(DumpFileBaseTest, MakesNamesSafe) {
    EXPECT_EQ(DumpFileBase(GetParam().name, 0xabc0), GetParam().base);
}

INSTANTIATE_TEST_SUITE_P(
    Names, DumpFileBaseTest,
    ::testing::Values(NameCase{"conv1.weight", "conv1.weight"}, NameCase{"", "addr_0xabc0"},
                      NameCase{"../../etc/passwd", "_._.__etc_passwd"}, NameCase{"..", "_."},
                      NameCase{"...", "_._"}, NameCase{".", "_"}, NameCase{"a/b\\c", "a_b_c"},
                      NameCase{std::string("nul\0x", 5), "nul_x"}, NameCase{"tab\there\x7f", "tab_here_"},
                      NameCase{"\xe5\x90\x8d", "\xe5\x90\x8d"},  // a whole UTF-8 character stays
                      NameCase{"\xe5\x90", "__"},                // a cut one does not
                      NameCase{"\xc0\xaf", "__"},                // nor an overlong '/'
                      NameCase{"\xed\xa0\x80", "___"},           // nor a surrogate
                      NameCase{std::string(200, 'x'), std::string(96, 'x')},
                      NameCase{std::string(95, 'x') + "\xe5\x90\x8d", std::string(95, 'x')}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return "case" + std::to_string(info.index); });

// Two pages, the second made inaccessible (kept mapped so nothing else lands there), so a range can
// start readable and run into a hole.
class HalfMapped {
public:
    HalfMapped() {
        page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        void* p = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = static_cast<unsigned char*>(p);
        std::memset(base_, 0x5a, page_);
        ::mprotect(base_ + page_, page_, PROT_NONE);
    }
    ~HalfMapped() { ::munmap(base_, 2 * page_); }
    uint64_t Addr(size_t offset = 0) const { return reinterpret_cast<uint64_t>(base_ + offset); }
    size_t Page() const { return page_; }

private:
    unsigned char* base_ = nullptr;
    size_t page_ = 0;
};

// Element bits of each float format: finite values (the largest and the smallest included) and each
// kind of non-finite value, anywhere in the range; a partial element at the end is not an element.
TEST(HoldsNonFinite, FindsNaNAndInfinityInEachFormat) {
    struct Case {
        const char* what;
        FloatKind kind;
        std::vector<uint64_t> words;  // elements, each in the format's width
        size_t extraBytes;            // bytes of a partial element appended (all ones)
        bool expected;
    };
    const Case cases[] = {
        {"float32 finite", FloatKind::F32, {0x3f800000, 0x7f7fffff, 0xff7fffff, 0x00000001}, 0, false},
        {"float32 +inf last", FloatKind::F32, {0x3f800000, 0x7f800000}, 0, true},
        {"float32 -inf", FloatKind::F32, {0xff800000, 0}, 0, true},
        {"float32 nan", FloatKind::F32, {0, 0x7fc00000}, 0, true},
        {"float32 partial tail", FloatKind::F32, {0x3f800000}, 3, false},
        {"float64 finite", FloatKind::F64, {0x7fefffffffffffff, 0x3ff0000000000000}, 0, false},
        {"float64 nan", FloatKind::F64, {0x3ff0000000000000, 0x7ff8000000000001}, 0, true},
        {"float16 finite", FloatKind::F16, {0x7bff, 0xfbff, 0x3c00}, 0, false},
        {"float16 inf", FloatKind::F16, {0x3c00, 0x7c00}, 0, true},
        {"bfloat16 finite", FloatKind::BF16, {0x7f7f, 0x3f80}, 1, false},
        {"bfloat16 nan", FloatKind::BF16, {0x3f80, 0xffc1}, 0, true},
        {"no float format", FloatKind::NONE, {0xffffffff}, 0, false},
    };
    for (const Case& c : cases) {
        const bool half = c.kind == FloatKind::F16 || c.kind == FloatKind::BF16;
        const size_t width = c.kind == FloatKind::F64 ? 8 : half ? 2 : 4;
        std::vector<unsigned char> bytes;
        for (uint64_t word : c.words) {
            const unsigned char* p = reinterpret_cast<const unsigned char*>(&word);
            bytes.insert(bytes.end(), p, p + width);  // little-endian: the low bytes are the element
        }
        bytes.insert(bytes.end(), c.extraBytes, 0xff);
        EXPECT_EQ(HoldsNonFinite(bytes.data(), bytes.size(), c.kind), c.expected) << c.what;
    }
}

// The element layout of a watched tensor as the NaN watch walks it: gaps skipped, layouts without
// gaps (or that cannot be trusted) scanned whole.
TEST(ElementDims, WalksOnlyTheElementsOfAView) {
    struct Case {
        const char* what;
        std::string attrs;
        uint64_t elements;  // range size in elements
        std::vector<std::pair<uint64_t, uint64_t>> expected;
    };
    const Case cases[] = {
        {"contiguous 3x4", "dtype\tfloat32\nshape\t3x4\nstride\t4x1", 12, {}},
        {"column of a 4x4", "shape\t4\nstride\t4", 13, {{4, 4}}},
        {"transposed 3x4 has no gaps but is walked", "shape\t4x3\nstride\t1x4", 12, {{4, 1}, {3, 4}}},
        {"rows 0-1 of every 4x8 block", "shape\t3x2x8\nstride\t32x8x1", 82, {{3, 32}, {16, 1}}},
        {"expanded (stride 0) and size-1 dims dropped", "shape\t5x1x3\nstride\t0x9x2", 5, {{3, 2}}},
        {"0-dim tensor", "shape\t\nstride\t", 1, {}},
        {"does not fit the range", "shape\t4\nstride\t4", 12, {}},
        {"overlapping elements", "shape\t3x3\nstride\t1x1", 5, {}},
        {"strides that overflow", "shape\t3x3\nstride\t9223372036854775807x6148914691236517206", 13, {}},
        {"no layout", "dtype\tfloat32", 4, {}},
        {"malformed", "shape\t4xx\nstride\t4", 13, {}},
        {"ranks differ", "shape\t4x2\nstride\t4", 13, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<uint64_t, uint64_t>> got;
        for (const ElementDim& d : ElementDims(c.attrs, c.elements * 4, 4)) {
            got.emplace_back(d.size, d.stride);
        }
        EXPECT_EQ(got, c.expected) << c.what;
    }

    // A column of a 4x4 float32 matrix: a NaN beside it is not its, one in it is.
    std::vector<uint32_t> matrix(13, 0x3f800000);
    const auto column = ElementDims("shape\t4\nstride\t4", matrix.size() * 4, 4);
    const auto* bytes = reinterpret_cast<const unsigned char*>(matrix.data());
    matrix[5] = 0x7fc00000;
    EXPECT_FALSE(HoldsNonFinite(bytes, matrix.size() * 4, FloatKind::F32, column));
    EXPECT_TRUE(HoldsNonFinite(bytes, matrix.size() * 4, FloatKind::F32));
    matrix[12] = 0x7f800000;
    EXPECT_TRUE(HoldsNonFinite(bytes, matrix.size() * 4, FloatKind::F32, column));
    // Two inner runs of a 3-D view: the walk reaches the last element and nothing past it.
    std::vector<uint16_t> blocks(80, 0x3c00);
    const auto rows = ElementDims("shape\t3x2x8\nstride\t32x8x1", blocks.size() * 2, 2);
    const auto* halves = reinterpret_cast<const unsigned char*>(blocks.data());
    blocks[16] = 0x7c00;  // the first gap
    EXPECT_FALSE(HoldsNonFinite(halves, blocks.size() * 2, FloatKind::F16, rows));
    blocks[79] = 0x7c00;  // the view's last element
    EXPECT_TRUE(HoldsNonFinite(halves, blocks.size() * 2, FloatKind::F16, rows));
}

TEST(ReadOwnMemory, ReadsWhatIsThereAndRefusesWhatIsNot) {
    HalfMapped mem;
    std::vector<unsigned char> out(2 * mem.Page(), 0);
    ASSERT_EQ(ReadOwnMemory(mem.Addr(), mem.Page(), out.data()), 0);
    EXPECT_EQ(out[0], 0x5a);
    EXPECT_EQ(out[mem.Page() - 1], 0x5a);
    EXPECT_EQ(ReadOwnMemory(mem.Addr(), 2 * mem.Page(), out.data()), EFAULT);  // runs into the hole
    EXPECT_EQ(ReadOwnMemory(mem.Addr(mem.Page()), 1, out.data()), EFAULT);
    EXPECT_EQ(ReadOwnMemory(0, 1, out.data()), EFAULT);
    EXPECT_EQ(ReadOwnMemory(~0ULL, 2, out.data()), EFAULT);  // wraps around
    EXPECT_EQ(ReadOwnMemory(0, 0, out.data()), 0);
}

TEST(ReadRanges, BatchesManyRangesAndPinsEachFailureOnItsRange) {
    HalfMapped mem;
    std::vector<unsigned char> source(4096);
    for (size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<unsigned char>(i * 7);
    }
    // More ranges than one call takes, with failures in the first and the second call.
    std::vector<WatchedRange> ranges(2500);
    std::vector<WatchedRange*> list;
    for (size_t i = 0; i < ranges.size(); ++i) {
        WatchedRange& r = ranges[i];
        r.size = i % 5 == 4 ? 0 : 1 + i % 97;
        r.ptr = reinterpret_cast<uint64_t>(source.data() + i % 1000);
        if (i == 0 || i == 700 || i == 1023 || i == 1024 || i == 1500) {
            r.ptr = 8;  // unmapped
        } else if (i == 1600) {
            r.ptr = mem.Addr(mem.Page() - 10);  // readable start, unreadable end
            r.size = 20;
        }
        r.readError = -1;
        ASSERT_TRUE(r.scratch.Allocate(r.size));
        list.push_back(&r);
    }
    std::vector<iovec> local;
    std::vector<iovec> remote;
    ReadRanges(list, local, remote);
    for (size_t i = 0; i < ranges.size(); ++i) {
        const WatchedRange& r = ranges[i];
        bool bad = (i == 0 || i == 700 || i == 1023 || i == 1024 || i == 1500 || i == 1600) && r.size != 0;
        if (bad) {
            EXPECT_EQ(r.readError, EFAULT) << i;
        } else {
            ASSERT_EQ(r.readError, 0) << i;
            EXPECT_EQ(std::memcmp(r.scratch.Data(), reinterpret_cast<const void*>(r.ptr), r.size), 0) << i;
        }
    }
}

std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') {
                names.push_back(e->d_name);
            }
        }
        ::closedir(d);
    }
    return names;
}

// Traced threads check while another changes the memory and a third watches and removes ranges.
TEST(TensorWatch, ConcurrentChecksWatchesAndChanges) {
    char tmpl[] = "/tmp/tarvex_watch_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    ASSERT_TRUE(ConfigManager::Instance().SetConfig({{"output", tmpl}}));
    EventTraceManager::Instance().SetTraceStatus(EventTraceStatus::ON);

    constexpr int RANGES = 8;
    constexpr uint64_t SIZE = 4096;
    std::vector<std::vector<unsigned char>> buffers(RANGES, std::vector<unsigned char>(SIZE, 0));
    TensorMonitor& monitor = TensorMonitor::GetInstance();
    TensorDumper& dumper = TensorDumper::GetInstance();
    auto watch = [&](int i) {
        MonitoredTensor t{reinterpret_cast<uint64_t>(buffers[i].data()), SIZE};
        dumper.SetDumpNums(t.ptr, i == 0 ? 5 : -1);
        dumper.SetDumpName(t.ptr, "r" + std::to_string(i));
        monitor.AddWatchTensor(t);
    };
    for (int i = 0; i < RANGES; ++i) {
        watch(i);
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int k = 0; k < 3; ++k) {
        threads.emplace_back([&, k] {
            std::string caller = "checker" + std::to_string(k);
            while (!stop.load()) {
                if (monitor.WatchedCount() != 0) {
                    CheckWatchedAfterReturn(caller);
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int round = 0; round < 200; ++round) {
            MonitoredTensor t{reinterpret_cast<uint64_t>(buffers[7].data()), SIZE};
            dumper.DeleteDumpNums(t.ptr);
            dumper.DeleteDumpName(t.ptr);
            monitor.DeleteWatchTensor(t);
            watch(7);
        }
    });
    for (int round = 0; round < 300; ++round) {
        for (int i = 0; i < RANGES; ++i) {
            __atomic_store_n(reinterpret_cast<uint64_t*>(buffers[i].data()), round + 1, __ATOMIC_RELAXED);
        }
        std::this_thread::yield();
    }
    threads.back().join();
    threads.pop_back();
    stop.store(true);
    for (auto& t : threads) {
        t.join();
    }

    // Whatever the checkers saw, range 0 is driven to its limit here, one change per check.
    for (int round = 0; round < 10; ++round) {
        buffers[0][1] = static_cast<unsigned char>(round + 1);
        CheckWatchedAfterReturn("main");
    }
    // Range 0 used its five dumps and is no longer compared; the others still are.
    EXPECT_EQ(monitor.WatchedCount(), static_cast<uint32_t>(RANGES - 1));
    ASSERT_EQ(FlushAllRuns(10000), FLUSH_DONE);
    std::string dumpDir = CurrentRun()->Folder() + "/dump";
    struct stat st {};
    ASSERT_EQ(::stat(dumpDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    int range0 = 0;
    for (const std::string& name : ListDir(dumpDir)) {
        ASSERT_EQ(::stat((dumpDir + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), SIZE) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        range0 += name.rfind("r0_", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(range0, 5);
}

}  // namespace
}  // namespace Varnis
