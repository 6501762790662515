// The runs of this process: one per output folder, each with its queue of rows, its run folder and
// database, and the health of its store. One writer thread serves every run (service/store/
// store_threads.h).
//
// A run costs nothing on disk until it has something to keep: the run folder, its database and its
// log are made when the writer first commits rows (or a dump or run_dir() needs the folder), and
// they are closed again while the run idles. Run objects live as long as the process, so pointers to
// them stay valid.
//
// When the store fails (full disk, unwritable output, a lock held elsewhere), rows are kept in memory
// and the write is retried with back-off; nothing is dropped. The first failure is said once on
// standard error, with its reason (a lock held elsewhere only once it has lasted TRANSIENT_GRACE);
// later episodes of the same run go to its log only.
// Once the store has failed for STORE_GIVE_UP, traced threads no longer wait for room: a row that
// does not fit in the bounded queue is dropped and counted. The first good commit ends the episode,
// which is said too; lost rows are said with their count by the next flush and at exit.
//
// The max_disk setting bounds what a run folder takes: the database with its log, dumps and
// tarvex.log: the sizes of the database and its log file as SQLite's open files answer them (two
// fstat calls per round of the writer, never per row) and the bytes of dumps and log records counted
// as they are written. Once less than a reserve is left (a tenth of the limit, at least 8 MiB and
// at most half) call rows are no longer stored
// (the program goes on untouched, and its memory picture stays whole); past the limit itself events
// and dumps stop too, and are counted as lost. Each step is one TRACE DISK_LIMIT row, one log record
// and one line on standard error. The check follows each write of rows by the writer, so a run may
// pass a step by what one round of the writer (at most some 16 Ki rows) holds.
#ifndef TARVEX_SERVICE_STORE_RUN_STORE_H
#define TARVEX_SERVICE_STORE_RUN_STORE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host_interface/data_handler.h"
#include "service/store/rows.h"
#include "service/store/run_database.h"
#include "service/store/run_folder.h"

namespace Varnis {

using StoreClock = std::chrono::steady_clock;

// What a flush answers (and varnis_flush returns).
enum FlushResult : int {
    FLUSH_DONE = 0,     // every row handed over is committed and tarvex.db holds it all
    FLUSH_TIMEOUT = 1,  // not yet, when the time was up
    FLUSH_LOST = 2,     // rows could not be stored: the store is unusable, or rows were lost
};

constexpr auto TRANSIENT_GRACE = std::chrono::seconds(1);
constexpr auto STORE_GIVE_UP = std::chrono::seconds(5);
// A run whose store saw nothing for this long closes its database, log and folder.
constexpr auto IDLE_CLOSE = std::chrono::seconds(2);

class Run {
public:
    Run(std::string output, uint32_t route);
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    const std::string& Output() const { return folder_.Output(); }
    // The run's number among this process's runs (from 1): what service events name it by.
    uint32_t Route() const { return route_; }

    // ---- any thread ----

    // Queues one finished call as a row; the record itself is not kept, so it is released (and its
    // storage reused) on the traced thread while still in that thread's cache. Waits while the queue
    // is full, unless the store has been given up on: then the row is counted as lost and the answer
    // is false.
    bool PushTrace(const TraceEvent& event);
    bool PushDump(DumpRow row);
    // Queues rows in their order, each as PushDump does; answers how many were lost.
    size_t PushDumps(std::vector<DumpRow>& rows);
    // Writes one log record (a line without its end) to tarvex.log. Before the run folder exists,
    // records wait in memory (a bounded amount) and are written when it is made.
    void WriteLog(const std::string& record);
    // A record of the store's own, filtered by the log level like every other.
    void Log(LogLv level, const std::string& message, unsigned line);
    // Waits until every row handed over before the call is committed and in tarvex.db itself.
    FlushResult Flush(StoreClock::time_point deadline);
    // The run folder's path, made if needed; empty when it cannot be had now.
    std::string Folder();
    // Calls `write(fd)` with a descriptor of dump/ (made if needed), the run folder held open
    // meanwhile. False, with the reason in `error`, when dump/ cannot be had now; after a failure it
    // is tried again only once DUMP_RETRY has passed.
    template <typename Write>
    bool WithDumpFolder(Write&& write, std::string& error);
    // Bytes written into the run folder beside the database and its log (dumps).
    void NoteDiskBytes(uint64_t bytes) { writtenBytes_.fetch_add(bytes, std::memory_order_relaxed); }

