// The rows the store writes, as they travel from the reporting threads to the writer.
#ifndef TARVEX_SERVICE_STORE_ROWS_H
#define TARVEX_SERVICE_STORE_ROWS_H

#include <cstdint>
#include <string>
#include <vector>

namespace Varnis {

// One row of "varnis_dump" ("ID" is assigned by SQLite).
struct DumpRow {
    std::string event;
    std::string eventType;
    std::string name;
    int64_t timestamp = 0;
    int64_t pid = 0;
    uint64_t tid = 0;
    std::string device = "cpu";
    std::string ptr;
    std::string attr;
};

// One row of "python_trace" as the writer needs it. The function's readable text is named by its id
// in the trace text table, or, for a record whose texts did not come from that table, by its index
// in the batch's own texts (SPILLED_TEXT set).
struct TraceRow {
    uint64_t startTime;
    uint64_t endTime;
    uint64_t threadId;
    int64_t processId;
    uint32_t text;
};
constexpr uint32_t SPILLED_TEXT = 1u << 31;

// Rows handed over together, in the order they arrived per table.
struct RowBatch {
    std::vector<TraceRow> traces;
    std::vector<std::string> texts;  // of the rows marked SPILLED_TEXT
    std::vector<DumpRow> dumps;

    size_t Size() const { return traces.size() + dumps.size(); }
    bool Empty() const { return traces.empty() && dumps.empty(); }
    void Clear() {
        traces.clear();
        texts.clear();
        dumps.clear();
    }
    // Moves every row of `other` behind these; `other` is left empty.
    void Append(RowBatch& other) {
        if (Empty()) {
            traces.swap(other.traces);
            texts.swap(other.texts);
            dumps.swap(other.dumps);
            return;
        }
        const uint32_t shift = static_cast<uint32_t>(texts.size());
        for (TraceRow row : other.traces) {
            if ((row.text & SPILLED_TEXT) != 0) {
                row.text += shift;
            }
            traces.push_back(row);
        }
        for (std::string& text : other.texts) {
            texts.push_back(std::move(text));
        }
        for (DumpRow& row : other.dumps) {
            dumps.push_back(std::move(row));
        }
        other.Clear();
    }
};

}  // namespace Varnis

#endif
