// The settings parser: accepted forms, refusals, and all-or-nothing application.
#include <gtest/gtest.h>

#include <sstream>
#include <utility>
#include <vector>

#include "host_interface/config_manager.h"

namespace Varnis {
namespace {

// One key=value pair, and whether the parser should accept it.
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
    // A refusal must leave the output alone, so seeing 99 afterwards proves nothing was written.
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

// The table sets the bounds. Stack depths run 0 to 64, and each language may appear at most once.
// level takes a comma list of 0 to 2 with no empty entries. memory_min_bytes runs 1 to 1073741824
// (2^30). max_depth runs 0 to 100000. min_duration is a whole number with an optional unit, up to
// 600s. max_disk is 0/OFF or at least 1048576 bytes, so 512K is refused. steps takes start:end
// with start <= end, or an open-ended "5:".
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
                      ParseCase{"output", "/etc/hostname", false}, ParseCase{"bogus", "1", false},
                      ParseCase{"level", "0,1,2", true}, ParseCase{"level", "2", true},
                      ParseCase{"memory", "torch", true}, ParseCase{"memory", "ALL", true},
                      ParseCase{"memory", "off", true}, ParseCase{"memory", "cuda", false},
                      ParseCase{"memory", "", false}, ParseCase{"memory_min_bytes", "1", true},
                      ParseCase{"memory_min_bytes", "1073741824", true},
                      ParseCase{"memory_min_bytes", "1073741825", false}, ParseCase{"memory_min_bytes", "0", false},
                      ParseCase{"memory_min_bytes", "4k", false}, ParseCase{"memory_min_bytes", "-1", false},
                      ParseCase{"memory_min_bytes", "99999999999999999999", false}, ParseCase{"steps", "all", true},
                      ParseCase{"steps", "10:12, 100:110", true}, ParseCase{"steps", "5:", true},
                      ParseCase{"steps", "3:3", true}, ParseCase{"steps", "5:2", false}, ParseCase{"steps", "5", false},
                      ParseCase{"steps", ":5", false}, ParseCase{"steps", "-1:2", false},
                      ParseCase{"steps", "1:2,,3:4", false}, ParseCase{"skip_imports", "ON", true},
                      ParseCase{"skip_imports", "off", true}, ParseCase{"skip_imports", "yes", false},
                      ParseCase{"include", "none", true}, ParseCase{"include", "mypkg, /src/train.py", true},
                      ParseCase{"include", "a,,b", false}, ParseCase{"exclude", "torch", true},
                      ParseCase{"exclude", ",", false}, ParseCase{"max_depth", "0", true},
                      ParseCase{"max_depth", "100000", true}, ParseCase{"max_depth", "100001", false},
                      ParseCase{"max_depth", "-3", false}, ParseCase{"min_duration", "0", true},
                      ParseCase{"min_duration", "50us", true}, ParseCase{"min_duration", "2 ms", true},
                      ParseCase{"min_duration", "600s", true}, ParseCase{"min_duration", "601s", false},
                      ParseCase{"min_duration", "1.5ms", false}, ParseCase{"min_duration", "ms", false},
                      ParseCase{"min_duration", "3 parsecs", false},
                      ParseCase{"max_disk", "2G", true}, ParseCase{"max_disk", "1.5gib", true},
                      ParseCase{"max_disk", "1048576", true}, ParseCase{"max_disk", "OFF", true},
                      ParseCase{"max_disk", "0", true}, ParseCase{"max_disk", "1048575", false},
                      ParseCase{"max_disk", "512K", false}, ParseCase{"max_disk", "2X", false},
                      ParseCase{"max_disk", "1.2.3G", false}, ParseCase{"max_disk", "-5G", false},
                      ParseCase{"max_disk", "99999999999999999T", false}, ParseCase{"max_disk", "", false}));

// A single map fills every field it names. The one call_stack value splits into the C depth and
// the Python depth.
TEST(ConfigParseValues, FillsEveryField) {
    Config out;
    std::string badKey;
    std::string reason;
    ASSERT_TRUE(ParseConfig({{"call_stack", "c:10,python:5"},
                             {"level", "1"},
                             {"log_level", "warn"},
                             {"output", "/tmp/x"},
                             {"memory", "all"},
                             {"memory_min_bytes", "512"}},
                            Config{}, out, badKey, reason));
    EXPECT_EQ(out.cStackDepth, 10u);
    EXPECT_EQ(out.pyStackDepth, 5u);
    EXPECT_EQ(out.levelMask, LevelBit(1));
    EXPECT_EQ(out.logLevel, LogLv::WARN);
    EXPECT_EQ(out.output, "/tmp/x");
    EXPECT_EQ(out.memory, MemoryMode::ALL);
    EXPECT_EQ(out.memoryMinBytes, 512u);
}

