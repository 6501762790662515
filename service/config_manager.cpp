// Settings: parsing, validation and the process-wide manager.
#include "host_interface/config_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "host_interface/client_process.h"
#include "host_interface/utility.h"
#include "service/testing/faults.h"
#include "service/text_util.h"

namespace Varnis {
namespace {

constexpr uint32_t MAX_STACK_DEPTH = 64;

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) {
        return "";
    }
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> SplitComma(const std::string& s) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t pos = s.find(',', start);
        parts.push_back(Trim(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start)));
        if (pos == std::string::npos) {
            return parts;
        }
        start = pos + 1;
    }
}

bool ParseDepth(const std::string& text, uint32_t& out) {
    if (text.empty() || text.size() > 2 || !std::all_of(text.begin(), text.end(), ::isdigit)) {
        return false;
    }
    uint32_t v = static_cast<uint32_t>(std::stoul(text));
    if (v > MAX_STACK_DEPTH) {
        return false;
    }
    out = v;
    return true;
}

bool ParseOutput(const std::string& value, Config& cfg, std::string& reason) {
    if (value.empty()) {
        reason = "the folder path is empty";
        return false;
    }
    std::string path = value;
    if (path[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof(cwd)) == nullptr) {
            reason = "the current folder cannot be read to resolve a relative path";
            return false;
        }
        path = std::string(cwd) + "/" + path;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        reason = "'" + value + "' exists and is not a folder";
        return false;
    }
    cfg.output = path;
    return true;
}

bool ParseCallStack(const std::string& value, Config& cfg, std::string& reason) {
    uint32_t c = 0;
    uint32_t py = 0;
    bool seenC = false;
    bool seenPy = false;
    for (const std::string& part : SplitComma(value)) {
        size_t colon = part.find(':');
        std::string kind = Trim(part.substr(0, colon));
        std::string depth = colon == std::string::npos ? "" : Trim(part.substr(colon + 1));
        bool* seen = kind == "c" ? &seenC : (kind == "python" ? &seenPy : nullptr);
        if (seen == nullptr) {
            reason = "'" + part + "' is not c:N or python:M";
            return false;
        }
        if (*seen) {
            reason = "'" + kind + "' is given twice";
            return false;
        }
        if (!ParseDepth(depth, kind == "c" ? c : py)) {
            reason = "depth '" + depth + "' of '" + kind + "' is not a whole number from 0 to 64";
            return false;
        }
        *seen = true;
    }
    cfg.cStackDepth = c;
    cfg.pyStackDepth = py;
    return true;
}

bool ParseLevel(const std::string& value, Config& cfg, std::string& reason) {
    uint8_t mask = 0;
    for (const std::string& item : SplitComma(value)) {
        if (item == "0") {
            mask |= LEVEL_ADDR_INFO;
        } else if (item == "1") {
            mask |= LEVEL_WATCH;
        } else {
            reason = "'" + item + "' is not 0 or 1";
            return false;
        }
    }
    cfg.levelMask = mask;
    return true;
}

bool ParseLogLevel(const std::string& value, Config& cfg, std::string& reason) {
    std::string lower = Trim(value);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    for (uint8_t i = 0; i < 4; ++i) {
        if (lower == LOG_LEVEL_NAMES[i]) {
            cfg.logLevel = static_cast<LogLv>(i);
            return true;
        }
    }
    reason = "'" + value + "' is not one of debug, info, warn, error";
    return false;
}

}  // namespace

bool ParseConfig(const std::unordered_map<std::string, std::string>& kv, const Config& base, Config& out,
                 std::string& badKey, std::string& reason) {
    using Parser = bool (*)(const std::string&, Config&, std::string&);
    static const std::pair<const char*, Parser> parsers[] = {
        {"output", ParseOutput},
        {"call_stack", ParseCallStack},
        {"level", ParseLevel},
        {"log_level", ParseLogLevel},
    };
    // Sorted, so the key named in a refusal does not depend on hash order.
    std::vector<const std::pair<const std::string, std::string>*> items;
    for (const auto& item : kv) {
        items.push_back(&item);
    }
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });

    Config next = base;
    for (const auto* item : items) {
        Parser parser = nullptr;
        for (const auto& p : parsers) {
            if (item->first == p.first) {
                parser = p.second;
            }
        }
        if (parser == nullptr) {
            badKey = item->first;
            reason = "unknown setting (known: output, call_stack, level, log_level)";
            return false;
        }
        if (!parser(item->second, next, reason)) {
            badKey = item->first;
            return false;
        }
    }
    out = next;
    return true;
}

ConfigManager::ConfigManager()
    : levelMask_(config_.levelMask), logLevel_(static_cast<uint8_t>(config_.logLevel)) {
    BuiltFlag().store(true, std::memory_order_release);
}

bool ConfigManager::SetConfig(const std::unordered_map<std::string, std::string>& kv) try {
    Faults::Get().setConfigCalls.fetch_add(1);
    std::string badKey;
    std::string reason;
    bool accepted = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Config next;
        if (Faults::Get().refuseConfig.load()) {
            badKey = kv.empty() ? "" : kv.begin()->first;
            reason = "refused by a test hook";
        } else if (ParseConfig(kv, config_, next, badKey, reason)) {
            config_ = next;
            levelMask_.store(next.levelMask, std::memory_order_relaxed);
            logLevel_.store(static_cast<uint8_t>(next.logLevel), std::memory_order_relaxed);
            accepted = true;
        }
    }
    if (!accepted) {
        std::string line = "tarvex setting '" + badKey + "' refused: " + reason;
        SayOnStderr("Error", line);
        // To the log of a run folder only if one is made: a refusal is no reason to make one.
        ClientProcess::GetInstance(0).Log(LogLv::ERROR, line, "config_manager.cpp", __LINE__);
    }
    return accepted;
} catch (...) {
    Utility::ReportCaughtException("ConfigManager::SetConfig", "the settings were refused");
    return false;
}

Config ConfigManager::GetConfig() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

}  // namespace Varnis
