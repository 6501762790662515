// Rows handed over in batches: appending one batch to another keeps every row with its own text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/store/rows.h"

namespace Varnis {
namespace {

// A batch of trace rows whose start times are `starts`; each row with a text of its own (spilled)
// carries it, the others name table entry 7.
RowBatch Batch(const std::vector<std::pair<uint64_t, const char*>>& rows) {
    RowBatch batch;
    for (const auto& row : rows) {
        uint32_t text = 7;
        if (row.second != nullptr) {
            text = SPILLED_TEXT | static_cast<uint32_t>(batch.texts.size());
            batch.texts.push_back(row.second);
        }
        batch.traces.push_back(TraceRow{row.first, 0, 1, 1, text});
    }
    batch.dumps.push_back(DumpRow{});
    batch.dumps.back().name = "dump " + std::to_string(rows.size());
    return batch;
}

// Each row's text as the writer resolves it: its own, or "entry N".
std::vector<std::string> Texts(const RowBatch& batch) {
    std::vector<std::string> out;
    for (const TraceRow& row : batch.traces) {
        out.push_back((row.text & SPILLED_TEXT) != 0 ? batch.texts.at(row.text & ~SPILLED_TEXT)
                                                     : "entry " + std::to_string(row.text));
    }
    return out;
}

TEST(RowBatch, AppendKeepsOrderAndEachRowsText) {
    RowBatch into = Batch({{1, "a"}, {2, nullptr}, {3, "b"}});
    RowBatch more = Batch({{4, "c"}, {5, nullptr}, {6, "d"}});
    into.Append(more);
    EXPECT_EQ(Texts(into), (std::vector<std::string>{"a", "entry 7", "b", "c", "entry 7", "d"}));
    std::vector<uint64_t> starts;
    for (const TraceRow& row : into.traces) {
        starts.push_back(row.startTime);
    }
    EXPECT_EQ(starts, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(into.dumps.size(), 2u);
    EXPECT_EQ(into.dumps[1].name, "dump 3");
    EXPECT_TRUE(more.Empty());
    EXPECT_TRUE(more.texts.empty());
    EXPECT_EQ(into.Size(), 8u);
}

TEST(RowBatch, AppendToAnEmptyBatchTakesTheRowsAsTheyAre) {
    RowBatch into;
    RowBatch more = Batch({{1, "x"}, {2, "y"}});
    into.Append(more);
    EXPECT_EQ(Texts(into), (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(more.Empty());
    // Appending again shifts the new rows' texts behind the ones now held.
    RowBatch again = Batch({{3, "z"}});
    into.Append(again);
    EXPECT_EQ(Texts(into), (std::vector<std::string>{"x", "y", "z"}));
}

}  // namespace
}  // namespace Varnis
