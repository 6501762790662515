// Validation of address-info records received from callers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "host_interface/event_report.h"
#include "service/addr_info_record.h"

namespace Varnis {
namespace {

std::vector<uint8_t> GoodRecord(uint32_t kind, const std::string& text, uint64_t addr) {
    using namespace AddrInfoLayout;
    // The buffer is the header, the text and one terminating NUL. Zero-filling the vector supplies
    // that NUL, because only text.size() bytes are copied in at the end. For "@gpu0" the test
    // below expects 70 bytes, so the header here is 64 bytes (70 - 5 - 1).
    std::vector<uint8_t> r(HEAD_SIZE + text.size() + 1, 0);
    // memcpy writes each field in host byte order at any offset, so no field needs aligned storage
    // in the byte vector.
    auto put32 = [&](size_t off, uint32_t v) { std::memcpy(r.data() + off, &v, 4); };
    auto put64 = [&](size_t off, uint64_t v) { std::memcpy(r.data() + off, &v, 8); };
    // The declared total must equal the real buffer size. The TotalTooLarge, TotalTooSmall and
    // TrailingByte cases each break this one rule.
    put32(OFF_TOTAL_LEN, static_cast<uint32_t>(r.size()));
    put32(OFF_KIND, kind);
    put64(OFF_TIMESTAMP, 1234567890123ULL);
    put64(OFF_PID, 42);
    put64(OFF_TID, 43);
    put64(OFF_ADDR, addr);
    put32(OFF_ITEM_TYPE, ITEM_TYPE_TEXT);
    // The item length counts the terminator, so the item ends exactly at the end of the record.
    put32(OFF_ITEM_LEN, static_cast<uint32_t>(text.size() + 1));
    std::memcpy(r.data() + OFF_TEXT, text.data(), text.size());
    return r;
}

TEST(AddrInfoRecord, ReadsAWellFormedRecord) {
    auto r = GoodRecord(2, "@gpu0", 0xdeadbeef);
    AddrInfo info;
    std::string reason;
    ASSERT_TRUE(ParseAddrInfoRecord(r.data(), r.size(), info, reason)) << reason;
    // 70 = 64-byte header + 5 characters of "@gpu0" + 1 NUL.
    EXPECT_EQ(r.size(), 70u);
    EXPECT_EQ(info.kind, 2u);
    EXPECT_EQ(info.text, "@gpu0");
    EXPECT_EQ(info.addr, 0xdeadbeefULL);
    EXPECT_EQ(info.pid, 42);
    EXPECT_EQ(info.tid, 43u);
    EXPECT_EQ(info.timestamp, 1234567890123LL);
}

TEST(AddrInfoRecord, AcceptsAnEmptyTextAndAllOnesAddress) {
    // An empty text still gives a 1-byte item holding only the NUL. The all-ones address shows
    // that all 64 bits of the address field survive parsing.
    auto r = GoodRecord(3, "", ~0ULL);
    AddrInfo info;
    std::string reason;
    ASSERT_TRUE(ParseAddrInfoRecord(r.data(), r.size(), info, reason)) << reason;
    EXPECT_EQ(info.text, "");
    EXPECT_EQ(info.addr, ~0ULL);
}

struct Malformation {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
};

class AddrInfoRecordRefusal : public ::testing::TestWithParam<Malformation> {};

// Every refusal case starts from the same valid 71-byte record (64 + "weight" + NUL) and damages
// one thing. The parser must both return false and give a non-empty reason.
TEST_P(AddrInfoRecordRefusal, RefusesMalformedBytes) {
    auto r = GoodRecord(3, "weight", 0x1000);
    GetParam().damage(r);
    AddrInfo info;
    std::string reason;
    EXPECT_FALSE(ParseAddrInfoRecord(r.data(), r.size(), info, reason));
    EXPECT_FALSE(reason.empty());
}

// Put32 overwrites a 32-bit field in place and leaves the record's size unchanged.
void Put32(std::vector<uint8_t>& r, size_t off, uint32_t v) {
    std::memcpy(r.data() + off, &v, 4);
}

// Offsets 0, 8, 56 and 60 are total length, kind, item type and item length. Kinds 0 and 4 are
// refused, while 2 and 3 are accepted above. size() - 65 is the text length without its NUL (71 -
// 65 = 6). r[66] is the third text byte, since the text starts at 64.
INSTANTIATE_TEST_SUITE_P(
    Table, AddrInfoRecordRefusal,
    ::testing::Values(
        Malformation{"Empty", [](auto& r) { r.clear(); }},
        Malformation{"ShorterThanHead", [](auto& r) { r.resize(40); }},
        Malformation{"TotalTooLarge", [](auto& r) { Put32(r, 0, static_cast<uint32_t>(r.size() + 1)); }},
        Malformation{"TotalTooSmall", [](auto& r) { Put32(r, 0, static_cast<uint32_t>(r.size() - 1)); }},
        Malformation{"TrailingByte", [](auto& r) { r.push_back(0); }},
        Malformation{"KindZero", [](auto& r) { Put32(r, 8, 0); }},
        Malformation{"KindFour", [](auto& r) { Put32(r, 8, 4); }},
        Malformation{"ItemTypeNotText", [](auto& r) { Put32(r, 56, 11); }},
        Malformation{"ItemLenTooLarge", [](auto& r) { Put32(r, 60, 0xFFFFFFFFu); }},
        Malformation{"ItemLenWithoutTerminator",
                     [](auto& r) { Put32(r, 60, static_cast<uint32_t>(r.size() - 65)); }},
        Malformation{"NoTerminator", [](auto& r) { r.back() = 'x'; }},
        Malformation{"NulInsideText", [](auto& r) { r[66] = 0; }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Varnis
