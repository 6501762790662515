#include "host_interface/client_process.h"

#include "host_interface/config_manager.h"
#include "host_interface/utility.h"
#include "service/store/log_record.h"
#include "service/store/run_store.h"

namespace Varnis {

ClientProcess& ClientProcess::GetInstance(VarnisCommType /*type*/) {
    static ClientProcess instance;
    return instance;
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
