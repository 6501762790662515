#include "service/store/run_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "host_interface/config_manager.h"
#include "host_interface/utility.h"
#include "service/fork_guard.h"
#include "service/trace/trace_text.h"

namespace Varnis {
namespace {

// Rows the traced threads may queue before they wait for the writer.
constexpr size_t TRACE_QUEUE_CAPACITY = 1u << 16;
// The writer is woken early once this many rows wait.
constexpr size_t WAKE_THRESHOLD = 1u << 12;
// The writer commits at least this often while rows arrive.
constexpr auto COMMIT_INTERVAL = std::chrono::milliseconds(50);
// Rows per multi-row insert: one statement step stores this many, which halves the cost per row.
constexpr int TRACE_ROWS_PER_INSERT = 64;
constexpr int TRACE_COLUMNS = 5;
// Log size (in 64 KiB pages) from which the checkpointer copies the log back into the database, and
// the size from which the writer itself resets a log that the checkpointer could not keep short.
constexpr int CHECKPOINT_FRAMES = 256;
constexpr int WAL_LIMIT_FRAMES = 4096;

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

bool Exec(sqlite3* db, const char* sql, std::string& error) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        error = std::string(sql) + ": " + (msg != nullptr ? msg : sqlite3_errmsg(db));
        sqlite3_free(msg);
        return false;
    }
    return true;
}

// Writes `value` in decimal into `out` (at least 20 bytes) and returns the length.
size_t FormatDecimal(uint64_t value, char* out) {
    static const char pairs[] =
        "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546474849"
        "505152535455565758596061626364656667686970717273747576777879808182838485868788899091929394959697989"
        "9";
    char buf[20];
    char* p = buf + sizeof(buf);
    while (value >= 100) {
        const unsigned pair = static_cast<unsigned>(value % 100) * 2;
        value /= 100;
        *--p = pairs[pair + 1];
        *--p = pairs[pair];
    }
    if (value >= 10) {
        *--p = pairs[value * 2 + 1];
        *--p = pairs[value * 2];
    } else {
        *--p = static_cast<char>('0' + value);
    }
    const size_t n = static_cast<size_t>(buf + sizeof(buf) - p);
    std::memcpy(out, p, n);
    return n;
}

void BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// The runs of this process. Leaked on purpose: exit handlers and forked children use it late.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<Run>> runs;
    bool closed = false;
};

Registry*& RegistryPtr() {
    static Registry* registry = new Registry();
    return registry;
}

std::atomic<uint64_t> g_writerBusyNs{0};
std::atomic<uint64_t> g_writerRows{0};
std::atomic<uint64_t> g_commitNs{0};
bool g_exitHandlerRegistered = false;

