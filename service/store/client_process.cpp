#include "host_interface/client_process.h"

#include <cstdio>
#include <ctime>

#include "host_interface/config_manager.h"
#include "host_interface/utility.h"
#include "service/store/run_store.h"
#include "service/text_util.h"

namespace Varnis {

ClientProcess& ClientProcess::GetInstance(VarnisCommType /*type*/) {
    static ClientProcess instance;
    return instance;
}

namespace {

std::string FormatLogLine(LogLv level, int64_t nowNs, int64_t pid, uint64_t tid, std::string message,
                          std::string file, unsigned line) {
    // A message's own line end is not a second one; anything else that would split the record is escaped.
    if (!message.empty() && message.back() == '\n') {
        message.pop_back();
    }
    EscapeControlChars(message);
    EscapeControlChars(file);
    std::time_t secs = static_cast<std::time_t>(nowNs / 1000000000);
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char stamp[48];
    size_t n = std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(stamp + n, sizeof(stamp) - n, ".%06lldZ",
                  static_cast<long long>((nowNs % 1000000000) / 1000));
    std::string level_name(LogLevelName(level));
    return std::string(stamp) + " " + level_name + " pid=" + std::to_string(pid) +
           " tid=" + std::to_string(tid) + " " + file + ":" + std::to_string(line) + " " + message;
}

}  // namespace

void ClientProcess::Log(LogLv level, std::string message, std::string file, unsigned line) try {
    if (static_cast<uint8_t>(level) < static_cast<uint8_t>(ConfigManager::Instance().GetLogLevel())) {
        return;
    }
    std::string record = FormatLogLine(level, NowNs(), Utility::GetPid(), Utility::GetTid(),
                                       std::move(message), std::move(file), line);
    if (Run* run = CurrentRun()) {
        run->WriteLog(record);
    }
} catch (...) {
    Utility::ReportCaughtException("ClientProcess::Log", "log records are lost");
}

}  // namespace Varnis
