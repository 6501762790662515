#include "host_interface/client_process.h"

#include <cstdio>
#include <ctime>

#include "host_interface/config_manager.h"
#include "host_interface/utility.h"
#include "service/store/log_record.h"
#include "service/store/run_store.h"
#include "service/text_util.h"

namespace Varnis {

ClientProcess& ClientProcess::GetInstance(VarnisCommType /*type*/) {
    static ClientProcess instance;
    return instance;
}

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

void ClientProcess::Log(LogLv level, std::string message, std::string file, unsigned line) try {
    if (static_cast<uint8_t>(level) < static_cast<uint8_t>(ConfigManager::Instance().GetLogLevel())) {
        return;
    }
    // Never makes a run folder: before there is one, the record waits for it in memory.
    if (Run* run = CurrentRun()) {
        run->WriteLog(FormatLogRecord(level, std::move(message), std::move(file), line));
    }
} catch (...) {
    Utility::ReportCaughtException("ClientProcess::Log", "log records are lost");
}

}  // namespace Varnis