void CloseAllRunsAtExit() {
    Registry& registry = *RegistryPtr();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.closed = true;
    for (auto& entry : registry.runs) {
        entry.second->Close();
    }
}

}  // namespace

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
    run->logFd_ =
        ::open((run->dir_ + "/tarvex.log").c_str(), O_CREAT | O_APPEND | O_WRONLY | O_CLOEXEC, 0600);

    if (sqlite3_open_v2(dbPath.c_str(), &run->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        error = "cannot open " + dbPath + ": " + sqlite3_errmsg(run->db_);
        return nullptr;
    }
    // Large pages: rows are appended in bulk, and fewer, bigger pages cost less per row.
    if (!Exec(run->db_, "PRAGMA page_size=65536", error) ||
        !Exec(run->db_, "PRAGMA journal_mode=WAL", error) ||
        !Exec(run->db_, "PRAGMA synchronous=NORMAL", error) || !Exec(run->db_, PYTHON_TRACE_SCHEMA, error) ||
        !Exec(run->db_, VARNIS_DUMP_SCHEMA, error)) {
        return nullptr;
    }
    const char* traceSql = "INSERT INTO \"python_trace\" VALUES (?, ?, ?, ?, ?)";
    std::string traceManySql = traceSql;
    for (int i = 1; i < TRACE_ROWS_PER_INSERT; ++i) {
        traceManySql += ", (?, ?, ?, ?, ?)";
    }
    const char* dumpSql =
        "INSERT INTO \"varnis_dump\" (\"Event\", \"Event Type\", \"Name\", \"Timestamp(ns)\", \"Process "
        "Id\", "
        "\"Thread Id\", \"Device Id\", \"Ptr\", \"Attr\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
    if (sqlite3_prepare_v2(run->db_, traceSql, -1, &run->insertTrace_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(run->db_, traceManySql.c_str(), -1, &run->insertTraceMany_, nullptr) !=
            SQLITE_OK ||
        sqlite3_prepare_v2(run->db_, dumpSql, -1, &run->insertDump_, nullptr) != SQLITE_OK) {
        error = std::string("cannot prepare inserts: ") + sqlite3_errmsg(run->db_);
        return nullptr;
    }
    if (sqlite3_open_v2(dbPath.c_str(), &run->checkpointDb_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        error = "cannot open " + dbPath + " for checkpoints: " + sqlite3_errmsg(run->checkpointDb_);
        return nullptr;
    }
    // A connection checkpoints only once it has seen the log; this read makes it look.
    if (!Exec(run->checkpointDb_, "PRAGMA journal_mode=WAL", error)) {
        return nullptr;
    }
    sqlite3_wal_hook(run->db_, &Run::OnWalCommit, run.get());  // replaces the writer's own checkpoints
    run->pendingTraces_.reserve(TRACE_QUEUE_CAPACITY);
    run->checkpointer_ = std::thread(&Run::CheckpointLoop, run.get());
    pthread_setname_np(run->checkpointer_.native_handle(), "tarvex-ckpt");
    run->writer_ = std::thread(&Run::WriterLoop, run.get());
    pthread_setname_np(run->writer_.native_handle(), "tarvex-writer");  // for ps, top and profilers
    return run;
}

Run::~Run() {
    Close();
    if (logFd_ >= 0) {
        ::close(logFd_);
    }
}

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
    {
        std::lock_guard<std::mutex> lock(checkpointMutex_);
        checkpointStop_ = true;
    }
    checkpointCv_.notify_all();
    if (checkpointer_.joinable()) {
        checkpointer_.join();
    }
    if (checkpointDb_ != nullptr) {
        sqlite3_close(checkpointDb_);
        checkpointDb_ = nullptr;
    }
    sqlite3_finalize(insertTrace_);
    sqlite3_finalize(insertTraceMany_);
    sqlite3_finalize(insertDump_);
    insertTrace_ = nullptr;
    insertTraceMany_ = nullptr;
    insertDump_ = nullptr;
    if (db_ != nullptr) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
}

void Run::PushTrace(const TraceEvent& event) {
    TraceRow row{event.startTime, event.endTime, event.threadId, event.processId, TraceTextId(event)};
    std::unique_lock<std::mutex> lock(mutex_);
    if (pendingTraces_.size() >= TRACE_QUEUE_CAPACITY) {
        wakeWriter_.notify_one();
        notFull_.wait(lock, [this] { return pendingTraces_.size() < TRACE_QUEUE_CAPACITY || stopping_; });
    }
    if (stopping_) {
        return;
    }
    if (row.text == NO_TRACE_TEXT) {
        row.text = SPILLED_TEXT | static_cast<uint32_t>(pendingTexts_.size());
        pendingTexts_.push_back(TraceFuncInfo(event));
    }
    pendingTraces_.push_back(row);
    ++enqueued_;
    if (pendingTraces_.size() == WAKE_THRESHOLD) {
        wakeWriter_.notify_one();
    }
}

void Run::PushDump(DumpRow row) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        return;
    }
    pendingDumps_.push_back(std::move(row));
    ++enqueued_;
}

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

bool Run::Healthy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !failed_ && !stopping_;
}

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

