// How the process table writes a command line and the distributed identity it reads as numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "service/store/process_info.h"

namespace {

// One row of the command-line table; cmdline is built with an explicit length wherever it holds
// NUL bytes, because a plain C string would stop at the first NUL.
struct CommandCase {
    const char* name;
    std::string cmdline;  // as /proc/self/cmdline holds it
    std::string json;
};

// Makes gtest name a failing row by its name alone rather than printing the raw bytes of cmdline.
void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandTable : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandTable, IsAJsonArray) {
    // The JSON is compared as an exact string, so the ", " separator and the escape forms must
    // match character for character.
    EXPECT_EQ(Varnis::CommandJson(GetParam().cmdline), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandTable,
    ::testing::Values(CommandCase{"Empty", "", "[]"},
                      CommandCase{"Arguments", std::string("python\0-c\0pass\0", 15), R"(["python", "-c", "pass"])"},
                      CommandCase{"EmptyArgument", std::string("a\0\0b\0", 5), R"(["a", "", "b"])"},
                      CommandCase{"NoLastNul", "title", R"(["title"])"},
                      CommandCase{"QuotesAndControls", std::string("say \"hi\"\\\n\t\0", 12),
                                  R"(["say \"hi\"\\\u000a\u0009"])"},
                      CommandCase{"Utf8Kept", std::string("caf\xC3\xA9 \xE2\x82\xAC\0", 10),
                                  "[\"caf\xC3\xA9 \xE2\x82\xAC\"]"},
                      CommandCase{"BadBytesEscaped", std::string("\xFF\xC3(\xED\xA0\x80\0", 7),
                                  R"(["\udcff\udcc3(\udced\udca0\udc80"])"}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// ok is the expected return of ParseInt; value is only checked when ok is true.
struct IntCase {
    const char* text;
    bool ok;
    int64_t value;
};

class IntTable : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntTable, ParsesWholeDecimalsOnly) {
    // Starting from -7 means a parse that claims success without writing its result is caught.
    int64_t value = -7;
    EXPECT_EQ(Varnis::ParseInt(GetParam().text, value), GetParam().ok) << GetParam().text;
    if (GetParam().ok) {
        EXPECT_EQ(value, GetParam().value);
    }
}

// A leading space, a trailing letter, a lone sign, a sign inside the digits and a 20-digit number
// beyond the int64_t range are all rejected.
INSTANTIATE_TEST_SUITE_P(Table, IntTable,
                         ::testing::Values(IntCase{"0", true, 0}, IntCase{"3", true, 3}, IntCase{"-1", true, -1},
                                           IntCase{"", false, 0}, IntCase{"-", false, 0}, IntCase{"1-2", false, 0},
                                           IntCase{" 1", false, 0}, IntCase{"1x", false, 0},
                                           IntCase{"99999999999999999999", false, 0}));

// SetStartMethod matches names case-sensitively and refuses null, and StartMethodName returns null
// for UNKNOWN rather than a text.
TEST(StartMethod, OnlyKnownNamesAreTaken) {
    EXPECT_TRUE(Varnis::SetStartMethod("spawn"));
    EXPECT_FALSE(Varnis::SetStartMethod("Spawn"));
    EXPECT_FALSE(Varnis::SetStartMethod(nullptr));
    EXPECT_STREQ(Varnis::StartMethodName(Varnis::StartMethod::TORCHRUN), "torchrun");
    EXPECT_EQ(Varnis::StartMethodName(Varnis::StartMethod::UNKNOWN), nullptr);
}

}  // namespace
