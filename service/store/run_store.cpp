#include "service/store/run_store.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "host_interface/config_manager.h"
#include "host_interface/utility.h"
#include "service/test_points.h"
#include "service/store/event_drain.h"
#include "service/store/log_record.h"
#include "service/store/store_threads.h"
#include "service/text_util.h"
#include "service/trace/trace_text.h"
#include "utility/shared_helpers.h"

namespace Varnis {
namespace {

// Rows the producers may queue before they wait for the writer. When a program makes rows faster
// than the writer stores them, this bounds how long a row waits to be taken: 16 Ki rows are about
// 12 ms of the writer's work. A failing store keeps at most as many again for its next attempt.
constexpr size_t QUEUE_CAPACITY = 1u << 14;
// Rows a batch of events moves into the queue per hold of its lock.
constexpr size_t PUSH_SLICE = 256;
// The writer is woken early once this many rows wait.
constexpr size_t WAKE_THRESHOLD = 1u << 12;
// A transaction is committed once its first row is this old, so a row is committed some 20 to 35 ms
// after its call ended (benchmarks/kill_loss.py measures what a kill loses).
constexpr auto COMMIT_AGE = std::chrono::milliseconds(20);
// Pages of the log (64 KiB each) after which the checkpointer copies the log into the database. Small
// passes keep the copy close behind the writer, so that once the log holds WAL_LIMIT_PAGES the writer
// waits only for the last few pages before its next transaction, which then starts the log file
// afresh: the file stays bounded without a long stop. Waiting longer than RESTART_WAIT is not worth
// it; the log then grows on until the next commit tries again.
constexpr int CHECKPOINT_PAGES = 64;
constexpr int WAL_LIMIT_PAGES = 2048;
constexpr auto RESTART_WAIT = std::chrono::milliseconds(200);
// Waits between attempts on a failing store: doubled from the first up to the last.
constexpr auto BACKOFF_FIRST = std::chrono::milliseconds(10);
constexpr auto BACKOFF_MAX = std::chrono::seconds(1);
// A flush looks whether the writer runs this often while it waits.
constexpr auto FLUSH_SLICE = std::chrono::milliseconds(100);
// How long after dump/ could not be made it is tried again.
constexpr auto DUMP_RETRY = std::chrono::seconds(1);
// Log records kept while no folder can take them.
constexpr size_t WAITING_LOG_LIMIT = 64 * 1024;
constexpr const char* SOURCE_FILE = "run_store.cpp";
// What is left of max_disk when call rows stop: the reserve that keeps memory events, owners and
// watches going (a small part of a traced run's rows). A tenth of the limit, but at least what one
// round of the writer may add (16 Ki rows and their log pages, some 2.5 MiB) and the log file's size
// while events trickle (each commit adds whole 64 KiB pages until the log restarts, some 4 to 5 MiB),
// and at most half.
constexpr uint64_t MIN_RESERVE_BYTES = uint64_t{8} << 20;

uint64_t CallLimit(uint64_t limit) {
    return limit - std::min(std::max(limit / 10, MIN_RESERVE_BYTES), limit / 2);
}
constexpr const char* DISK_LIMIT_REASON = "the run folder reached its disk limit (max_disk)";

std::atomic<uint64_t> g_writerBusyNs{0};
std::atomic<uint64_t> g_writerRows{0};
std::atomic<uint64_t> g_commitNs{0};

uint64_t Nanoseconds(StoreClock::duration d) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// The runs of this process. Leaked on purpose: exit handlers and forked children use it late.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Run>> runs;
    std::vector<Run*> order;
    bool closed = false;
};

Registry*& RegistryPtr() {
    static Registry* registry = new Registry();
    return registry;
}

// The text of this process's first store failure (a leaf lock).
struct FirstError {
    std::mutex mutex;
    std::string text;
};

FirstError*& FirstErrorPtr() {
    static FirstError* first = new FirstError();
    return first;
}

void NoteFirstError(const std::string& text) {
    FirstError& first = *FirstErrorPtr();
    std::lock_guard<std::mutex> lock(first.mutex);
    if (first.text.empty()) {
        first.text = text;
    }
}

bool g_exitHandlerRegistered = false;

void CloseAllRunsAtExit() {
    StopEventDrain();  // every event made so far becomes a row first
    SayEventLosses();
    std::vector<Run*> runs;
    {
        Registry& registry = *RegistryPtr();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.closed = true;
        runs = registry.order;
    }
    for (Run* run : runs) {
        run->Seal();
    }
    StoreThreads::Quiesce(true);
}

std::string AbsolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    char cwd[4096];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) {
        return path;
    }
    return std::string(cwd) + "/" + path;
}