void Run::LogWriterError(const char* what) {
    WriteLog(std::string("writer error: ") + what + ": " + sqlite3_errmsg(db_));
}

bool Run::InsertTraces(const std::vector<TraceRow>& rows, const std::vector<std::string>& texts) {
    // The texts of the times of one statement's rows: bound without a copy, so they live to its step.
    char times[TRACE_ROWS_PER_INSERT][2][24];
    bool ok = true;
    size_t next = 0;
    while (next < rows.size()) {
        const bool many = rows.size() - next >= static_cast<size_t>(TRACE_ROWS_PER_INSERT);
        sqlite3_stmt* stmt = many ? insertTraceMany_ : insertTrace_;
        const int count = many ? TRACE_ROWS_PER_INSERT : 1;
        for (int r = 0; r < count; ++r) {
            const TraceRow& row = rows[next + static_cast<size_t>(r)];
            const int base = r * TRACE_COLUMNS;
            BindText(stmt, base + 1,
                     (row.text & SPILLED_TEXT) != 0 ? texts[row.text & ~SPILLED_TEXT]
                                                    : TraceTextFuncInfo(row.text));
            size_t n = FormatDecimal(row.startTime, times[r][0]);
            sqlite3_bind_text(stmt, base + 2, times[r][0], static_cast<int>(n), SQLITE_STATIC);
            n = FormatDecimal(row.endTime, times[r][1]);
            sqlite3_bind_text(stmt, base + 3, times[r][1], static_cast<int>(n), SQLITE_STATIC);
            sqlite3_bind_int64(stmt, base + 4, static_cast<sqlite3_int64>(row.threadId));
            sqlite3_bind_int64(stmt, base + 5, row.processId);
        }
        if (sqlite3_step(stmt) != SQLITE_DONE) {
            ok = false;
        }
        sqlite3_reset(stmt);
        next += static_cast<size_t>(count);
    }
    return ok;
}

bool Run::InsertDumps(const std::vector<DumpRow>& dumps) {
    bool ok = true;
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
    return ok;
}

bool Run::Commit() {
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        LogWriterError("commit");
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return true;
}

int Run::OnWalCommit(void* self, sqlite3* db, const char* /*name*/, int frames) {
    Run* run = static_cast<Run*>(self);
    if (frames >= WAL_LIMIT_FRAMES) {
        // Writing outpaced the checkpointer for long: copy and restart the log here, once it can be.
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    } else if (frames >= CHECKPOINT_FRAMES) {
        {
            std::lock_guard<std::mutex> lock(run->checkpointMutex_);
            run->checkpointWanted_ = true;
        }
        run->checkpointCv_.notify_one();
    }
    return SQLITE_OK;
}

void Run::CheckpointLoop() {
    std::unique_lock<std::mutex> lock(checkpointMutex_);
    while (true) {
        checkpointCv_.wait(lock, [this] { return checkpointWanted_ || checkpointStop_; });
        if (checkpointStop_) {
            return;
        }
        checkpointWanted_ = false;
        lock.unlock();
        // Passive: copies what it can without blocking the writer or readers.
        std::lock_guard<std::mutex> busy(checkpointBusy_);
        if (sqlite3_wal_checkpoint_v2(checkpointDb_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) !=
            SQLITE_OK) {
            WriteLog(std::string("checkpoint: ") + sqlite3_errmsg(checkpointDb_));
        }
        lock.lock();
    }
}