    // ---- the writer thread ----

    // Moves queued rows into the store, commits what is due, answers flushes and closes an idle
    // store; `wakeAt` is lowered to when this run wants looking at again. With `closing`, writes
    // everything now, counts what cannot be written as lost, and closes the store.
    void Service(StoreClock::time_point now, StoreClock::time_point& wakeAt, bool closing);
    // Whether the writer still has something to do or to close here.
    bool NeedsWriter();
    // Takes no more rows (process exit).
    void Seal();

    // ---- the checkpointer thread ----
    void CheckpointPass();

private:
    // How far the disk limit lets rows in; only ever rises.
    enum DiskGuard : uint8_t { DISK_OPEN, DISK_NO_CALLS, DISK_FULL };

    enum class FolderState { OPEN, FAILED, LATER };  // LATER: a failing store waits out its back-off

    static int OnWalCommit(void* self, sqlite3* db, const char* name, int pages);

    // The run folder, under folderMutex_.
    FolderState OpenFolderLocked(StoreClock::time_point now, std::string& error);
    void WriteLogLocked(const std::string& record);
    // dump/, or -1; `folderFailed` when the run folder itself could not be made or opened.
    int DumpFolderLocked(std::string& error, bool& folderFailed);
    void AfterFolderUse(bool used, bool folderFailed, const std::string& error);  // no lock held
    std::string StoreName();                                                      // no lock held

    // Queue and health, under mutex_.
    bool Admit(std::unique_lock<std::mutex>& lock);
    void Queued(std::unique_lock<std::mutex>& lock);
    bool MayTry(StoreClock::time_point now) const;
    // Episodes of failure; no lock held.
    void Failed(StoreClock::time_point now, const std::string& reason, bool transient);
    void Succeeded(StoreClock::time_point now);
    void SayLost();

    // The writer thread.
    enum class WriteOutcome { COMMITTED, LATER, FAILED };
    bool HoldForRestart(StoreClock::time_point now, StoreClock::time_point& wakeAt);
    WriteOutcome WriteDue(StoreClock::time_point now, StoreClock::time_point& wakeAt, bool flush);
    void FinishRound(StoreClock::time_point now, StoreClock::time_point& wakeAt, bool flush, bool closing,
                     bool mayTry);
    bool OpenStore(StoreClock::time_point now);
    bool WriteRows(StoreClock::time_point now, bool commit);
    void WriteFailed(StoreClock::time_point now, const StoreError& error);
    void GiveUpRows();
    void CloseStore();
    // After rows are written (the transaction may still be open): what the run folder takes against
    // max_disk, and the step it reached.
    void CheckDiskLimit(StoreClock::time_point& wakeAt);
    void SayDiskLimit(DiskGuard reached, uint64_t limit, uint64_t used);
    void CutLogForReserve();
    // Whether dumps would pass the limit: they are written between the writer's checks, so they look
    // for themselves, at the database's size as last checked and the bytes written since.
    bool DumpsOverLimit();  // once call rows stopped and their transaction is committed

    const uint32_t route_;
    std::atomic<uint8_t> diskGuard_{DISK_OPEN};
    std::atomic<uint64_t> skippedCalls_{0};  // call rows not stored past the disk limit
    std::atomic<uint64_t> writtenBytes_{0};  // dumps and log records written
    std::atomic<uint64_t> fileBytes_{0};     // the database and its log at the last check

    // The folder and what waits for it. Lock order: after the writer's and the checkpointer's busy
    // locks, before the queue lock mutex_.
    std::mutex folderMutex_;
    RunFolder folder_;
    std::string waitingLog_;  // records made before the folder could take them
    uint64_t droppedLog_ = 0;
    bool warned_ = false;
    StoreClock::time_point folderUsed_{};
    StoreClock::time_point dumpRetryAt_{};
    std::string dumpError_;

