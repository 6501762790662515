// The owner-text sanitiser, the attribute lookup and the bounded copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "utility/safe_memory.h"
#include "utility/shared_helpers.h"
#include "utility/string_utility.h"

namespace {

// One sanitiser case: a name that becomes the test's suffix through the naming lambda below, the
// input, and the text ToSafeString must leave in place.
struct SafeCase {
    const char* name;
    std::string input;
    std::string expected;
};

class ToSafeStringTable : public ::testing::TestWithParam<SafeCase> {};

// ToSafeString rewrites the string in place; the second pass proves that output already escaped is
// not escaped again, so "\\n" stays two characters.
TEST_P(ToSafeStringTable, EscapesTheSevenBytesOnlyAndIsIdempotent) {
    std::string text = GetParam().input;
    Utility::ToSafeString(text);
    EXPECT_EQ(text, GetParam().expected);
    std::string again = text;
    Utility::ToSafeString(again);
    EXPECT_EQ(again, text) << "a second pass must change nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToSafeStringTable,
    ::testing::Values(SafeCase{"Empty", "", ""}, SafeCase{"Plain", "gpu0 owner", "gpu0 owner"},
                      SafeCase{"LineFeed", "a\nb", "a\\nb"}, SafeCase{"TwoLineFeeds", "\n\n", "\\n\\n"},
                      SafeCase{"FormFeed", "\f", "\\f"}, SafeCase{"CarriageReturn", "\r", "\\r"},
                      SafeCase{"Backspace", "\b", "\\b"}, SafeCase{"Tab", "a\tb", "a\\tb"},
                      SafeCase{"VerticalTab", "\v", "\\v"}, SafeCase{"Delete", "x\x7Fy", "x\\u007Fy"},
                      SafeCase{"AllSevenInARow", "\n\f\r\b\t\v\x7F", "\\n\\f\\r\\b\\t\\v\\u007F"},
                      SafeCase{"AlreadyEscaped", "a\\nb", "a\\nb"},
                      SafeCase{"OtherControlBytesPass", std::string("\x00\x01\x1B\x1F", 4),
                               std::string("\x00\x01\x1B\x1F", 4)},
                      SafeCase{"BackslashAndQuotesPass", "\\\"'", "\\\"'"},
                      SafeCase{"Utf8Passes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                               "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                      SafeCase{"HighBytesPass", "\x80\xFF", "\x80\xFF"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ToSafeString, RawAndEscapedFormsMeet) {
    std::string raw = "x\ny";
    std::string escaped = "x\\ny";
    Utility::ToSafeString(raw);
    Utility::ToSafeString(escaped);
    EXPECT_EQ(raw, escaped);
}

// Each 0x7F grows to six bytes, so 1000 bytes become 6000, checked in six-byte steps.
TEST(ToSafeString, GrowsALongTextOfControlBytes) {
    std::string text(1000, '\x7F');
    Utility::ToSafeString(text);
    ASSERT_EQ(text.size(), 6000u);
    for (size_t i = 0; i < text.size(); i += 6) {
        ASSERT_EQ(text.compare(i, 6, "\\u007F"), 0) << "at " << i;
    }
}

struct AttrCase {
    const char* name;
    std::string text;
    std::string key;
    std::string expected;
};

class ExtractAttrTable : public ::testing::TestWithParam<AttrCase> {};

TEST_P(ExtractAttrTable, FindsTheValue) {
    EXPECT_EQ(Utility::ExtractAttrValueByKey(GetParam().text, GetParam().key), GetParam().expected);
}

// The value starts after the key and its colon and ends at the next comma, or at the closing brace
// if no comma follows; "{a:1},{b:2}" gives "1}" for a. Without either delimiter the result is
// empty, blanks are kept, and "b" also matches inside "ab:". An empty key takes the first colon.
INSTANTIATE_TEST_SUITE_P(
    Table, ExtractAttrTable,
    ::testing::Values(
        AttrCase{"FirstKey", "{a:1,b:2}", "a", "1"}, AttrCase{"LastKeyEndsAtBrace", "{a:1,b:2}", "b", "2"},
        AttrCase{"MissingKey", "{a:1,b:2}", "c", ""}, AttrCase{"NoDelimiter", "a:1", "a", ""},
        AttrCase{"EmptyValue", "{a:}", "a", ""}, AttrCase{"NeedleAtEndOfLongerKey", "{ab:2,b:3}", "b", "2"},
        AttrCase{"CommaBeatsEarlierBrace", "{a:1},{b:2}", "a", "1}"},
        AttrCase{"NothingTrimmed", "{a: 1,b:2}", "a", " 1"},
        AttrCase{"EmptyKeyFindsFirstColon", "{a:1,b:2}", "", "1"}, AttrCase{"EmptyText", "", "a", ""},
        AttrCase{"EncodedColonIsNoKey", "{owner:x%3Ay,y:2}", "y", "2"},
        AttrCase{"ValueWithBlanks", "{caller:f g,size:4}", "caller", "f g"}),
    [](const auto& info) { return std::string(info.param.name); });

// One copy case: the destination size passed in, the byte count, whether the source is null, and
// whether the copy must succeed.
struct CopyCase {
    const char* name;
    size_t destSize;
    size_t count;
    bool nullSrc;
    bool ok;
};

class MemcpySTable : public ::testing::TestWithParam<CopyCase> {};

// Filling with 'Z' tells written bytes from untouched ones. A success changes only the first count
// bytes, while a refusal zeroes the claimed destination and leaves everything past destSize alone.
TEST_P(MemcpySTable, CopiesOrZeroesTheDestination) {
    const CopyCase& c = GetParam();
    const char src[] = "abcdefghijklmnop";
    char dest[16];
    std::memset(dest, 'Z', sizeof(dest));
    int rc = Utility::memcpy_s(dest, c.destSize, c.nullSrc ? nullptr : src, c.count);
    if (c.ok) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(std::memcmp(dest, src, c.count), 0);
        for (size_t i = c.count; i < sizeof(dest); ++i) {
            EXPECT_EQ(dest[i], 'Z') << "byte " << i << " past the copy was touched";
        }
    } else {
        EXPECT_NE(rc, 0);
        for (size_t i = 0; i < c.destSize; ++i) {
            EXPECT_EQ(dest[i], 0) << "byte " << i << " of a refused copy is not zero";
        }
        for (size_t i = c.destSize; i < sizeof(dest); ++i) {
            EXPECT_EQ(dest[i], 'Z') << "byte " << i << " beyond the destination was touched";
        }
    }
}

// CountTooLarge (4, 5) must zero dest[0..3] and keep dest[4..15]. NoRoom fails with destSize 0
// even for count 0, whereas NothingToCopy with destSize 1 succeeds.
INSTANTIATE_TEST_SUITE_P(Table, MemcpySTable,
                         ::testing::Values(CopyCase{"Fits", 8, 5, false, true},
                                           CopyCase{"ExactlyFull", 8, 8, false, true},
                                           CopyCase{"NothingToCopy", 1, 0, false, true},
                                           CopyCase{"CountTooLarge", 4, 5, false, false},
                                           CopyCase{"NullSource", 8, 3, true, false},
                                           CopyCase{"NoRoom", 0, 0, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MemcpyS, RefusesANullDestinationAndOverlap) {
    const char src[] = "abc";
    EXPECT_NE(Utility::memcpy_s(nullptr, 4, src, 3), 0);
    char buf[8] = "abcdefg";
    // The source starts two bytes before the destination and overlaps it; the refusal zeroes the
    // six claimed bytes, buf[2..7].
    EXPECT_NE(Utility::memcpy_s(buf + 2, 6, buf, 4), 0);
    for (size_t i = 2; i < 8; ++i) {
        EXPECT_EQ(buf[i], 0);
    }
    char buf2[8] = "abcdefg";
    // Overlap with the source after the destination is refused as well.
    EXPECT_NE(Utility::memcpy_s(buf2, 4, buf2 + 2, 4), 0);
    // Adjacent, not overlapping.
    char buf3[8] = "abcdefg";
    // Ranges that only touch at buf3+3 are allowed: "def" overwrites "abc", giving "defdefg".
    EXPECT_EQ(Utility::memcpy_s(buf3, 3, buf3 + 3, 3), 0);
    EXPECT_EQ(std::string(buf3, 7), "defdefg");
}

TEST(FileBaseName, TakesTheTextBehindTheLastSlash) {
    // The static_assert requires FileBaseName to work at compile time; a name ending in a slash
    // yields an empty string.
    static_assert(std::string_view(Utility::FileBaseName("/a/b/describe_trace.cpp")) == "describe_trace.cpp");
    EXPECT_STREQ(Utility::FileBaseName("report_tensor.cpp"), "report_tensor.cpp");
    EXPECT_STREQ(Utility::FileBaseName("dir/"), "");
}

}  // namespace