// One transaction stays open across batches and is committed when COMMIT_INTERVAL has passed since
// it began, or at once for a flush or a stop; rows count as committed only then.
void Run::WriterLoop() {
    std::vector<TraceRow> traces;
    std::vector<std::string> texts;
    std::vector<DumpRow> dumps;
    traces.reserve(TRACE_QUEUE_CAPACITY);
    bool inTransaction = false;
    auto transactionStart = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        auto wanted = [this] { return stopping_ || flushWanted_ || pendingTraces_.size() >= WAKE_THRESHOLD; };
        if (inTransaction) {
            wakeWriter_.wait_until(lock, transactionStart + COMMIT_INTERVAL, wanted);
        } else {
            wakeWriter_.wait_for(lock, COMMIT_INTERVAL, wanted);
        }
        traces.swap(pendingTraces_);
        texts.swap(pendingTexts_);
        dumps.swap(pendingDumps_);
        const uint64_t upTo = enqueued_;
        const bool stop = stopping_;
        const bool flush = flushWanted_;
        flushWanted_ = false;
        lock.unlock();
        notFull_.notify_all();

        bool ok = true;
        const size_t rows = traces.size() + dumps.size();
        std::unique_lock<std::mutex> busy(busy_, std::defer_lock);
        if (rows != 0 || inTransaction) {
            busy.lock();
        }
        if (rows != 0) {
            auto begin = std::chrono::steady_clock::now();
            if (!inTransaction) {
                inTransaction = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
                transactionStart = begin;
                if (!inTransaction) {
                    LogWriterError("begin");
                }
            }
            ok = inTransaction && InsertTraces(traces, texts) && InsertDumps(dumps);
            if (inTransaction && !ok) {
                LogWriterError("insert");
            }
            g_writerBusyNs.fetch_add(
                static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now() - begin)
                                          .count()),
                std::memory_order_relaxed);
            g_writerRows.fetch_add(ok ? rows : 0, std::memory_order_relaxed);
        }
        if (inTransaction &&
            (stop || flush || std::chrono::steady_clock::now() - transactionStart >= COMMIT_INTERVAL)) {
            auto begin = std::chrono::steady_clock::now();
            ok = Commit() && ok;
            inTransaction = false;
            g_writerBusyNs.fetch_add(
                static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now() - begin)
                                          .count()),
                std::memory_order_relaxed);
            g_commitNs.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                           std::chrono::steady_clock::now() - begin)
                                                           .count()),
                                 std::memory_order_relaxed);
        }
        traces.clear();
        texts.clear();
        dumps.clear();
        if (busy.owns_lock()) {
            busy.unlock();
        }

        lock.lock();
        if (!inTransaction) {
            committed_ = upTo;
        }
        failed_ = failed_ || !ok;
        committedCv_.notify_all();
        if (stop && !inTransaction && pendingTraces_.empty() && pendingDumps_.empty()) {
            return;
        }
    }
}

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
    if (!g_exitHandlerRegistered) {
        g_exitHandlerRegistered = true;
        std::atexit(CloseAllRunsAtExit);
    }
    Run* raw = run.get();
    registry.runs.emplace(key, std::move(run));
    return raw;
}

Run* CurrentRun() {
    return RunFor(ConfigManager::Instance().GetConfig().output);
}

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

WriterStats GetWriterStats() {
    return {g_writerBusyNs.load(std::memory_order_relaxed), g_writerRows.load(std::memory_order_relaxed),
            g_commitNs.load(std::memory_order_relaxed)};
}

namespace RunStoreDetail {
std::atomic<uint64_t> forkGeneration{0};
}  // namespace RunStoreDetail

void ForkGuard::LockRegistry() {
    Registry& registry = *RegistryPtr();
    registry.mutex.lock();
    for (auto& entry : registry.runs) {
        entry.second->busy_.lock();
        entry.second->checkpointBusy_.lock();
    }
}

void ForkGuard::UnlockRegistry() {
    Registry& registry = *RegistryPtr();
    for (auto& entry : registry.runs) {
        entry.second->checkpointBusy_.unlock();
        entry.second->busy_.unlock();
    }
    registry.mutex.unlock();
}

void ForkGuard::AbandonRunsInChild() {
    // The parent's connections, writer threads and queues are not ours: never use or close them.
    Registry* parent = RegistryPtr();
    for (auto& entry : parent->runs) {
        entry.second.release();
    }
    RegistryPtr() = new Registry();
    RunStoreDetail::forkGeneration.fetch_add(1, std::memory_order_release);
}

}  // namespace Varnis
