// The record families: what the judge table lets through, by the `level` setting and the tracing
// switch, and which levels the setting takes.
#include <gtest/gtest.h>

#include "host_interface/config_manager.h"
#include "host_interface/event_trace_manager.h"

namespace Varnis {
namespace {

// One row of the judge table: the `level` setting text, whether tracing is on, the family asked
// about, and the answer IsRecordEnabled must give.
struct JudgeCase {
    const char* level;
    bool tracing;
    RecordType type;
    bool enabled;
};

class Judge : public ::testing::TestWithParam<JudgeCase> {
protected:
    // Each case changes process-wide singletons, so tracing is switched off and `level` reset to
    // "0,1" afterwards; the next case then starts from the same state whatever this one set.
    void TearDown() override {
        EventTraceManager::Instance().SetTraceStatus(EventTraceStatus::OFF);
        ASSERT_TRUE(ConfigManager::Instance().SetConfig({{"level", "0,1"}}));
    }
};

TEST_P(Judge, FollowsTheFamilysRule) {
    const JudgeCase& c = GetParam();
    // The setting must be accepted first, otherwise the judgment below would run against whatever
    // level was set before.
    ASSERT_TRUE(ConfigManager::Instance().SetConfig({{"level", c.level}}));
    EventTraceManager::Instance().SetTraceStatus(c.tracing ? EventTraceStatus::ON : EventTraceStatus::OFF);
    // The failure message finds the family by indexing RECORD_FAMILIES with the type, which holds
    // only while the ordering test below passes.
    EXPECT_EQ(EventTraceManager::Instance().IsRecordEnabled(c.type), c.enabled)
        << RECORD_FAMILIES[static_cast<int>(c.type)].name << " at level " << c.level
        << (c.tracing ? " while tracing" : "");
}

// A family's answer can depend on both inputs: DUMP is on at "0,1" while tracing, yet off at "1"
// without tracing and at "0" while tracing, while TRACE is on in both of its rows.
INSTANTIATE_TEST_SUITE_P(Table, Judge,
                         ::testing::Values(JudgeCase{"0", false, RecordType::ADDR_INFO, true},
                                           JudgeCase{"1", true, RecordType::ADDR_INFO, false},
                                           JudgeCase{"1", false, RecordType::WATCH, true},
                                           JudgeCase{"0", true, RecordType::WATCH, false},
                                           JudgeCase{"0,1", true, RecordType::DUMP, true},
                                           JudgeCase{"1", false, RecordType::DUMP, false},
                                           JudgeCase{"0", true, RecordType::DUMP, false},
                                           JudgeCase{"0", false, RecordType::TRACE, true},
                                           JudgeCase{"1", true, RecordType::TRACE, true},
                                           JudgeCase{"0", true, RecordType::SCOPE, true},
                                           JudgeCase{"0", false, RecordType::SCOPE, false},
                                           JudgeCase{"1,2", true, RecordType::SCOPE, false}));

// Each family's type must equal its index in RECORD_FAMILIES, so a lookup by type lands on the
// right family.
TEST(RecordFamilies, AreListedInTheOrderOfTheirType) {
    for (size_t i = 0; i < std::size(RECORD_FAMILIES); ++i) {
        EXPECT_EQ(static_cast<size_t>(RECORD_FAMILIES[i].type), i) << RECORD_FAMILIES[i].name;
    }
}

TEST(RecordFamilies, LevelSettingTakesTheLevelsOfTheFamilies) {
    // Levels 0 to 9 are tried, and a level counts as used when at least one family carries it;
    // ParseConfig must accept exactly the used levels.
    for (int level = 0; level < 10; ++level) {
        bool used = false;
        for (const RecordFamily& family : RECORD_FAMILIES) {
            used = used || family.level == level;
        }
        Config out;
        std::string badKey;
        std::string reason;
        // ParseConfig fills `out` from the settings over a default Config, and on refusal reports
        // the key and a reason; only its result is compared here.
        EXPECT_EQ(ParseConfig({{"level", std::to_string(level)}}, Config{}, out, badKey, reason), used)
            << level;
        if (!used) {
            // A refused level gets this exact text, so level 3 must give "'3' is not 0, 1 or 2".
            EXPECT_EQ(reason, "'" + std::to_string(level) + "' is not 0, 1 or 2");
        }
    }
    // A default Config's levelMask must have the bits of levels 0, 1 and 2 set.
    EXPECT_EQ(Config{}.levelMask, LevelBit(0) | LevelBit(1) | LevelBit(2)) << "every family is on by default";
}

}  // namespace
}  // namespace Varnis
