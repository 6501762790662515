/*
 * Keeps one SQLite run folder per output path and writes queued rows into it from a background
 * thread. Run::Create makes a unique folder, a 0600 database in WAL mode with both tables, the
 * prepared inserts and the writer thread. PushTrace and PushDump queue rows under mutex_;
 * WriterLoop swaps the queues out and writes them as one transaction under busy_, then publishes
 * committed_, which Flush waits on. The registry maps absolute output paths to runs, closes them
 * all at exit, and is locked with every run's busy_ by ForkGuard around fork, after which the
 * child abandons the parent's runs.
 */
#include "service/run_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "host_interface/config_manager.h"
#include "host_interface/utility.h"
#include "service/fork_guard.h"
#include "service/trace_text.h"

namespace Varnis {
namespace {

// Rows the traced threads may queue before they wait for the writer.
constexpr size_t TRACE_QUEUE_CAPACITY = 1u << 16;
// The writer is woken early once this many rows wait.
constexpr size_t WAKE_THRESHOLD = 1u << 12;
// The writer commits at least this often while rows arrive.
constexpr auto COMMIT_INTERVAL = std::chrono::milliseconds(50);

// Creates every prefix that ends before a '/', then the whole path, with mode 0700: "/a/b" tries
// "/a" and then "/a/b", and "a/b" tries "a" and then "a/b". A name that already exists, even as a
// plain file, passes mkdir here; the stat at the end rejects anything that is not a folder.
bool MakeDirs(const std::string& path, std::string& error) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) {
            continue;
        }
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create folder " + partial + ": " + std::strerror(errno);
            return false;
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = path + " is not a folder";
        return false;
    }
    return true;
}

// The registry key depends on the working directory at the time of the call. If getcwd fails (for
// example, with a path longer than the 4096-byte buffer), the relative path is returned unchanged.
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

// The error text is the failing SQL followed by SQLite's message. When there is no message buffer,
// it falls back to the connection's last error.
bool Exec(sqlite3* db, const char* sql, std::string& error) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        error = std::string(sql) + ": " + (msg != nullptr ? msg : sqlite3_errmsg(db));
        sqlite3_free(msg);
        return false;
    }
    return true;
}

// With SQLITE_STATIC, SQLite does not copy the text, so the string must stay unchanged until the
// statement is stepped and reset. WriteBatch keeps each row alive for that long.
void BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// The runs of this process. Leaked on purpose: exit handlers and forked children use it late.
struct Registry {
    // Guards runs, closed and g_exitHandlerRegistered. ForkGuard holds it across fork.
    std::mutex mutex;
    // Keyed by absolute output path. Runs are only added here, never erased, so the raw pointers
    // that RunFor hands out keep pointing at live objects.
    std::map<std::string, std::unique_ptr<Run>> runs;
    bool closed = false;
};

// Returned by reference so that the forked child can replace the registry while the parent's copy
// stays allocated.
Registry*& RegistryPtr() {
    static Registry* registry = new Registry();
    return registry;
}

std::atomic<uint64_t> g_forkGeneration{0};
bool g_exitHandlerRegistered = false;

// Marks the registry closed before closing the runs, so RunFor creates nothing afterwards. Each
// Close joins a writer, whose last pass commits the rows still queued.
void CloseAllRunsAtExit() {
    Registry& registry = *RegistryPtr();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.closed = true;
    for (auto& entry : registry.runs) {
        entry.second->Close();
    }
}

}  // namespace

