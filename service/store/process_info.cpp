/*
 * Builds the one "tarvex_process" row of a run database: process id, parent id, command line as
 * JSON, wall-clock start, host name, three rank variables from the start environment, and the
 * start method. Parent id and start method sit in atomics that are set at load, by SetStartMethod,
 * or by ProcessInfoInChild after a fork, and InsertProcessRow reads them whenever it runs. Command
 * line and environment are read whole from /proc/self files. Any field that cannot be read or
 * parsed is bound as NULL.
 */
#include "service/store/process_info.h"

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace Varnis {
namespace {

// Captured at load and after a fork: by the time the database is made the parent may have ended, and
// the process would be adopted by another.
std::atomic<pid_t> g_parent{::getppid()};
// Holds a StartMethod as an int that indexes METHOD_NAMES; 0 (UNKNOWN) has no name there.
std::atomic<int> g_method{static_cast<int>(StartMethod::UNKNOWN)};

// Indexed by StartMethod's value, so the order must match the enum; entry 0 is null for UNKNOWN.
constexpr const char* METHOD_NAMES[] = {nullptr, "main", "fork", "spawn", "forkserver", "subprocess", "torchrun"};

std::string ReadProcFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, which each caller treats as "nothing
    // found".
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int64_t ClockNs(clockid_t clock) {
    struct timespec ts = {0, 0};
    ::clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Wall-clock start of this process: its start in clock ticks after boot (/proc/self/stat, field 22)
// moved onto the wall clock; a tick is 10 ms on most systems. 0 when it cannot be read.
int64_t ProcessStartNs() {
    const std::string stat = ReadProcFile("/proc/self/stat");
    const size_t close = stat.rfind(')');  // the command name may hold spaces and parentheses
    if (close == std::string::npos) {
        return 0;
    }
    // close + 2 skips ") " to the start of field 3. Each loop turn passes one space, so after
    // fields 3 through 21 pos is at the start of field 22, or npos if the text runs out first.
    size_t pos = close + 2;
    for (int field = 3; field < 22 && pos != std::string::npos; ++field) {
        pos = stat.find(' ', pos);
        pos = pos == std::string::npos ? pos : pos + 1;
    }
    int64_t ticks = 0;
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (pos == std::string::npos || hz <= 0 || !ParseInt(stat.substr(pos, stat.find(' ', pos) - pos), ticks)) {
        return 0;
    }
    // Seconds and remainder are scaled apart to keep the product small: with ticks = 12345 and hz
    // = 100 this gives 123 s + 45 * 1e9 / 100 ns = 123.45 s.
    const int64_t sinceBoot = ticks / hz * 1000000000 + ticks % hz * 1000000000 / hz;
    // Adds the current offset between the wall clock and the boot clock to a time counted from
    // boot.
    return ClockNs(CLOCK_REALTIME) - ClockNs(CLOCK_BOOTTIME) + sinceBoot;
}

// The value of `name` in the environment the process was started with. /proc/self/environ, not
// getenv: the writer thread reads it, and the program may change its environment meanwhile.
bool StartEnvironmentValue(const std::string& environ, const char* name, std::string& value) {
    const std::string prefix = std::string(name) + "=";
    // Entries are NUL-separated, and the first entry whose start matches wins.
    for (size_t pos = 0; pos < environ.size();) {
        size_t end = environ.find('\0', pos);
        end = end == std::string::npos ? environ.size() : end;
        // The prefix must match at an entry's start, so "RANK=" does not match inside
        // "LOCAL_RANK=...".
        if (environ.compare(pos, prefix.size(), prefix) == 0) {
            value = environ.substr(pos + prefix.size(), end - pos - prefix.size());
            return true;
        }
        pos = end + 1;
    }
    return false;
}

void BindEnvironmentInt(sqlite3_stmt* stmt, int index, const std::string& environ, const char* name) {
    std::string text;
    int64_t value = 0;
    if (StartEnvironmentValue(environ, name, text) && ParseInt(text, value)) {
        sqlite3_bind_int64(stmt, index, value);
    } else {
        sqlite3_bind_null(stmt, index);
    }
}

// Length of the valid UTF-8 sequence at `s` (n bytes left), 0 if none starts there.
size_t Utf8Length(const unsigned char* s, size_t n) {
    size_t len = 0;
    uint32_t min = 0;
    uint32_t code = 0;
    // The lead byte fixes the length and the smallest code point that length may encode.
    if (s[0] < 0x80) {
        return 1;
    } else if ((s[0] & 0xE0) == 0xC0) {
        len = 2, min = 0x80, code = s[0] & 0x1F;
    } else if ((s[0] & 0xF0) == 0xE0) {
        len = 3, min = 0x800, code = s[0] & 0x0F;
    } else if ((s[0] & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, code = s[0] & 0x07;
    } else {
        return 0;
    }
    if (len > n) {
        return 0;
    }
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (s[i] & 0x3F);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    // Rejects overlong forms, values above U+10FFFF and surrogates: C0 80 decodes to 0, which is
    // below 0x80, so it gives 0.
    return code < min || code > 0x10FFFF || surrogate ? 0 : len;
}

void AppendJsonString(const unsigned char* s, size_t n, std::string& out) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        const size_t len = Utf8Length(s + i, n - i);
        if (len == 0) {  // not UTF-8: the byte as Python's surrogate escape gives it
            out += "\\udc";
            out += hex[c >> 4];
            out += hex[c & 0xF];
            ++i;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
            ++i;
        } else {
            out.append(reinterpret_cast<const char*>(s + i), len);
            i += len;
        }
    }
    out += '"';
}

}  // namespace

const char* StartMethodName(StartMethod method) {
    const int i = static_cast<int>(method);
    // UNKNOWN and any value outside the table both give nullptr.
    return i > 0 && i < static_cast<int>(std::size(METHOD_NAMES)) ? METHOD_NAMES[i] : nullptr;
}

bool SetStartMethod(const char* name) {
    // Starts at 1 so that no name selects UNKNOWN; a null name returns false.
    for (int i = 1; name != nullptr && i < static_cast<int>(std::size(METHOD_NAMES)); ++i) {
        if (std::strcmp(name, METHOD_NAMES[i]) == 0) {
            g_method.store(i);
            return true;
        }
    }
    return false;
}

void ProcessInfoInChild() {
    g_parent.store(::getppid());
    g_method.store(static_cast<int>(StartMethod::FORK));
}

bool ParseInt(const std::string& text, int64_t& value) {
    // Rejects spaces and other text before strtoll sees it. errno then catches overflow, and the
    // end check catches "+", "-" or "1-2", where parsing stops early.
    if (text.empty() || text.find_first_not_of("+-0123456789") != std::string::npos) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size()) {
        return false;
    }
    value = parsed;
    return true;
}