// Whether records of `level` go to the log at the level set now.
bool Logged(LogLv level) {
    return static_cast<uint8_t>(level) >= static_cast<uint8_t>(ConfigManager::Instance().GetLogLevel());
}

std::string Seconds(StoreClock::duration d) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f s", std::chrono::duration<double>(d).count());
    return text;
}

}  // namespace

Run::Run(std::string output, uint32_t route) : route_(route), folder_(std::move(output)) {}

// ---- producers ----

bool Run::Admit(std::unique_lock<std::mutex>& lock) {
    if (diskGuard_.load(std::memory_order_relaxed) == DISK_FULL) {
        if (lost_ == lostSaid_) {
            lostReason_ = DISK_LIMIT_REASON;
        }
        ++lost_;
        return false;
    }
    if (pending_.Size() >= QUEUE_CAPACITY) {
        StoreThreads::WakeWriter();
        notFull_.wait(lock, [this] {
            return pending_.Size() < QUEUE_CAPACITY || sealed_ || health_.givenUp ||
                   !StoreThreads::WriterCanRun();
        });
    }
    if (sealed_ || pending_.Size() >= QUEUE_CAPACITY) {
        if (lost_ == lostSaid_ && !sealed_) {
            lostReason_ = health_.reason;
        }
        ++lost_;
        return false;
    }
    return true;
}

void Run::Queued(std::unique_lock<std::mutex>& lock) {
    if (pending_.Size() == 1) {
        pendingSince_ = StoreClock::now();
    }
    ++enqueued_;
    const bool wake = pending_.Size() == WAKE_THRESHOLD;
    lock.unlock();
    if (wake) {
        StoreThreads::WakeWriter();
    }
    StoreThreads::EnsureWriter();
}

bool Run::PushTrace(const TraceEvent& event) {
    if (diskGuard_.load(std::memory_order_relaxed) != DISK_OPEN) {
        skippedCalls_.fetch_add(1, std::memory_order_relaxed);  // left out by the setting, as said
        return true;
    }
    TraceRow row{event.startTime, event.endTime, event.threadId, event.processId, TraceTextId(event)};
    std::unique_lock<std::mutex> lock(mutex_);
    if (!Admit(lock)) {
        return false;
    }
    if (diskGuard_.load(std::memory_order_relaxed) != DISK_OPEN) {
        // The writer stopped calls (and dropped the queued ones) since the look above, or while
        // Admit waited for room: this call is after the stop, so it goes too.
        skippedCalls_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    if (row.text == NO_TRACE_TEXT) {
        row.text = SPILLED_TEXT | static_cast<uint32_t>(pending_.texts.size());
        pending_.texts.push_back(TraceFuncInfo(event));
    }
    pending_.traces.push_back(row);
    Queued(lock);
    return true;
}

bool Run::PushDump(DumpRow row) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!Admit(lock)) {
        return false;
    }
    pending_.dumps.push_back(std::move(row));
    Queued(lock);
    return true;
}

size_t Run::PushDumps(std::vector<DumpRow>& rows) {
    size_t lost = 0;
    size_t next = 0;
    while (next < rows.size()) {
        std::unique_lock<std::mutex> lock(mutex_);
        // A slice of what fits under one hold of the lock, which traced threads take for every call;
        // Admit waits for room when none is left.
        if (!Admit(lock)) {
            ++lost;
            ++next;
            continue;
        }
        const size_t room = std::min(QUEUE_CAPACITY - pending_.Size(), PUSH_SLICE);
        const size_t end = next + std::min(room, rows.size() - next);
        for (; next < end; ++next) {
            pending_.dumps.push_back(std::move(rows[next]));
            if (pending_.Size() == 1) {
                pendingSince_ = StoreClock::now();
            }
            ++enqueued_;
        }
        const bool wake = pending_.Size() >= WAKE_THRESHOLD;
        lock.unlock();
        if (wake) {
            StoreThreads::WakeWriter();
        }
        StoreThreads::EnsureWriter();
    }
    rows.clear();
    return lost;
}