// The valid call_stack entry is not applied either, because the map is refused as a whole.
// cStackDepth keeps base's value instead of becoming 10, and pyStackDepth stays 7.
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

// A relative folder is made absolute: "runs" becomes some absolute path ending in "/runs".
TEST(ConfigParseValues, RelativeOutputIsResolvedAgainstTheCurrentFolder) {
    Config out;
    std::string badKey;
    std::string reason;
    ASSERT_TRUE(ParseConfig({{"output", "runs"}}, Config{}, out, badKey, reason));
    ASSERT_FALSE(out.output.empty());
    EXPECT_EQ(out.output.front(), '/');
    EXPECT_EQ(out.output.substr(out.output.size() - 5), "/runs");
}

// "key=value" lines of a ShowConfig text, in order.
std::vector<std::pair<std::string, std::string>> Shown(const Config& config) {
    // Each line is split at its first '='. A line without one gives an empty value, and any later
    // '=' stays in the value.
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream lines(ShowConfig(config));
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        out.emplace_back(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
    }
    return out;
}

// Every shown key=value line must parse on its own and then show the same value again. This keeps
// ShowConfig and ParseConfig in step.
TEST(SettingsTable, EverySettingShownParsesBackToItself) {
    Config config;
    config.output = "/tmp/tarvex-shown";
    config.cStackDepth = 3;
    config.pyStackDepth = 64;
    config.levelMask = LevelBit(1);
    config.logLevel = LogLv::ERROR;
    config.memory = MemoryMode::OFF;
    config.memoryMinBytes = 65536;
    // The second window has an end of -1, so the open-ended form must also survive the round trip.
    config.stepWindows = {{10, 12}, {100, -1}};
    config.skipImports = true;
    config.include = {"mypkg", "/src/train.py"};
    config.exclude = {"torch"};
    config.maxDepth = 7;
    config.minDurationNs = 2500;
    // 3 << 30 = 3221225472 bytes, so the shown form must parse back to exactly 3 GiB.
    config.maxDisk = uint64_t{3} << 30;
    const auto shown = Shown(config);
    // 13 lines, one per setting, matching the 13 keys listed in the test below.
    ASSERT_EQ(shown.size(), 13u);
    for (const auto& [key, value] : shown) {
        Config parsed;
        std::string badKey;
        std::string reason;
        ASSERT_TRUE(ParseConfig({{key, value}}, Config{}, parsed, badKey, reason))
            << key << "=" << value << ": " << reason;
        bool found = false;
        // The parsed Config starts from the defaults, so only the line for this key is compared.
        for (const auto& item : Shown(parsed)) {
            if (item.first == key) {
                EXPECT_EQ(item.second, value) << key;
                found = true;
            }
        }
        EXPECT_TRUE(found) << key;
    }
}

// DescribeSettings gives one tab-separated row per setting. The rows must follow ShowConfig's
// order for a default Config, and each row's default must itself be accepted.
TEST(SettingsTable, DescribesEachSettingWithADefaultItAccepts) {
    const auto defaults = Shown(Config{});
    std::istringstream lines(DescribeSettings());
    std::string line;
    std::string keys;
    size_t row = 0;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) {
            fields.push_back(cell);
        }
        ASSERT_EQ(fields.size(), 4u) << line;  // key, values, default, meaning
        for (const std::string& field : fields) {
            EXPECT_FALSE(field.empty()) << line;
        }
        ASSERT_LT(row, defaults.size());
        EXPECT_EQ(fields[0], defaults[row].first);
        // The default column must match what a fresh Config shows.
        EXPECT_EQ(fields[2], defaults[row].second) << "the default is what Config starts with";
        Config out;
        std::string badKey;
        std::string reason;
        EXPECT_TRUE(ParseConfig({{fields[0], fields[2]}}, Config{}, out, badKey, reason))
            << line << ": " << reason;
        // The keys are collected in row order so they can be compared with the list in the
        // unknown-setting message.
        keys += (keys.empty() ? "" : ", ") + fields[0];
        ++row;
    }
    EXPECT_EQ(row, defaults.size());

    Config out;
    std::string badKey;
    std::string reason;
    EXPECT_FALSE(ParseConfig({{"bogus", "1"}}, Config{}, out, badKey, reason));
    // The refusal message names every known key in table order.
    EXPECT_EQ(reason, "unknown setting (known: " + keys + ")");
    EXPECT_EQ(keys,
              "output, call_stack, level, log_level, memory, memory_min_bytes, steps, skip_imports, include, exclude, "
              "max_depth, min_duration, max_disk");
}

}  // namespace
}  // namespace Varnis
