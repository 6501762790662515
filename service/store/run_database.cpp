#include "service/store/run_database.h"

#include <cstdint>
#include <cstring>
#include <ctime>

#include "host_interface/data_handler.h"
#include "service/store/process_info.h"
#include "service/trace/trace_text.h"

namespace Varnis {
namespace {

// Rows per multi-row insert: one statement step stores this many, which halves the cost per row.
constexpr int TRACE_ROWS_PER_INSERT = 64;
constexpr int TRACE_COLUMNS = 5;
// The same for events (memory events come in the hundreds of thousands).
constexpr int DUMP_ROWS_PER_INSERT = 32;
constexpr int DUMP_COLUMNS = 9;
// How long a connection waits for a lock held elsewhere (another program's transaction, a reader at a
// truncating checkpoint) before it reports the database busy; the writer then tries again later, so
// that one locked database does not hold back the other runs' commits.
constexpr int BUSY_MS = 100;

// Polls every millisecond: SQLite's own busy timeout sleeps up to 100 ms between tries, which would
// hold the writer back long after a short lock was released.
int BusyPoll(void* limitMs, int tries) {
    if (tries >= static_cast<int>(reinterpret_cast<intptr_t>(limitMs))) {
        return 0;
    }
    struct timespec ms = {0, 1000000};
    ::nanosleep(&ms, nullptr);
    return 1;
}

// SQLite's "unix" file system with one change: names are used as given. The unix one resolves
// links in a name once, when the database is opened, and reaches the -wal and -shm files and the
// folder through the resolved text afterwards; a run folder reached through /proc/self/fd must stay
// reached that way.
int KeepPathname(sqlite3_vfs* /*vfs*/, const char* name, int size, char* out) {
    const size_t n = std::strlen(name);
    if (name[0] != '/' || n + 1 > static_cast<size_t>(size)) {
        return SQLITE_CANTOPEN;
    }
    std::memcpy(out, name, n + 1);
    return SQLITE_OK;
}

const char* FileSystem() {
    static const char* name = [] {
        sqlite3_vfs* unix = sqlite3_vfs_find("unix");
        if (unix == nullptr) {
            return static_cast<const char*>(nullptr);
        }
        static sqlite3_vfs vfs = *unix;
        vfs.zName = "tarvex-unix";
        vfs.xFullPathname = KeepPathname;
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
    }();
    return name;
}

sqlite3* OpenConnection(const std::string& path, int busyMs, StoreError& error) {
    sqlite3* db = nullptr;
    error.code =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, FileSystem());
    if (error.code != SQLITE_OK) {
        error.text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(error.code);
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, BusyPoll, reinterpret_cast<void*>(static_cast<intptr_t>(busyMs)));
    return db;
}

// SQLite's message, with the system's reason for an I/O failure.
std::string ErrorText(sqlite3* db) {
    std::string text = sqlite3_errmsg(db);
    const int err = sqlite3_system_errno(db);
    if (err != 0 && (sqlite3_extended_errcode(db) & 0xFF) != SQLITE_BUSY) {
        text += std::string(" (") + std::strerror(err) + ")";
    }
    return text;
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

}  // namespace

void RunDatabase::Fail(StoreError& error) const {
    error.code = sqlite3_extended_errcode(db_);
    error.text = ErrorText(db_);
}

bool RunDatabase::Exec(const char* sql, StoreError& error) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        Fail(error);
        return false;
    }
    return true;
}

bool RunDatabase::MakeProcessTable(StoreError& error) {
    if (!Exec(PROCESS_SCHEMA, error)) {
        return false;
    }
    if (!InsertProcessRow(db_)) {
        Fail(error);
        return false;
    }
    return true;
}

bool RunDatabase::Open(const std::string& path, bool create, StoreError& error) {
    db_ = OpenConnection(path, BUSY_MS, error);
    if (db_ == nullptr) {
        return false;
    }
    // Large pages: rows are appended in bulk, and fewer, bigger pages cost less per row.
    bool ok = !create || (Exec("PRAGMA page_size=65536", error) && Exec("PRAGMA journal_mode=WAL", error) &&
                          Exec("BEGIN IMMEDIATE", error) && Exec(PYTHON_TRACE_SCHEMA, error) &&
                          Exec(VARNIS_DUMP_SCHEMA, error) && MakeProcessTable(error) && Exec("COMMIT", error));
    ok = ok && Exec("PRAGMA synchronous=NORMAL", error);
    if (ok) {
        const char* traceSql = "INSERT INTO \"python_trace\" VALUES (?, ?, ?, ?, ?)";
        std::string traceManySql = traceSql;
        for (int i = 1; i < TRACE_ROWS_PER_INSERT; ++i) {
            traceManySql += ", (?, ?, ?, ?, ?)";
        }
        const char* dumpSql =
            "INSERT INTO \"varnis_dump\" (\"Event\", \"Event Type\", \"Name\", \"Timestamp(ns)\", \"Process "
            "Id\", \"Thread Id\", \"Device Id\", \"Ptr\", \"Attr\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
        std::string dumpManySql = dumpSql;
        for (int i = 1; i < DUMP_ROWS_PER_INSERT; ++i) {
            dumpManySql += ", (?, ?, ?, ?, ?, ?, ?, ?, ?)";
        }
        ok = sqlite3_prepare_v2(db_, traceSql, -1, &insertTrace_, nullptr) == SQLITE_OK &&
             sqlite3_prepare_v2(db_, traceManySql.c_str(), -1, &insertTraceMany_, nullptr) == SQLITE_OK &&
             sqlite3_prepare_v2(db_, dumpSql, -1, &insertDump_, nullptr) == SQLITE_OK &&
             sqlite3_prepare_v2(db_, dumpManySql.c_str(), -1, &insertDumpMany_, nullptr) == SQLITE_OK;
        if (!ok) {
            Fail(error);
        }
    }
    if (!ok) {
        Close();
    }
    return ok;
}