void Run::WriteLog(const std::string& record) {
    bool wantWriter = false;
    {
        std::lock_guard<std::mutex> lock(folderMutex_);
        WriteLogLocked(record);
        wantWriter = folder_.Made() && !folder_.IsOpen();
    }
    if (wantWriter) {
        // The folder was made and closed since: the writer opens it again for the record.
        StoreThreads::EnsureWriter();
        StoreThreads::WakeWriter();
    }
}

void Run::WriteLogLocked(const std::string& record) {
    if (folder_.IsOpen()) {
        folder_.AppendLog(record + "\n");
        writtenBytes_.fetch_add(record.size() + 1, std::memory_order_relaxed);
    } else if (waitingLog_.size() + record.size() < WAITING_LOG_LIMIT) {
        waitingLog_ += record;
        waitingLog_ += '\n';
    } else {
        ++droppedLog_;
    }
}

void Run::Log(LogLv level, const std::string& message, unsigned line) {
    if (Logged(level)) {
        WriteLog(FormatLogRecord(level, message, SOURCE_FILE, line));
    }
}

FlushResult Run::Flush(StoreClock::time_point deadline) {
    FlushResult result = FLUSH_DONE;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t target = enqueued_;
        if (checkpointed_ < target && !health_.givenUp && !sealed_) {
            flushTarget_ = std::max(flushTarget_, target);
            auto done = [&] { return checkpointed_ >= target || health_.givenUp || sealed_; };
            do {
                // Now and then again, in case the writer could not be started at first.
                lock.unlock();
                StoreThreads::EnsureWriter();
                StoreThreads::WakeWriter();
                lock.lock();
            } while (!flushed_.wait_until(lock, std::min(deadline, StoreClock::now() + FLUSH_SLICE), done) &&
                     StoreClock::now() < deadline);
        }
        if (checkpointed_ < target) {
            result = health_.givenUp ? FLUSH_LOST : FLUSH_TIMEOUT;
        } else if (lost_ != 0) {
            result = FLUSH_LOST;
        }
    }
    SayLost();
    return result;
}

std::string Run::Folder() {
    const auto now = StoreClock::now();
    std::string path;
    std::string error;
    FolderState state = FolderState::OPEN;
    {
        std::lock_guard<std::mutex> lock(folderMutex_);
        if (!folder_.Made()) {
            state = OpenFolderLocked(now, error);
        }
        path = folder_.Path();
    }
    AfterFolderUse(!path.empty(), state == FolderState::FAILED, error);
    return path;
}

// ---- the folder ----

Run::FolderState Run::OpenFolderLocked(StoreClock::time_point now, std::string& error) {
    if (!folder_.IsOpen()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!MayTry(now)) {
                error = health_.reason;
                return FolderState::LATER;
            }
        }
        std::string warning;
        if (!folder_.Open(error, warning)) {
            return FolderState::FAILED;
        }
        if (!warning.empty() && !warned_) {
            warned_ = true;
            SayOnStderr("Warn", warning);
            if (Logged(LogLv::WARN)) {
                WriteLogLocked(FormatLogRecord(LogLv::WARN, warning, SOURCE_FILE, __LINE__));
            }
        }
        if (!waitingLog_.empty()) {
            folder_.AppendLog(waitingLog_);
            writtenBytes_.fetch_add(waitingLog_.size(), std::memory_order_relaxed);
            waitingLog_.clear();
            waitingLog_.shrink_to_fit();
        }
        if (droppedLog_ != 0) {
            WriteLogLocked(FormatLogRecord(
                LogLv::WARN,
                std::to_string(droppedLog_) + " log records made before the run folder were dropped",
                SOURCE_FILE, __LINE__));
            droppedLog_ = 0;
        }
    }
    folderUsed_ = now;
    return FolderState::OPEN;
}

int Run::DumpFolderLocked(std::string& error, bool& folderFailed) {
    const auto now = StoreClock::now();
    const FolderState state = OpenFolderLocked(now, error);
    folderFailed = state == FolderState::FAILED;
    if (state != FolderState::OPEN) {
        return -1;
    }
    if (now < dumpRetryAt_) {
        error = dumpError_;
        return -1;
    }
    TARVEX_TEST_POINT(if (!folder_.HasDumpFolder()) { Faults::Get().dumpFolderAttempts.fetch_add(1); })
    const int fd = folder_.DumpFolder(error);
    if (fd < 0) {
        dumpRetryAt_ = now + DUMP_RETRY;
        dumpError_ = error;
    }
    return fd;
}

