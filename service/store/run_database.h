// tarvex.db through SQLite: the writer's connection with its prepared inserts, and the short-lived
// connections that checkpoint. All SQLite work of the service goes through here.
#ifndef TARVEX_SERVICE_STORE_RUN_DATABASE_H
#define TARVEX_SERVICE_STORE_RUN_DATABASE_H

#include <sqlite3.h>

#include <cstddef>
#include <string>

#include "service/store/rows.h"

namespace Varnis {

// What SQLite answered to a failed step.
struct StoreError {
    int code = SQLITE_OK;  // extended result code
    std::string text;

    // Another connection holds a lock: worth waiting for, unlike a full disk or a refused file.
    bool Transient() const { return (code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED; }
};

// One connection for writing rows. Used by one thread at a time.
class RunDatabase {
public:
    RunDatabase() = default;
    ~RunDatabase() { Close(); }
    RunDatabase(const RunDatabase&) = delete;
    RunDatabase& operator=(const RunDatabase&) = delete;

    bool IsOpen() const { return db_ != nullptr; }
    bool InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

    // Opens tarvex.db at `path` (a file made empty beforehand); with `create`, makes its tables and
    // the process table beside them.
    bool Open(const std::string& path, bool create, StoreError& error);
    void Close();
    // Calls `hook` after every commit with the number of pages in the log (sqlite3_wal_hook).
    void SetWalHook(int (*hook)(void*, sqlite3*, const char*, int), void* arg);

    bool Begin(StoreError& error);
    // Inserts the traces from index `fromTrace` and the dumps from `fromDump` of `batch`.
    bool Insert(const RowBatch& batch, size_t fromTrace, size_t fromDump, StoreError& error);
    bool Commit(StoreError& error);
    void Rollback();
    // Copies the whole log into the database and cuts the log file to nothing, so tarvex.db alone
    // holds everything.
    bool CheckpointTruncate(StoreError& error);

private:
    bool Exec(const char* sql, StoreError& error);
    // The "tarvex_process" table with this process's row.
    bool MakeProcessTable(StoreError& error);
    void Fail(StoreError& error) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insertTrace_ = nullptr;      // one row
    sqlite3_stmt* insertTraceMany_ = nullptr;  // TRACE_ROWS_PER_INSERT rows
    sqlite3_stmt* insertDump_ = nullptr;
    sqlite3_stmt* insertDumpMany_ = nullptr;  // DUMP_ROWS_PER_INSERT rows
};

// A connection of its own for one checkpoint pass. Open it while `path` is valid (the run folder's
// descriptor open); the pass itself needs no more than the connection.
class CheckpointConnection {
public:
    ~CheckpointConnection();
    bool Open(const std::string& path, StoreError& error);
    // Copies what the log holds into the database without waiting for the writer; `copied` is the
    // number of log pages the database now holds.
    bool Run(StoreError& error, int& copied);

private:
    sqlite3* db_ = nullptr;
};

}  // namespace Varnis

#endif
