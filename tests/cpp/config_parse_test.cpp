// The settings parser: accepted forms, refusals, and all-or-nothing application.
#include <gtest/gtest.h>

#include "host_interface/config_manager.h"

namespace Varnis {
namespace {

struct ParseCase {
    const char* key;
    const char* value;
    bool accepted;
};

class ConfigParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ConfigParse, AcceptsOrRefusesOneSetting) {
    const ParseCase& c = GetParam();
    Config base;
    Config out;
    out.cStackDepth = 99;  // marks "untouched"
    std::string badKey;
    std::string reason;
    bool ok = ParseConfig({{c.key, c.value}}, base, out, badKey, reason);
    EXPECT_EQ(ok, c.accepted) << c.key << "=" << c.value << " reason: " << reason;
    if (!ok) {
        EXPECT_EQ(badKey, c.key);
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(out.cStackDepth, 99u) << "a refusal must leave the output untouched";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigParse,
    ::testing::Values(ParseCase{"call_stack", "c:10,python:5", true},
                      ParseCase{"call_stack", "python:5", true}, ParseCase{"call_stack", "c:0", true},
                      ParseCase{"call_stack", "c:64,python:64", true}, ParseCase{"call_stack", "c:65", false},
                      ParseCase{"call_stack", "c:-1", false}, ParseCase{"call_stack", "c:", false},
                      ParseCase{"call_stack", "c:1,c:2", false}, ParseCase{"call_stack", "java:1", false},
                      ParseCase{"call_stack", "c:1x", false}, ParseCase{"call_stack", "", false},
                      ParseCase{"level", "0,1", true}, ParseCase{"level", "0", true},
                      ParseCase{"level", "1", true}, ParseCase{"level", "3", false},
                      ParseCase{"level", "0,,1", false}, ParseCase{"level", "", false},
                      ParseCase{"log_level", "debug", true}, ParseCase{"log_level", "ERROR", true},
                      ParseCase{"log_level", "verbose", false}, ParseCase{"output", "/tmp/tarvex-out", true},
                      ParseCase{"output", "relative/dir", true}, ParseCase{"output", "", false},
                      ParseCase{"output", "/etc/hostname", false}, ParseCase{"bogus", "1", false}));

TEST(ConfigParseValues, FillsEveryField) {
    Config out;
    std::string badKey;
    std::string reason;
    ASSERT_TRUE(ParseConfig(
        {{"call_stack", "c:10,python:5"}, {"level", "1"}, {"log_level", "warn"}, {"output", "/tmp/x"}},
        Config{}, out, badKey, reason));
    EXPECT_EQ(out.cStackDepth, 10u);
    EXPECT_EQ(out.pyStackDepth, 5u);
    EXPECT_EQ(out.levelMask, LEVEL_WATCH);
    EXPECT_EQ(out.logLevel, LogLv::WARN);
    EXPECT_EQ(out.output, "/tmp/x");
}

TEST(ConfigParseValues, OneBadKeyRefusesTheWholeMap) {
    Config base;
    base.pyStackDepth = 7;
    Config out = base;
    std::string badKey;
    std::string reason;
    EXPECT_FALSE(ParseConfig({{"call_stack", "c:10,python:5"}, {"level", "3"}}, base, out, badKey, reason));
    EXPECT_EQ(badKey, "level");
    EXPECT_EQ(out.pyStackDepth, 7u);
    EXPECT_EQ(out.cStackDepth, 0u);
}

TEST(ConfigParseValues, RelativeOutputIsResolvedAgainstTheCurrentFolder) {
    Config out;
    std::string badKey;
    std::string reason;
    ASSERT_TRUE(ParseConfig({{"output", "runs"}}, Config{}, out, badKey, reason));
    ASSERT_FALSE(out.output.empty());
    EXPECT_EQ(out.output.front(), '/');
    EXPECT_EQ(out.output.substr(out.output.size() - 5), "/runs");
}

}  // namespace
}  // namespace Varnis