void Run::AfterFolderUse(bool used, bool folderFailed, const std::string& error) {
    if (folderFailed) {
        Failed(StoreClock::now(), error, false);
    }
    if (used) {
        StoreThreads::EnsureWriter();  // it closes the folder once the run idles
    }
}

std::string Run::StoreName() {
    std::lock_guard<std::mutex> lock(folderMutex_);
    return folder_.Made() ? folder_.Path() + "/tarvex.db" : "a run folder in " + folder_.Output();
}

// ---- health ----

bool Run::MayTry(StoreClock::time_point now) const {
    return health_.failures == 0 || now >= health_.retryAt;
}

void Run::Failed(StoreClock::time_point now, const std::string& reason, bool transient) {
    TARVEX_TEST_POINT(Faults::Get().storeFailures.fetch_add(1));
    bool say = false;
    bool onStderr = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Health& h = health_;
        if (h.failures == 0) {
            h.since = now;
            h.lostBefore = lost_;
        }
        const unsigned doublings = std::min(h.failures, 7u);
        ++h.failures;
        h.retryAt = now + std::min<StoreClock::duration>(BACKOFF_FIRST * (1u << doublings), BACKOFF_MAX);
        if (!h.said && (!transient || now - h.since >= TRANSIENT_GRACE)) {
            // Every episode goes to the log; standard error hears of the first one only, so a store
            // that keeps failing and recovering does not fill it.
            h.said = true;
            h.reason = reason;
            h.onStderr = !saidOnStderr_;
            saidOnStderr_ = true;
            say = true;
            onStderr = h.onStderr;
        }
        if (!h.givenUp && now - h.since >= STORE_GIVE_UP) {
            h.givenUp = true;
            notFull_.notify_all();
            flushed_.notify_all();
        }
    }
    if (say) {
        NoteFirstError(reason);
        if (onStderr) {
            SayOnStderr("Error", reason +
                                     "; rows are kept in memory and written once this clears (if it lasts " +
                                     std::to_string(STORE_GIVE_UP.count()) +
                                     " s, rows that do not fit in memory are dropped and counted)");
        }
        Log(LogLv::ERROR, reason, __LINE__);
    }
}

void Run::Succeeded(StoreClock::time_point now) {
    uint64_t lost = 0;
    bool onStderr = false;
    StoreClock::duration lasted{};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (health_.failures == 0) {
            return;
        }
        const Health ended = health_;
        health_ = Health{};
        if (!ended.said) {
            return;
        }
        lasted = now - ended.since;
        lost = lost_ - ended.lostBefore;
        onStderr = ended.onStderr;
        if (onStderr) {
            lostSaid_ = lost_;  // said here rather than by the next flush
            lostReason_.clear();
        }
    }
    const std::string text = StoreName() + " is written again after " + Seconds(lasted) + " of failures; " +
                             std::to_string(lost) + " rows were lost meanwhile";
    if (onStderr) {
        SayOnStderr("Info", text);
    }
    Log(LogLv::WARN, text, __LINE__);
}

void Run::SayLost() {
    uint64_t lost = 0;
    bool saidBefore = false;
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lost = lost_ - lostSaid_;
        saidBefore = lostSaid_ != 0;
        lostSaid_ = lost_;
        reason.swap(lostReason_);
    }
    if (lost != 0) {
        // Each line counts what the lines before it did not, so a reader can add them up.
        const std::string text = std::to_string(lost) + (saidBefore ? " more" : "") +
                                 " rows could not be stored in " + StoreName() + " and are lost" +
                                 (reason.empty() ? "" : " (" + reason + ")");
        SayOnStderr("Error", text);
        Log(LogLv::ERROR, text, __LINE__);
    }
}

// ---- the writer thread ----