// Every failure returns null with error set; the unique_ptr then destroys the partly built Run,
// and its Close finalizes whatever was prepared and closes the connection. No writer is running
// yet, so there is nothing to join. Folders and files already created stay on disk.
std::unique_ptr<Run> Run::Create(const std::string& output, std::string& error) {
    if (!MakeDirs(output, error)) {
        return nullptr;
    }
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
    std::string base = output + "/tarvex_" + stamp + "_" + std::to_string(::getpid());

    std::unique_ptr<Run> run(new Run());
    // A clash of time and pid adds _1, _2 and so on. It gives up on any error other than EEXIST,
    // or once attempt 1001 also exists.
    for (int attempt = 0;; ++attempt) {
        std::string dir = attempt == 0 ? base : base + "_" + std::to_string(attempt);
        if (::mkdir(dir.c_str(), 0700) == 0) {
            run->dir_ = dir;
            break;
        }
        if (errno != EEXIST || attempt > 1000) {
            error = "cannot create run folder " + dir + ": " + std::strerror(errno);
            return nullptr;
        }
    }

    std::string dbPath = run->dir_ + "/tarvex.db";
    // Made here first so SQLite (and its -wal and -shm files, which copy the mode) stay 0600.
    int fd = ::open(dbPath.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + dbPath + ": " + std::strerror(errno);
        return nullptr;
    }
    ::close(fd);
    // The log is optional: if it cannot be opened, logFd_ stays negative and WriteLog does
    // nothing.
    run->logFd_ =
        ::open((run->dir_ + "/tarvex.log").c_str(), O_CREAT | O_APPEND | O_WRONLY | O_CLOEXEC, 0600);

    // The flags lack a create flag because the file was made just above. SQLite's per-connection
    // mutex is off: the writer uses the connection under busy_, and Close uses it only after the
    // writer is joined.
    if (sqlite3_open_v2(dbPath.c_str(), &run->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        error = "cannot open " + dbPath + ": " + sqlite3_errmsg(run->db_);
        return nullptr;
    }
    if (!Exec(run->db_, "PRAGMA journal_mode=WAL", error) ||
        !Exec(run->db_, "PRAGMA synchronous=NORMAL", error) || !Exec(run->db_, PYTHON_TRACE_SCHEMA, error) ||
        !Exec(run->db_, VARNIS_DUMP_SCHEMA, error)) {
        return nullptr;
    }
    const char* traceSql = "INSERT INTO \"python_trace\" VALUES (?, ?, ?, ?, ?)";
    const char* dumpSql =
        "INSERT INTO \"varnis_dump\" (\"Event\", \"Event Type\", \"Name\", \"Timestamp(ns)\", \"Process "
        "Id\", "
        "\"Thread Id\", \"Device Id\", \"Ptr\", \"Attr\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
    if (sqlite3_prepare_v2(run->db_, traceSql, -1, &run->insertTrace_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(run->db_, dumpSql, -1, &run->insertDump_, nullptr) != SQLITE_OK) {
        error = std::string("cannot prepare inserts: ") + sqlite3_errmsg(run->db_);
        return nullptr;
    }
    run->pendingTraces_.reserve(WAKE_THRESHOLD);
    // Started last, so no earlier failure leaves a thread behind. The thread reaches the Run
    // through this raw pointer; ~Run joins it through Close before any member goes away.
    run->writer_ = std::thread(&Run::WriterLoop, run.get());
    return run;
}

Run::~Run() {
    Close();
    if (logFd_ >= 0) {
        ::close(logFd_);
    }
}

// Calling it again returns early, because it finds stopping_ set and the writer already joined.
// The two notifications wake the writer for its final pass and release producers blocked in
// PushTrace. Statements are finalized before sqlite3_close, which would otherwise refuse to close
// the connection.
void Run::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ && !writer_.joinable()) {
            return;
        }
        stopping_ = true;
    }
    wakeWriter_.notify_all();
    notFull_.notify_all();
    if (writer_.joinable()) {
        writer_.join();
    }
    sqlite3_finalize(insertTrace_);
    sqlite3_finalize(insertDump_);
    insertTrace_ = nullptr;
    insertDump_ = nullptr;
    if (db_ != nullptr) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
}

// Backpressure: with 65536 rows waiting, the caller wakes the writer and blocks until a swap
// empties the queue or the run stops. A row pushed after stopping is dropped and not counted in
// enqueued_. The wake at exactly 4096 fires once per fill, not once per row.
void Run::PushTrace(std::shared_ptr<TraceEvent> event) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (pendingTraces_.size() >= TRACE_QUEUE_CAPACITY) {
        wakeWriter_.notify_one();
        notFull_.wait(lock, [this] { return pendingTraces_.size() < TRACE_QUEUE_CAPACITY || stopping_; });
    }
    if (stopping_) {
        return;
    }
    pendingTraces_.push_back(std::move(event));
    ++enqueued_;
    if (pendingTraces_.size() == WAKE_THRESHOLD) {
        wakeWriter_.notify_one();
    }
}

// Unbounded and never wakes the writer: dump rows wait for the 50 ms pass, a flush or a trace
// wake.
void Run::PushDump(DumpRow row) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        return;
    }
    pendingDumps_.push_back(std::move(row));
    ++enqueued_;
}

