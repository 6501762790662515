// Who this process is, for the "tarvex_process" table that every run folder's tarvex.db holds beside
// the two result tables: one row, written when the database is made.
#ifndef TARVEX_SERVICE_STORE_PROCESS_INFO_H
#define TARVEX_SERVICE_STORE_PROCESS_INFO_H

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace Varnis {

constexpr const char* PROCESS_TABLE = "tarvex_process";
constexpr const char* PROCESS_SCHEMA =
    "CREATE TABLE \"tarvex_process\" ("
    "\"Process Id\" INTEGER, \"Parent Id\" INTEGER, \"Command\" TEXT, \"Start(ns)\" INTEGER, \"Host\" TEXT, "
    "\"Rank\" INTEGER, \"Local Rank\" INTEGER, \"World Size\" INTEGER, \"Start Method\" TEXT)";

// How a process came to be: the start methods the package can tell apart. UNKNOWN until someone says.
enum class StartMethod : int { UNKNOWN = 0, MAIN, FORK, SPAWN, FORKSERVER, SUBPROCESS, TORCHRUN };

// The method's name as stored, or nullptr for UNKNOWN.
const char* StartMethodName(StartMethod method);
// False for a name that is not one of the methods above.
bool SetStartMethod(const char* name);
// Called in a forked child: its parent is the forking process, its start method "fork".
void ProcessInfoInChild();

// The argv bytes of /proc/self/cmdline (NUL-separated) as a JSON array of strings. Bytes that are not
// UTF-8 are written as the lone surrogates \udc80..\udcff, as Python's os.fsdecode reads them.
std::string CommandJson(const std::string& cmdline);
// A decimal integer text as a value; false for anything else (empty, signs only, trailing text).
bool ParseInt(const std::string& text, int64_t& value);

// Inserts this process's row; false with SQLite's code left in `db`.
bool InsertProcessRow(sqlite3* db);

}  // namespace Varnis

#endif