    // The queue and what producers and flushes read.
    mutable std::mutex mutex_;
    std::condition_variable notFull_;
    std::condition_variable flushed_;
    RowBatch pending_;
    StoreClock::time_point pendingSince_{};  // when the first row of pending_ was queued
    uint64_t enqueued_ = 0;                  // rows ever queued
    uint64_t handled_ = 0;                   // of those, committed or given up
    uint64_t checkpointed_ = 0;              // handled rows that tarvex.db holds without its log
    uint64_t flushTarget_ = 0;               // handled rows a flush waits for
    uint64_t flushTried_ = 0;                // flush target that got its immediate attempt
    uint64_t lost_ = 0;
    uint64_t lostSaid_ = 0;
    std::string lostReason_;  // why the rows not yet said were lost
    bool sealed_ = false;
    struct Health {
        StoreClock::time_point since{};  // of the current failure episode
        StoreClock::time_point retryAt{};
        unsigned failures = 0;    // in a row; 0: healthy
        uint64_t lostBefore = 0;  // lost_ when the episode began
        bool said = false;
        bool onStderr = false;
        bool givenUp = false;
        std::string reason;
    } health_;
    bool saidOnStderr_ = false;

    // Writer thread only. The database is closed before the folder's descriptor, which its name
    // goes through.
    RunDatabase db_;
    RowBatch inflight_;  // rows of the open transaction, or kept for the next attempt
    size_t insertedTraces_ = 0;
    size_t insertedDumps_ = 0;
    bool schemaMade_ = false;
    StoreClock::time_point oldest_{};  // when the first row of inflight_ was queued
    int walWanted_ = 0;                // log pages at the last checkpoint asked for
    int restartAt_ = 0;                // log pages the checkpointer must copy before the next transaction
    StoreClock::time_point restartSince_{};
    std::atomic<int> walCopied_{0};  // log pages copied by the last checkpoint pass (checkpointer thread)
    StoreClock::time_point writerUsed_{};
    bool cutLog_ = false;  // the log file is cut after the next commit
};

template <typename Write>
bool Run::WithDumpFolder(Write&& write, std::string& error) {
    bool folderFailed = false;
    bool written = false;
    if (DumpsOverLimit()) {
        error = "the run folder reached its disk limit (max_disk)";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(folderMutex_);
        const int fd = DumpFolderLocked(error, folderFailed);
        if (fd >= 0) {
            write(fd);
            written = true;
        }
    }
    AfterFolderUse(written, folderFailed, error);
    return written;
}

// The run of this process for `output` (relative paths are taken from the current folder), made on
// first need. Null once the process is exiting.
Run* RunFor(const std::string& output);
// The run for the output setting now in force.
Run* CurrentRun();
// The run numbered `route` (Run::Route), or null.
Run* RunForRoute(uint32_t route);
// Every run made so far, for the writer.
void ListRuns(std::vector<Run*>& out);
// Flushes every run of this process; the worst of their answers.
FlushResult FlushAllRuns(int64_t timeoutMs);
// The first failure of the store in this process, as said on standard error; empty when none.
std::string FirstStoreError();

// Time the writer of this process spent writing rows, and the rows it committed: what the benchmarks
// divide to get the writer's own throughput.
struct WriterStats {
    uint64_t busyNs;
    uint64_t rows;
    uint64_t commitNs;  // part of busyNs spent committing
};
WriterStats GetWriterStats();

// Fork handling (service/fork_guard.cpp): no writer or checkpointer work is under way while fork()
// copies the process, and the child abandons the parent's runs and threads.
void LockStoreForFork();
void UnlockStoreForFork();
void ResetStoreInChild();
// Commits and closes every run's store and ends the store's threads; they start again when needed.
void QuiesceStore();

namespace RunStoreDetail {
extern std::atomic<uint64_t> forkGeneration;
}  // namespace RunStoreDetail

// Bumped in each forked child; cached run pointers compare against it. Read for every row, so inline.
inline uint64_t ForkGeneration() {
    return RunStoreDetail::forkGeneration.load(std::memory_order_acquire);
}

}  // namespace Varnis

#endif