std::string CommandJson(const std::string& cmdline) {
    std::string out = "[";
    const auto* bytes = reinterpret_cast<const unsigned char*>(cmdline.data());
    // Each argument ends with a NUL; a last one without (a rewritten title) counts too.
    for (size_t pos = 0; pos < cmdline.size();) {
        size_t end = cmdline.find('\0', pos);
        end = end == std::string::npos ? cmdline.size() : end;
        if (pos > 0) {
            out += ", ";
        }
        AppendJsonString(bytes + pos, end - pos, out);
        // Past the last argument pos exceeds the size and ends the loop; an empty cmdline gives
        // "[]".
        pos = end + 1;
    }
    return out + "]";
}

bool InsertProcessRow(sqlite3* db) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO \"tarvex_process\" VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &stmt,
                           nullptr) != SQLITE_OK) {
        return false;
    }
    const std::string command = CommandJson(ReadProcFile("/proc/self/cmdline"));
    const std::string environ = ReadProcFile("/proc/self/environ");
    // Passing sizeof - 1 leaves the last zeroed byte in place, so the name stays terminated even
    // if it is cut.
    char host[HOST_NAME_MAX + 1] = {0};
    if (::gethostname(host, sizeof(host) - 1) != 0) {
        host[0] = '\0';
    }
    sqlite3_bind_int64(stmt, 1, ::getpid());
    sqlite3_bind_int64(stmt, 2, g_parent.load());
    // Bound without a copy; command and host live until the step below is done.
    sqlite3_bind_text(stmt, 3, command.data(), static_cast<int>(command.size()), SQLITE_STATIC);
    const int64_t started = ProcessStartNs();
    if (started > 0) {
        sqlite3_bind_int64(stmt, 4, started);
    } else {
        sqlite3_bind_null(stmt, 4);
    }
    sqlite3_bind_text(stmt, 5, host, -1, SQLITE_STATIC);
    BindEnvironmentInt(stmt, 6, environ, "RANK");
    BindEnvironmentInt(stmt, 7, environ, "LOCAL_RANK");
    BindEnvironmentInt(stmt, 8, environ, "WORLD_SIZE");
    const char* method = StartMethodName(static_cast<StartMethod>(g_method.load()));
    if (method != nullptr) {
        sqlite3_bind_text(stmt, 9, method, -1, SQLITE_STATIC);
    } else {
        sqlite3_bind_null(stmt, 9);
    }
    const bool ok = sqlite3_step(stmt) == SQLITE_DONE;
    // The statement is finalized on both paths; the step's result was taken before.
    sqlite3_finalize(stmt);
    return ok;
}

}  // namespace Varnis