void Run::Service(StoreClock::time_point now, StoreClock::time_point& wakeAt, bool closing) {
    const bool holdForRestart = !closing && HoldForRestart(now, wakeAt);
    bool flush = false;
    bool mayTry = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        flush = closing || flushTarget_ > checkpointed_;
        if (flush && flushTarget_ > flushTried_) {
            flushTried_ = flushTarget_;  // a flush gets one attempt now, whatever the back-off
            health_.retryAt = now;
        }
        mayTry = closing || MayTry(now);
        if (!mayTry) {
            wakeAt = std::min(wakeAt, health_.retryAt);
        }
        // Rows are taken only to be written at once; meanwhile the queue's bound holds producers back.
        if (mayTry && !holdForRestart && !pending_.Empty() &&
            (closing || health_.failures == 0 || inflight_.Size() < QUEUE_CAPACITY)) {
            if (inflight_.Empty()) {
                oldest_ = pendingSince_;
            }
            inflight_.Append(pending_);
            notFull_.notify_all();
        }
        if (!pending_.Empty()) {
            writerUsed_ = now;
        }
    }
    if (!inflight_.Empty()) {
        writerUsed_ = now;
        if (!mayTry || holdForRestart) {
            return;
        }
        switch (WriteDue(now, wakeAt, flush)) {
            case WriteOutcome::LATER:
                return;
            case WriteOutcome::FAILED:
                if (!closing) {
                    return;
                }
                GiveUpRows();
                mayTry = false;  // no second attempt on the way out
                break;
            case WriteOutcome::COMMITTED:
                CutLogForReserve();
                break;
        }
    }
    FinishRound(now, wakeAt, flush, closing, mayTry);
}

bool Run::HoldForRestart(StoreClock::time_point now, StoreClock::time_point& wakeAt) {
    // After a long log, the next transaction waits until the checkpointer copied all of it, so that
    // it starts the log file afresh.
    if (restartAt_ == 0 || db_.InTransaction()) {
        return false;
    }
    if (walCopied_.load() < restartAt_ && now - restartSince_ < RESTART_WAIT) {
        wakeAt = std::min(wakeAt, restartSince_ + RESTART_WAIT);
        return true;
    }
    restartAt_ = 0;
    return false;
}

Run::WriteOutcome Run::WriteDue(StoreClock::time_point now, StoreClock::time_point& wakeAt, bool flush) {
    const bool commit = flush || now - oldest_ >= COMMIT_AGE;
    if (!db_.IsOpen() && !commit) {
        // A closed store is opened (its folder made) only to commit: a process that ends at once (a
        // fork-then-exec child) leaves nothing half-made behind.
        wakeAt = std::min(wakeAt, oldest_ + COMMIT_AGE);
        return WriteOutcome::LATER;
    }
    if (!WriteRows(now, commit)) {
        return WriteOutcome::FAILED;
    }
    CheckDiskLimit(wakeAt);
    if (db_.InTransaction()) {
        wakeAt = std::min(wakeAt, oldest_ + COMMIT_AGE);
        return WriteOutcome::LATER;
    }
    return WriteOutcome::COMMITTED;
}

// With every row written: log records that wait for a folder made before, the tables of a folder
// made for a dump or for run_dir(), a flush's checkpoint, and closing.
void Run::FinishRound(StoreClock::time_point now, StoreClock::time_point& wakeAt, bool flush, bool closing,
                      bool mayTry) {
    std::string error;
    FolderState state = FolderState::OPEN;
    StoreClock::time_point lastUse = writerUsed_;
    bool made = false;
    {
        std::lock_guard<std::mutex> lock(folderMutex_);
        made = folder_.Made();
        if (mayTry && made && !folder_.IsOpen() && !waitingLog_.empty()) {
            state = OpenFolderLocked(now, error);  // writes what waits
        }
        lastUse = std::max(lastUse, folderUsed_);
    }
    if (state == FolderState::FAILED) {
        Failed(now, error, false);
    } else if (mayTry && made && !schemaMade_) {
        OpenStore(now);
    }
    if (flush && inflight_.Empty()) {
        // Our own checkpointer would make the truncating checkpoint find the log busy.
        std::unique_lock<std::mutex> checkpointer = StoreThreads::HoldCheckpointer();
        StoreError failure;
        if (db_.IsOpen() && !db_.CheckpointTruncate(failure) && !failure.Transient()) {
            Log(LogLv::WARN, "checkpoint of " + StoreName() + " at a flush failed: " + failure.text,
                __LINE__);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        checkpointed_ = handled_;
        flushed_.notify_all();
    }
    if (closing) {
        SayLost();  // while the log can still take it
        const uint64_t skipped = skippedCalls_.exchange(0);
        if (skipped != 0) {
            Log(LogLv::WARN, std::to_string(skipped) + " call rows were not stored past the disk limit",
                __LINE__);
        }
    }
    bool open = db_.IsOpen();
    {
        std::lock_guard<std::mutex> lock(folderMutex_);
        open = open || folder_.IsOpen();
    }
    if (open && (closing || now - lastUse >= IDLE_CLOSE)) {
        CloseStore();
    } else if (open) {
        wakeAt = std::min(wakeAt, lastUse + IDLE_CLOSE);
    }
    if (closing && !schemaMade_) {
        // A folder whose database never got its tables holds nothing to read: it goes.
        std::lock_guard<std::mutex> lock(folderMutex_);
        folder_.Discard();
    }
}

bool Run::NeedsWriter() {
    {
        std::lock_guard<std::mutex> lock(folderMutex_);
        if (folder_.IsOpen() || (folder_.Made() && !waitingLog_.empty())) {
            return true;
        }
    }
    if (db_.IsOpen() || !inflight_.Empty()) {
        return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return !pending_.Empty() || flushTarget_ > checkpointed_;
}

void Run::Seal() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sealed_ = true;
    }
    notFull_.notify_all();
    flushed_.notify_all();
}