// committed_ only ever takes the enqueued_ value seen at a swap. So once it reaches target, every
// row queued before this call has been through a batch: with enqueued_ 10 and committed_ 7, it
// waits for a pass that records 10 or more. It returns false on timeout or if any batch has ever
// failed.
bool Run::Flush(int64_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t target = enqueued_;
    if (committed_ >= target) {
        return !failed_;
    }
    flushWanted_ = true;
    wakeWriter_.notify_one();
    bool done = committedCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return committed_ >= target || failed_; });
    return done && committed_ >= target && !failed_;
}

// Counts only rows from batches that succeeded; committed_ also advances past failed batches.
uint64_t Run::CommittedRows() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return committedRows_;
}

bool Run::Healthy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !failed_ && !stopping_;
}

// mutex protection keeps lines from different threads whole. The loop retries after EINTR and
// after partial writes; any other error drops the rest of the line.
void Run::WriteLog(const std::string& line) {
    if (logFd_ < 0) {
        return;
    }
    std::string out = line + "\n";
    std::lock_guard<std::mutex> lock(logMutex_);
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
        ssize_t n = ::write(logFd_, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// sqlite3_errmsg reports the connection's latest error, so this is called right after the failing
// call, on the writer thread.
void Run::LogWriterError(const char* what) {
    WriteLog(std::string("writer error: ") + what + ": " + sqlite3_errmsg(db_));
}

// One transaction per batch. A row that fails does not stop the others and the transaction still
// commits, so a batch can be stored in part and yet return false, which makes failed_ true.
bool Run::WriteBatch(std::vector<std::shared_ptr<TraceEvent>>& traces, std::vector<DumpRow>& dumps) {
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        LogWriterError("begin");
        return false;
    }
    bool ok = true;
    char start[24];
    char end[24];
    for (const auto& ev : traces) {
        const std::string& funcInfo = TraceFuncInfo(*ev);
        auto s = std::to_chars(start, start + sizeof(start), ev->startTime).ptr;
        auto e = std::to_chars(end, end + sizeof(end), ev->endTime).ptr;
        BindText(insertTrace_, 1, funcInfo);
        // Times are bound as decimal text. The stack buffers outlive the step, so SQLITE_STATIC
        // holds.
        sqlite3_bind_text(insertTrace_, 2, start, static_cast<int>(s - start), SQLITE_STATIC);
        sqlite3_bind_text(insertTrace_, 3, end, static_cast<int>(e - end), SQLITE_STATIC);
        sqlite3_bind_int64(insertTrace_, 4, static_cast<sqlite3_int64>(ev->threadId));
        sqlite3_bind_int64(insertTrace_, 5, ev->processId);
        if (sqlite3_step(insertTrace_) != SQLITE_DONE) {
            ok = false;
        }
        // The reset lets the statement run again; the next row's binds overwrite these.
        sqlite3_reset(insertTrace_);
    }
    for (const DumpRow& row : dumps) {
        BindText(insertDump_, 1, row.event);
        BindText(insertDump_, 2, row.eventType);
        BindText(insertDump_, 3, row.name);
        sqlite3_bind_int64(insertDump_, 4, row.timestamp);
        sqlite3_bind_int64(insertDump_, 5, row.pid);
        sqlite3_bind_int64(insertDump_, 6, static_cast<sqlite3_int64>(row.tid));
        BindText(insertDump_, 7, row.device);
        BindText(insertDump_, 8, row.ptr);
        BindText(insertDump_, 9, row.attr);
        if (sqlite3_step(insertDump_) != SQLITE_DONE) {
            ok = false;
        }
        sqlite3_reset(insertDump_);
    }
    if (!ok) {
        LogWriterError("insert");
    }
    // If the commit fails, the batch is rolled back and all of its rows are lost.
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        LogWriterError("commit");
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return ok;
}

// The wait ends on stop, on a flush request, at 4096 rows, or after 50 ms, so a pass runs even
// with nothing queued. The swap hands producers the vectors cleared last pass, which keep their
// capacity. upTo is read before unlocking, so committed_ never covers rows queued after the swap.
// mutex_ is released during SQLite work, so producers keep queuing.
void Run::WriterLoop() {
    std::vector<std::shared_ptr<TraceEvent>> traces;
    std::vector<DumpRow> dumps;
    traces.reserve(WAKE_THRESHOLD);
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        wakeWriter_.wait_for(lock, COMMIT_INTERVAL, [this] {
            return stopping_ || flushWanted_ || pendingTraces_.size() >= WAKE_THRESHOLD;
        });
        traces.swap(pendingTraces_);
        dumps.swap(pendingDumps_);
        uint64_t upTo = enqueued_;
        bool stop = stopping_;
        flushWanted_ = false;
        lock.unlock();
        notFull_.notify_all();

        bool ok = true;
        size_t rows = traces.size() + dumps.size();
        {
            // busy_ is held for the whole write, so ForkGuard cannot fork in the middle of a
            // transaction.
            std::lock_guard<std::mutex> busy(busy_);
            if (rows != 0) {
                ok = WriteBatch(traces, dumps);
            }
            traces.clear();
            dumps.clear();
        }

        lock.lock();
        committed_ = upTo;
        committedRows_ += ok ? rows : 0;
        // failed_ stays true once set.
        failed_ = failed_ || !ok;
        committedCv_.notify_all();
        // It exits only after a pass that began with stopping_ set and found nothing queued since.
        // Pushes after stopping are dropped, so everything queued before Close gets written.
        if (stop && pendingTraces_.empty() && pendingDumps_.empty()) {
            return;
        }
    }
}

