#include "service/store/log_record.h"

#include <cstdio>
#include <ctime>

#include "host_interface/utility.h"
#include "service/text_util.h"

namespace Varnis {

std::string FormatLogRecord(LogLv level, std::string message, std::string file, unsigned line) {
    // A message's own line end is not a second one; anything else that would split the record is escaped.
    if (!message.empty() && message.back() == '\n') {
        message.pop_back();
    }
    EscapeControlChars(message);
    EscapeControlChars(file);
    const int64_t nowNs = NowNs();
    std::time_t secs = static_cast<std::time_t>(nowNs / 1000000000);
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char stamp[48];
    size_t n = std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(stamp + n, sizeof(stamp) - n, ".%06lldZ",
                  static_cast<long long>((nowNs % 1000000000) / 1000));
    return std::string(stamp) + " " + std::string(LogLevelName(level)) +
           " pid=" + std::to_string(Utility::GetPid()) + " tid=" + std::to_string(Utility::GetTid()) + " " +
           file + ":" + std::to_string(line) + " " + message;
}

}  // namespace Varnis