bool Run::OpenStore(StoreClock::time_point now) {
    if (db_.IsOpen()) {
        return true;
    }
    std::string reason;
    StoreError error;
    FolderState state = FolderState::OPEN;
    {
        std::lock_guard<std::mutex> lock(folderMutex_);
        state = OpenFolderLocked(now, reason);
        // The database is opened through the folder's descriptor, so only while it is held open.
        if (state == FolderState::OPEN && !db_.Open(folder_.DatabasePath(), !schemaMade_, error)) {
            state = FolderState::FAILED;
            reason = std::string("cannot ") + (schemaMade_ ? "open " : "create ") + folder_.Path() +
                     "/tarvex.db: " + error.text;
        }
    }
    if (state != FolderState::OPEN) {
        if (state == FolderState::FAILED) {
            Failed(now, reason, error.Transient());
        }
        return false;
    }
    schemaMade_ = true;
    walWanted_ = 0;
    restartAt_ = 0;
    walCopied_.store(0);
    db_.SetWalHook(&Run::OnWalCommit, this);
    return true;
}

bool Run::WriteRows(StoreClock::time_point now, bool commit) {
    if (!OpenStore(now)) {
        return false;
    }
    StoreError error;
    const auto begin = StoreClock::now();
    bool ok = true;
    if (!db_.InTransaction()) {
        ok = db_.Begin(error);
        insertedTraces_ = 0;
        insertedDumps_ = 0;
    }
    ok = ok && db_.Insert(inflight_, insertedTraces_, insertedDumps_, error);
    if (ok) {
        insertedTraces_ = inflight_.traces.size();
        insertedDumps_ = inflight_.dumps.size();
    }
    const auto inserted = StoreClock::now();
    ok = ok && (!commit || db_.Commit(error));
    const auto end = StoreClock::now();
    g_writerBusyNs.fetch_add(Nanoseconds(end - begin), std::memory_order_relaxed);
    if (!ok) {
        WriteFailed(now, error);
        return false;
    }
    if (commit) {
        g_commitNs.fetch_add(Nanoseconds(end - inserted), std::memory_order_relaxed);
        const size_t rows = inflight_.Size();
        g_writerRows.fetch_add(rows, std::memory_order_relaxed);
        inflight_.Clear();
        insertedTraces_ = 0;
        insertedDumps_ = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handled_ += rows;
        }
        Succeeded(now);
    }
    return true;
}

void Run::WriteFailed(StoreClock::time_point now, const StoreError& error) {
    // The whole transaction goes: its rows are all still in inflight_ and are written again.
    db_.Rollback();
    insertedTraces_ = 0;
    insertedDumps_ = 0;
    if (!error.Transient()) {
        db_.Close();  // the next attempt starts from a fresh connection
    }
    Failed(now, "cannot write " + StoreName() + ": " + error.text, error.Transient());
}

void Run::GiveUpRows() {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t rows = inflight_.Size() + pending_.Size();
    if (rows != 0 && lost_ == lostSaid_) {
        lostReason_ = health_.reason;
    }
    lost_ += rows;
    handled_ += rows;
    inflight_.Clear();
    pending_.Clear();
    insertedTraces_ = 0;
    insertedDumps_ = 0;
}