void RunDatabase::Close() {
    sqlite3_finalize(insertTrace_);
    sqlite3_finalize(insertTraceMany_);
    sqlite3_finalize(insertDump_);
    sqlite3_finalize(insertDumpMany_);
    insertDumpMany_ = nullptr;
    insertTrace_ = nullptr;
    insertTraceMany_ = nullptr;
    insertDump_ = nullptr;
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void RunDatabase::SetWalHook(int (*hook)(void*, sqlite3*, const char*, int), void* arg) {
    sqlite3_wal_hook(db_, hook, arg);  // also replaces SQLite's own checkpoints on the writer's thread
}

bool RunDatabase::Begin(StoreError& error) {
    // Takes the write lock now, so no statement of the transaction meets another writer.
    return Exec("BEGIN IMMEDIATE", error);
}

bool RunDatabase::Insert(const RowBatch& batch, size_t fromTrace, size_t fromDump, StoreError& error) {
    // The texts of the times of one statement's rows: bound without a copy, so they live to its step.
    char times[TRACE_ROWS_PER_INSERT][2][24];
    const std::vector<TraceRow>& rows = batch.traces;
    size_t next = fromTrace;
    while (next < rows.size()) {
        const bool many = rows.size() - next >= static_cast<size_t>(TRACE_ROWS_PER_INSERT);
        sqlite3_stmt* stmt = many ? insertTraceMany_ : insertTrace_;
        const int count = many ? TRACE_ROWS_PER_INSERT : 1;
        for (int r = 0; r < count; ++r) {
            const TraceRow& row = rows[next + static_cast<size_t>(r)];
            const int base = r * TRACE_COLUMNS;
            BindText(stmt, base + 1,
                     (row.text & SPILLED_TEXT) != 0 ? batch.texts[row.text & ~SPILLED_TEXT]
                                                    : TraceTextFuncInfo(row.text));
            size_t n = FormatDecimal(row.startTime, times[r][0]);
            sqlite3_bind_text(stmt, base + 2, times[r][0], static_cast<int>(n), SQLITE_STATIC);
            n = FormatDecimal(row.endTime, times[r][1]);
            sqlite3_bind_text(stmt, base + 3, times[r][1], static_cast<int>(n), SQLITE_STATIC);
            sqlite3_bind_int64(stmt, base + 4, static_cast<sqlite3_int64>(row.threadId));
            sqlite3_bind_int64(stmt, base + 5, row.processId);
        }
        const bool done = sqlite3_step(stmt) == SQLITE_DONE;
        sqlite3_reset(stmt);
        if (!done) {
            Fail(error);
            return false;
        }
        next += static_cast<size_t>(count);
    }
    const std::vector<DumpRow>& dumps = batch.dumps;
    next = fromDump;
    while (next < dumps.size()) {
        const bool many = dumps.size() - next >= static_cast<size_t>(DUMP_ROWS_PER_INSERT);
        sqlite3_stmt* stmt = many ? insertDumpMany_ : insertDump_;
        const int count = many ? DUMP_ROWS_PER_INSERT : 1;
        for (int r = 0; r < count; ++r) {
            const DumpRow& row = dumps[next + static_cast<size_t>(r)];
            const int base = r * DUMP_COLUMNS;
            BindText(stmt, base + 1, row.event);
            BindText(stmt, base + 2, row.eventType);
            BindText(stmt, base + 3, row.name);
            sqlite3_bind_int64(stmt, base + 4, row.timestamp);
            sqlite3_bind_int64(stmt, base + 5, row.pid);
            sqlite3_bind_int64(stmt, base + 6, static_cast<sqlite3_int64>(row.tid));
            BindText(stmt, base + 7, row.device);
            BindText(stmt, base + 8, row.ptr);
            BindText(stmt, base + 9, row.attr);
        }
        const bool done = sqlite3_step(stmt) == SQLITE_DONE;
        sqlite3_reset(stmt);
        if (!done) {
            Fail(error);
            return false;
        }
        next += static_cast<size_t>(count);
    }
    return true;
}

bool RunDatabase::Commit(StoreError& error) {
    return Exec("COMMIT", error);
}

void RunDatabase::Rollback() {
    if (InTransaction()) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

bool RunDatabase::CheckpointTruncate(StoreError& error) {
    if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK) {
        Fail(error);
        return false;
    }
    return true;
}

CheckpointConnection::~CheckpointConnection() {
    sqlite3_close_v2(db_);
}

bool CheckpointConnection::Open(const std::string& path, StoreError& error) {
    db_ = OpenConnection(path, BUSY_MS, error);
    // A connection checkpoints only once it has seen the log; this read makes it look.
    if (db_ != nullptr && sqlite3_exec(db_, "PRAGMA journal_mode", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error.code = sqlite3_extended_errcode(db_);
        error.text = ErrorText(db_);
        return false;
    }
    return db_ != nullptr;
}

bool CheckpointConnection::Run(StoreError& error, int& copied) {
    int pages = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &pages, &copied);
    if (rc != SQLITE_OK && (rc & 0xFF) != SQLITE_BUSY) {
        error.code = sqlite3_extended_errcode(db_);
        error.text = ErrorText(db_);
        return false;
    }
    return true;
}

}  // namespace Varnis
