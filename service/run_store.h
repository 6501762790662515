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

class Run {
public:
    // Creates the run folder under `output` (absolute), the database and the log. Null on failure,
    // with the reason in `error`.
    static std::unique_ptr<Run> Create(const std::string& output, std::string& error);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    const std::string& Dir() const { return dir_; }

    // Hands one finished call to the writer. Waits while the queue is full: nothing is dropped.
    void PushTrace(std::shared_ptr<TraceEvent> event);
    void PushDump(DumpRow row);
    // Waits until every row handed over before the call is committed; false on timeout or when the
    // database cannot be written.
    bool Flush(int64_t timeoutMs);
    // Appends one finished line (without its line feed) to tarvex.log.
    void WriteLog(const std::string& line);
    // Stops the writer after committing everything, and closes the database.
    void Close();

    uint64_t CommittedRows() const;
    bool Healthy() const;

private:
    Run() = default;
    void WriterLoop();
    bool WriteBatch(std::vector<std::shared_ptr<TraceEvent>>& traces, std::vector<DumpRow>& dumps);
    void LogWriterError(const char* what);

    std::string dir_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insertTrace_ = nullptr;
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
    std::vector<std::shared_ptr<TraceEvent>> pendingTraces_;
    std::vector<DumpRow> pendingDumps_;
    uint64_t enqueued_ = 0;
    uint64_t committed_ = 0;
    uint64_t committedRows_ = 0;
    bool flushWanted_ = false;
    bool stopping_ = false;
    bool failed_ = false;
    std::thread writer_;
};

// The run of this process for `output` (relative paths are taken from the current folder), made
// on first need. Null when it cannot be made or the process is exiting.
Run* RunFor(const std::string& output);
// The run for the output setting now in force.
Run* CurrentRun();
// Flushes every run of this process.
bool FlushAllRuns(int64_t timeoutMs);
// Bumped in each forked child; cached run pointers compare against it.
uint64_t ForkGeneration();

}  // namespace Varnis

#endif