void Run::CloseStore() {
    {
        // No checkpoint pass may have the database open once the folder's descriptor goes.
        std::unique_lock<std::mutex> checkpointer = StoreThreads::HoldCheckpointer();
        StoreError error;
        if (db_.IsOpen() && !db_.CheckpointTruncate(error) && !error.Transient()) {
            Log(LogLv::WARN, "checkpoint of " + StoreName() + " at its close failed: " + error.text,
                __LINE__);
        }
        db_.Close();
        std::lock_guard<std::mutex> lock(folderMutex_);
        folder_.Close();
        dumpRetryAt_ = {};
    }
    // An idle run keeps no memory for rows.
    inflight_ = RowBatch();
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.Empty()) {
        pending_ = RowBatch();
    }
    checkpointed_ = std::max(checkpointed_, handled_);
    flushed_.notify_all();
}

void Run::CheckDiskLimit(StoreClock::time_point& wakeAt) {
    const uint8_t state = diskGuard_.load(std::memory_order_relaxed);
    const uint64_t limit = state == DISK_FULL ? 0 : ConfigManager::Instance().GetMaxDisk();
    if (limit == 0) {
        return;
    }
    fileBytes_.store(db_.FileBytes(), std::memory_order_relaxed);
    const uint64_t used =
        fileBytes_.load(std::memory_order_relaxed) + writtenBytes_.load(std::memory_order_relaxed);
    const DiskGuard reached = used >= limit              ? DISK_FULL
                              : used >= CallLimit(limit) ? DISK_NO_CALLS
                                                         : DISK_OPEN;
    if (reached <= state) {
        return;
    }
    diskGuard_.store(reached, std::memory_order_relaxed);
    {
        // Calls queued but not yet written go too, so the stop is where it was said; those already
        // in the open transaction stay, and the calls kept are all those before the stop.
        std::lock_guard<std::mutex> lock(mutex_);
        skippedCalls_.fetch_add(pending_.traces.size(), std::memory_order_relaxed);
        handled_ += pending_.traces.size();
        pending_.traces.clear();
        pending_.texts.clear();
    }
    cutLog_ = reached == DISK_NO_CALLS;
    SayDiskLimit(reached, limit, used);
    wakeAt = StoreClock::now();  // the row is written in the next round
}

bool Run::DumpsOverLimit() {
    if (diskGuard_.load(std::memory_order_relaxed) == DISK_FULL) {
        return true;
    }
    const uint64_t limit = ConfigManager::Instance().GetMaxDisk();
    if (limit == 0 ||
        fileBytes_.load(std::memory_order_relaxed) + writtenBytes_.load(std::memory_order_relaxed) < limit) {
        return false;
    }
    StoreThreads::WakeWriter();  // whose next check says the limit is reached
    return true;
}

void Run::CutLogForReserve() {
    if (!cutLog_ || db_.InTransaction()) {
        return;
    }
    // The log file keeps the size of its longest stretch, which a flood of calls made large: cut, it
    // leaves the reserve to the events.
    cutLog_ = false;
    std::unique_lock<std::mutex> checkpointer = StoreThreads::HoldCheckpointer();
    StoreError error;
    if (!db_.CheckpointTruncate(error) && !error.Transient()) {
        Log(LogLv::WARN, "checkpoint of " + StoreName() + " at the disk limit failed: " + error.text,
            __LINE__);
    }
}

void Run::SayDiskLimit(DiskGuard reached, uint64_t limit, uint64_t used) {
    const bool full = reached == DISK_FULL;
    DumpRow row;
    row.event = "TRACE";
    row.eventType = "DISK_LIMIT";
    row.timestamp = NowNs();
    row.pid = Utility::GetPid();
    row.tid = Utility::GetTid();
    row.device.clear();
    row.attr = "{max_disk:" + std::to_string(limit) + ",used:" + std::to_string(used) +
               ",stopped:" + (full ? "all" : "calls") + "}";
    {
        // Past Admit: the row that says why rows stop is the one row that may still be added.
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_.Empty()) {
            pendingSince_ = StoreClock::now();
        }
        pending_.dumps.push_back(std::move(row));
        ++enqueued_;
    }
    const std::string text =
        StoreName() + (full ? " reached its disk limit" : " came close to its disk limit") + " (max_disk " +
        std::to_string(limit) + " bytes, " + std::to_string(used) + " used): " +
        (full ? "events and dumps are no longer stored either; the rows stored so far are intact"
              : "call rows are no longer stored; memory events, owners and watches go on until the limit");
    if (full) {
        NoteFirstError(text);  // what `tarvex run` names when it says rows were not stored
    }
    SayOnStderr("Warn", text);
    Log(LogLv::WARN, text, __LINE__);
}

