// One run folder per process and output setting: tarvex.db with its writer thread, tarvex.log, dump/.
#ifndef TARVEX_SERVICE_RUN_STORE_H
#define TARVEX_SERVICE_RUN_STORE_H

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_interface/data_handler.h"

namespace Varnis {

struct ForkGuard;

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

class Run {
public:
    // Creates the run folder under `output` (absolute), the database and the log. Null on failure,
    // with the reason in `error`.
    static std::unique_ptr<Run> Create(const std::string& output, std::string& error);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    const std::string& Dir() const { return dir_; }

    // Queues one finished call as a row; the record itself is not kept, so it is released (and its
    // storage reused) on the traced thread while still in that thread's cache. Waits while the queue
    // is full: nothing is dropped.
    void PushTrace(const TraceEvent& event);
    void PushDump(DumpRow row);
    // Waits until every row handed over before the call is committed; false on timeout or when the
    // database cannot be written.
    bool Flush(int64_t timeoutMs);
    // Appends one finished line (without its line feed) to tarvex.log.
    void WriteLog(const std::string& line);
    // Stops the writer after committing everything, and closes the database.
    void Close();

    bool Healthy() const;

private:
    Run() = default;
    void WriterLoop();
    void CheckpointLoop();
    static int OnWalCommit(void* self, sqlite3* db, const char* name, int frames);
    // Inserts into the open transaction; false when a row could not be stored.
    bool InsertTraces(const std::vector<TraceRow>& rows, const std::vector<std::string>& texts);
    bool InsertDumps(const std::vector<DumpRow>& dumps);
    bool Commit();
    void LogWriterError(const char* what);

    std::string dir_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insertTrace_ = nullptr;      // one row
    sqlite3_stmt* insertTraceMany_ = nullptr;  // TRACE_ROWS_PER_INSERT rows
    sqlite3_stmt* insertDump_ = nullptr;
    int logFd_ = -1;
    std::mutex logMutex_;

    friend struct ForkGuard;
    // Held by the writer whenever it is not idle, so fork() never catches it inside SQLite or the
    // allocator (their locks would stay taken in the child).
    std::mutex busy_;
    mutable std::mutex mutex_;
    std::condition_variable wakeWriter_;
    std::condition_variable notFull_;
    std::condition_variable committedCv_;
    std::vector<TraceRow> pendingTraces_;
    std::vector<std::string> pendingTexts_;  // texts of queued rows marked SPILLED_TEXT
    std::vector<DumpRow> pendingDumps_;
    uint64_t enqueued_ = 0;
    uint64_t committed_ = 0;
    bool flushWanted_ = false;
    bool stopping_ = false;
    bool failed_ = false;
    std::thread writer_;

    // Copies the log back into the database on a connection and thread of its own, so the writer
    // never waits for that copy or its syncs.
    sqlite3* checkpointDb_ = nullptr;
    std::mutex checkpointBusy_;  // held while checkpointing, for the same reason as busy_
    std::mutex checkpointMutex_;
    std::condition_variable checkpointCv_;
    bool checkpointWanted_ = false;
    bool checkpointStop_ = false;
    std::thread checkpointer_;
};

// The run of this process for `output` (relative paths are taken from the current folder), made
// on first need. Null when it cannot be made or the process is exiting.
Run* RunFor(const std::string& output);
// The run for the output setting now in force.
Run* CurrentRun();
// Flushes every run of this process.
bool FlushAllRuns(int64_t timeoutMs);
// Time the writers of this process spent writing batches, and the rows they committed: what the
// benchmarks divide to get the writer's own throughput.
struct WriterStats {
    uint64_t busyNs;
    uint64_t rows;
    uint64_t commitNs;  // part of busyNs spent committing
};
WriterStats GetWriterStats();
namespace RunStoreDetail {
extern std::atomic<uint64_t> forkGeneration;
}  // namespace RunStoreDetail

// Bumped in each forked child; cached run pointers compare against it. Read for every row, so inline.
inline uint64_t ForkGeneration() {
    return RunStoreDetail::forkGeneration.load(std::memory_order_acquire);
}

}  // namespace Varnis

#endif