// The run is created under the registry mutex, so two threads asking for a new path get the same
// run; the folder and database setup happen while the lock is held. A path that failed is tried
// again on every call. lastFailed holds only the most recent failing key.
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
    std::string error;
    std::unique_ptr<Run> run = Run::Create(key, error);
    if (!run) {
        // Said once per output folder; callers see the null and refuse.
        static std::string lastFailed;
        if (lastFailed != key) {
            lastFailed = key;
            std::fprintf(stderr, "[tarvex] Error: %s\n", error.c_str());
        }
        return nullptr;
    }
    // The exit handler is registered once, on the first successful creation. Later it acts on
    // whatever registry RegistryPtr holds by then, including a forked child's.
    if (!g_exitHandlerRegistered) {
        g_exitHandlerRegistered = true;
        std::atexit(CloseAllRunsAtExit);
    }
    Run* raw = run.get();
    registry.runs.emplace(key, std::move(run));
    return raw;
}

// Reads output from the configuration in force at each call, and may create the run.
Run* CurrentRun() {
    return RunFor(ConfigManager::Instance().GetConfig().output);
}

// Pointers are copied under the lock and flushed outside it, so a slow flush does not block
// RunFor. Each run gets the full timeout, so the total wait can reach runs times timeoutMs.
// Putting Flush before && ok keeps later runs flushing after one fails.
bool FlushAllRuns(int64_t timeoutMs) {
    std::vector<Run*> runs;
    {
        Registry& registry = *RegistryPtr();
        std::lock_guard<std::mutex> lock(registry.mutex);
        for (auto& entry : registry.runs) {
            runs.push_back(entry.second.get());
        }
    }
    bool ok = true;
    for (Run* run : runs) {
        ok = run->Flush(timeoutMs) && ok;
    }
    return ok;
}

uint64_t ForkGeneration() {
    return g_forkGeneration.load(std::memory_order_acquire);
}

// Locks the registry mutex first, then every run's busy_ in map order, and waits for any batch in
// progress to finish. UnlockRegistry releases them in the opposite order.
void ForkGuard::LockRegistry() {
    Registry& registry = *RegistryPtr();
    registry.mutex.lock();
    for (auto& entry : registry.runs) {
        entry.second->busy_.lock();
    }
}

void ForkGuard::UnlockRegistry() {
    Registry& registry = *RegistryPtr();
    for (auto& entry : registry.runs) {
        entry.second->busy_.unlock();
    }
    registry.mutex.unlock();
}

// release() leaks each parent Run without running its destructor, which would try to join a thread
// the child lacks and close a connection the parent uses. The fresh registry makes the child's
// next RunFor create its own folder, named with the child's pid. The generation bump tells readers
// that a reset happened.
void ForkGuard::AbandonRunsInChild() {
    // The parent's connections, writer threads and queues are not ours: never use or close them.
    Registry* parent = RegistryPtr();
    for (auto& entry : parent->runs) {
        entry.second.release();
    }
    RegistryPtr() = new Registry();
    g_forkGeneration.fetch_add(1, std::memory_order_release);
}

}  // namespace Varnis