int Run::OnWalCommit(void* self, sqlite3* /*db*/, const char* /*name*/, int pages) {
    Run& run = *static_cast<Run*>(self);
    if (pages < run.walWanted_) {
        run.walWanted_ = 0;  // the log restarted
    }
    if (pages >= WAL_LIMIT_PAGES && run.restartAt_ == 0) {
        run.restartAt_ = pages;
        run.restartSince_ = StoreClock::now();
        StoreThreads::WantCheckpoint(&run);
    } else if (pages >= run.walWanted_ + CHECKPOINT_PAGES) {
        run.walWanted_ = pages;
        StoreThreads::WantCheckpoint(&run);
    }
    return SQLITE_OK;
}

// ---- the checkpointer thread ----

void Run::CheckpointPass() {
    CheckpointConnection connection;
    StoreError error;
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(folderMutex_);
        if (!folder_.IsOpen()) {
            return;  // closed since: closing checkpointed it
        }
        ok = connection.Open(folder_.DatabasePath(), error);
    }
    int copied = 0;
    if (!ok || !connection.Run(error, copied)) {
        // The run cannot close while a pass runs (it waits for the checkpointer), so the folder is
        // still open for the record: this thread never has to wake the writer, which may be ending.
        const std::string text = "checkpoint of " + StoreName() + " failed: " + error.text;
        if (Logged(LogLv::WARN)) {
            std::lock_guard<std::mutex> lock(folderMutex_);
            WriteLogLocked(FormatLogRecord(LogLv::WARN, text, SOURCE_FILE, __LINE__));
        }
    }
    walCopied_.store(copied);
    StoreThreads::WakeWriter();
}

// ---- the registry ----

Run* RunFor(const std::string& output) {
    std::string key = AbsolutePath(output);
    Registry& registry = *RegistryPtr();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (registry.closed) {
        return nullptr;
    }
    auto it = registry.runs.find(key);
    if (it != registry.runs.end()) {
        return it->second.get();
    }
    if (!g_exitHandlerRegistered) {
        g_exitHandlerRegistered = true;
        std::atexit(CloseAllRunsAtExit);
    }
    auto run = std::make_unique<Run>(key, static_cast<uint32_t>(registry.order.size() + 1));
    Run* raw = run.get();
    registry.runs.emplace(std::move(key), std::move(run));
    registry.order.push_back(raw);
    return raw;
}

Run* CurrentRun() {
    return RunFor(ConfigManager::Instance().GetConfig().output);
}

Run* RunForRoute(uint32_t route) {
    Registry& registry = *RegistryPtr();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return route != 0 && route <= registry.order.size() ? registry.order[route - 1] : nullptr;
}

void ListRuns(std::vector<Run*>& out) {
    Registry& registry = *RegistryPtr();
    std::lock_guard<std::mutex> lock(registry.mutex);
    out = registry.order;
}

FlushResult FlushAllRuns(int64_t timeoutMs) {
    const auto deadline = StoreClock::now() + std::chrono::milliseconds(timeoutMs);
    DrainEventsNow();  // events made before the flush are rows it waits for
    std::vector<Run*> runs;
    ListRuns(runs);
    FlushResult worst = FLUSH_DONE;
    for (Run* run : runs) {
        worst = std::max(worst, run->Flush(deadline));
    }
    return worst;
}

std::string FirstStoreError() {
    FirstError& first = *FirstErrorPtr();
    std::lock_guard<std::mutex> lock(first.mutex);
    return first.text;
}

WriterStats GetWriterStats() {
    return {g_writerBusyNs.load(std::memory_order_relaxed), g_writerRows.load(std::memory_order_relaxed),
            g_commitNs.load(std::memory_order_relaxed)};
}

void LockStoreForFork() {
    RegistryPtr()->mutex.lock();
    StoreThreads::LockForFork();
}

void UnlockStoreForFork() {
    StoreThreads::UnlockForFork();
    RegistryPtr()->mutex.unlock();
}

void ResetStoreInChild() {
    // The parent's runs, connections, threads and queues are not ours: never used or closed here.
    RegistryPtr() = new Registry();
    FirstErrorPtr() = new FirstError();
    StoreThreads::ResetInChild();
    RunStoreDetail::forkGeneration.fetch_add(1, std::memory_order_release);
}

void QuiesceStore() {
    StoreThreads::Quiesce(false);
}

namespace RunStoreDetail {
std::atomic<uint64_t> forkGeneration{0};
}  // namespace RunStoreDetail

}  // namespace Varnis
