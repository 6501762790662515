// Settings: parsing, validation and the process-wide manager.
#include "host_interface/config_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "host_interface/client_process.h"
#include "host_interface/utility.h"
#include "service/memory/memory_switch.h"
#include "service/test_points.h"
#include "service/text_util.h"

namespace Varnis {
namespace {

// The upper bound for both the c and python depths. ParseDepth's two-digit limit already stops at
// 99, so this check refuses 65 to 99.
constexpr uint32_t MAX_STACK_DEPTH = 64;

// Strips only spaces and tabs from both ends, so other whitespace such as a newline is kept. A
// text of nothing but blanks becomes empty.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) {
        return "";
    }
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Always yields at least one part, each trimmed: "" gives one empty part, "a, ,b" gives a, empty,
// b, and a trailing comma adds an empty last part. Each caller meets such empty items and refuses
// them.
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

// Takes one or two digits with no sign or blank, at most MAX_STACK_DEPTH: "7" and "64" pass, while
// "065", "+5" and "70" are refused. `out` is written only on success.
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

// A relative path is made absolute against the current folder when the setting is parsed. So
// "runs" set while in /data becomes /data/runs, and later folder changes do not move it. A path
// that does not exist yet is accepted; only an existing non-folder is refused.
bool ParseOutput(const std::string& value, Config& cfg, std::string& reason) {
    if (value.empty()) {
        reason = "the folder path is empty";
        return false;
    }
    std::string path = value;
    if (path[0] != '/') {
        // getcwd fails, among other cases, when the current folder's path needs more than 4096
        // bytes; the setting is then refused.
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

// Shows the resolved absolute path, not the text that was given.
std::string ShowOutput(const Config& cfg) {
    return cfg.output;
}

// Parts may come in either order, each kind at most once. A kind left out gets depth 0, since both
// fields are written from locals that start at 0: "python:5" sets c to 0 and python to 5. Kinds
// match case-sensitively after trimming, and an empty value fails as an unknown part.
bool ParseCallStack(const std::string& value, Config& cfg, std::string& reason) {
    uint32_t c = 0;
    uint32_t py = 0;
    bool seenC = false;
    bool seenPy = false;
    for (const std::string& part : SplitComma(value)) {
        size_t colon = part.find(':');
        std::string kind = Trim(part.substr(0, colon));
        std::string depth = colon == std::string::npos ? "" : Trim(part.substr(colon + 1));
        // Points at the seen-flag of the kind, so the duplicate check and its marking share one
        // path for both kinds.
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

std::string ShowCallStack(const Config& cfg) {
    return "c:" + std::to_string(cfg.cStackDepth) + ",python:" + std::to_string(cfg.pyStackDepth);
}

constexpr int LEVEL_SLOTS = 8;  // bits of Config::levelMask

// The levels set in `mask`, each as `separator(level, isLast)` and the level's number.
template <typename Separator>
std::string LevelList(uint8_t mask, Separator separator) {
    std::string text;
    for (int level = 0; level < LEVEL_SLOTS; ++level) {
        if ((mask & LevelBit(level)) != 0) {
            // `last` is true when shifting the mask down by the level leaves exactly 1, that is,
            // when no set bit lies above this level. For a mask with bits 0 to 2 and the refusal's
            // separator, the pieces are "0", ", 1" and " or 2", giving "0, 1 or 2".
            text += separator(text.empty(), (mask >> level) == 1) + std::to_string(level);
        }
    }
    return text;
}

// Each item must be one digit naming a level that AllLevels() holds. The mask is built afresh, so
// the value replaces the levels held before rather than adding to them. Repeats are accepted
// ("1,1" is the same as "1"), and an empty value fails because its one empty item is not a digit.
bool ParseLevel(const std::string& value, Config& cfg, std::string& reason) {
    uint8_t mask = 0;
    for (const std::string& item : SplitComma(value)) {
        // Confines the digit to 0 to 7 before LevelBit sees it.
        const bool digit = item.size() == 1 && item[0] >= '0' && item[0] < '0' + LEVEL_SLOTS;
        if (!digit || (AllLevels() & LevelBit(item[0] - '0')) == 0) {
            // "'3' is not 0 or 1": the levels that some record family is turned on with.
            reason = "'" + item + "' is not " + LevelList(AllLevels(), [](bool first, bool last) {
                         return first ? "" : last ? " or " : ", ";
                     });
            return false;
        }
        mask |= LevelBit(item[0] - '0');
    }
    cfg.levelMask = mask;
    return true;
}

// Comma-joined in rising order, the form ParseLevel reads back: levels 0 and 2 show as "0,2".
std::string ShowLevel(const Config& cfg) {
    return LevelList(cfg.levelMask, [](bool first, bool /*last*/) { return first ? "" : ","; });
}

// The index of `value` (trimmed, any case) among `names`, or -1.
template <typename Name, size_t N>
int IndexOfName(const std::string& value, const Name (&names)[N]) {
    // Case and surrounding blanks are ignored, so " Info " finds "info". The index is the answer,
    // so callers that cast it to an enum rely on the name array listing names in that enum's
    // order.
    std::string lower = Trim(value);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    for (size_t i = 0; i < N; ++i) {
        if (lower == names[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool ParseLogLevel(const std::string& value, Config& cfg, std::string& reason) {
    const int index = IndexOfName(value, LOG_LEVEL_NAMES);
    if (index < 0) {
        reason = "'" + value + "' is not one of debug, info, warn, error";
        return false;
    }
    cfg.logLevel = static_cast<LogLv>(index);
    return true;
}

std::string ShowLogLevel(const Config& cfg) {
    return std::string(LogLevelName(cfg.logLevel));
}

// A name's position is its MemoryMode value: ParseMemory casts the index to the enum and
// ShowMemory indexes by it, so this order and the enum's must agree.
constexpr const char* MEMORY_MODE_NAMES[] = {"off", "torch", "all"};

bool ParseMemory(const std::string& value, Config& cfg, std::string& reason) {
    const int index = IndexOfName(value, MEMORY_MODE_NAMES);
    if (index < 0) {
        reason = "'" + value + "' is not one of torch, all, off";
        return false;
    }
    cfg.memory = static_cast<MemoryMode>(index);
    return true;
}

std::string ShowMemory(const Config& cfg) {
    return MEMORY_MODE_NAMES[static_cast<uint8_t>(cfg.memory)];
}

// Smaller heap blocks are many and say little about where memory goes; 1 GiB as the bound keeps a
// typo from silently recording nothing.
constexpr uint64_t MAX_MEMORY_MIN_BYTES = uint64_t{1} << 30;

bool ParseMemoryMinBytes(const std::string& value, Config& cfg, std::string& reason) {
    const std::string text = Trim(value);
    // The ten-digit cap keeps stoull from overflowing before the range check. "0" and "1073741825"
    // are refused, "4096" passes, and leading zeros are allowed, so "0064" is 64.
    if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), ::isdigit) ||
        std::stoull(text) == 0 || std::stoull(text) > MAX_MEMORY_MIN_BYTES) {
        reason = "'" + value + "' is not a whole number of bytes from 1 to " + std::to_string(MAX_MEMORY_MIN_BYTES);
        return false;
    }
    cfg.memoryMinBytes = std::stoull(text);
    return true;
}

std::string ShowMemoryMinBytes(const Config& cfg) {
    return std::to_string(cfg.memoryMinBytes);
}

// A whole number without sign, at most 18 digits so it never overflows.
bool ParseCount(const std::string& text, int64_t& out) {
    // 18 digits reach at most 999999999999999999, below the int64_t maximum, so stoll cannot
    // overflow. "-1" and "1e3" fail the digit test.
    if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), ::isdigit)) {
        return false;
    }
    out = std::stoll(text);
    return true;
}

bool ParseSteps(const std::string& value, Config& cfg, std::string& reason) {
    std::vector<std::pair<int64_t, int64_t>> windows;
    // "all" or a blank value stores an empty list, which stands for every step and shows back as
    // "all". The word is matched case-sensitively.
    if (Trim(value) != "all" && !Trim(value).empty()) {
        for (const std::string& part : SplitComma(value)) {
            const size_t colon = part.find(':');
            int64_t first = 0;
            // -1 marks an open window (A:), so an open window never fails the B-not-below-A check.
            int64_t last = -1;
            const std::string tail = colon == std::string::npos ? "" : Trim(part.substr(colon + 1));
            // Each part needs a colon and a count before it; the count after it is optional. "3:7"
            // gives (3,7) and "3:" gives (3,-1), while "7:3" and "5" are refused.
            if (colon == std::string::npos || !ParseCount(Trim(part.substr(0, colon)), first) ||
                (!tail.empty() && !ParseCount(tail, last)) || (last >= 0 && last < first)) {
                reason = "'" + part + "' is not A:B (steps A to B, B not below A) or A: (from step A on)";
                return false;
            }
            windows.emplace_back(first, last);
        }
    }
    // Sorted by first step, then by last, so "10:20, 0:5, 30:" is stored and shown as
    // "0:5,10:20,30:". Overlapping windows are kept as given, not merged.
    std::sort(windows.begin(), windows.end());
    cfg.stepWindows = windows;
    return true;
}

// An open window shows with nothing after its colon, the form ParseSteps reads back.
std::string ShowSteps(const Config& cfg) {
    std::string text;
    for (const auto& window : cfg.stepWindows) {
        text += (text.empty() ? "" : ",") + std::to_string(window.first) + ":" +
                (window.second < 0 ? std::string() : std::to_string(window.second));
    }
    return text.empty() ? "all" : text;
}

bool ParseSkipImports(const std::string& value, Config& cfg, std::string& reason) {
    static const char* const names[] = {"off", "on"};
    const int index = IndexOfName(value, names);
    if (index < 0) {
        reason = "'" + value + "' is not on or off";
        return false;
    }
    // Index 1 ("on") turns the skipping on; as with the other word settings, matching ignores case
    // and surrounding blanks.
    cfg.skipImports = index == 1;
    return true;
}

std::string ShowSkipImports(const Config& cfg) {
    return cfg.skipImports ? "on" : "off";
}

// A comma list of file or module prefixes; "none" or nothing: an empty list.
bool ParsePrefixes(const std::string& value, std::vector<std::string>& out, std::string& reason) {
    std::vector<std::string> prefixes;
    // "none" is matched case-sensitively after trimming. Each prefix is kept as SplitComma trimmed
    // it, and `out` is replaced only when every part is non-empty.
    if (Trim(value) != "none" && !Trim(value).empty()) {
        for (const std::string& part : SplitComma(value)) {
            if (part.empty()) {
                reason = "an empty prefix in '" + value + "'";
                return false;
            }
            prefixes.push_back(part);
        }
    }
    out = prefixes;
    return true;
}

std::string ShowPrefixes(const std::vector<std::string>& prefixes) {
    std::string text;
    for (const std::string& prefix : prefixes) {
        text += (text.empty() ? "" : ",") + prefix;
    }
    return text.empty() ? "none" : text;
}

bool ParseInclude(const std::string& value, Config& cfg, std::string& reason) {
    return ParsePrefixes(value, cfg.include, reason);
}

std::string ShowInclude(const Config& cfg) {
    return ShowPrefixes(cfg.include);
}

bool ParseExclude(const std::string& value, Config& cfg, std::string& reason) {
    return ParsePrefixes(value, cfg.exclude, reason);
}

std::string ShowExclude(const Config& cfg) {
    return ShowPrefixes(cfg.exclude);
}

constexpr int64_t MAX_CALL_DEPTH = 100000;

bool ParseMaxDepth(const std::string& value, Config& cfg, std::string& reason) {
    int64_t depth = 0;
    // Zero is accepted and means no limit; values above 100000, signs and inner blanks are
    // refused. Below this bound, the cast to uint32_t cannot truncate.
    if (!ParseCount(Trim(value), depth) || depth > MAX_CALL_DEPTH) {
        reason = "'" + value + "' is not a whole number from 0 (no limit) to " + std::to_string(MAX_CALL_DEPTH);
        return false;
    }
    cfg.maxDepth = static_cast<uint32_t>(depth);
    return true;
}

std::string ShowMaxDepth(const Config& cfg) {
    return std::to_string(cfg.maxDepth);
}

// A duration: a whole number with the unit ns, us, ms or s (a bare number is in microseconds).
bool ParseMinDuration(const std::string& value, Config& cfg, std::string& reason) {
    static const struct {
        const char* suffix;
        int64_t ns;
    } units[] = {{"ns", 1}, {"us", 1000}, {"ms", 1000000}, {"s", 1000000000}};
    const std::string text = Trim(value);
    // Splits the text into a leading run of digits and the rest, which is trimmed and taken as the
    // unit: "2 ms" gives count 2 and unit "ms".
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
        ++digits;
    }
    const std::string unit = Trim(text.substr(digits));
    int64_t count = 0;
    // A bare number means microseconds. A unit that is none of the four leaves scale at 0, which
    // the check below refuses, so "5min" fails.
    int64_t scale = unit.empty() ? 1000 : 0;
    for (const auto& u : units) {
        scale = unit == u.suffix ? u.ns : scale;
    }
    // Ten minutes as the bound keeps a typo from storing no call at all.
    constexpr int64_t MAX_NS = int64_t{600} * 1000000000;
    // Dividing the bound rather than multiplying the count avoids overflow: with "s", MAX_NS /
    // scale is 600, so "600s" passes and "601s" fails. An empty digit run fails in ParseCount, and
    // "50" stores 50000 ns.
    if (!ParseCount(text.substr(0, digits), count) || scale == 0 || count > MAX_NS / scale) {
        reason = "'" + value + "' is not a duration such as 50us, 2ms or 0 (a whole number and ns, us, ms or s)";
        return false;
    }
    cfg.minDurationNs = static_cast<uint64_t>(count * scale);
    return true;
}

std::string ShowMinDuration(const Config& cfg) {
    // Always shown in nanoseconds, which ParseMinDuration reads back: 2ms shows as "2000000ns".
    return cfg.minDurationNs == 0 ? "0" : std::to_string(cfg.minDurationNs) + "ns";
}

// A run folder smaller than this could not hold its own tables and a first transaction (pages are
// 64 KiB), so a smaller limit would only ever stop everything.
constexpr uint64_t MIN_MAX_DISK = uint64_t{1} << 20;

// "0" or "off" (no limit), or bytes with an optional binary unit: 512M, 2G, 1.5G.
bool ParseMaxDisk(const std::string& value, Config& cfg, std::string& reason) {
    std::string text = Trim(value);
    // Upper-cased first, so units and "off" match in any case. "GiB", "GB" and "G" all mean 2^30:
    // the suffix is always binary.
    std::transform(text.begin(), text.end(), text.begin(), ::toupper);
    if (text == "0" || text == "OFF") {
        cfg.maxDisk = 0;
        return true;
    }
    // Strips at most one of "IB" or "B", tried in that order, and only when a character remains
    // before it. "2GIB" becomes "2G" and "512MB" becomes "512M", while a lone "B" stays and fails
    // as a number.
    for (const char* unit : {"IB", "B"}) {
        const size_t n = std::strlen(unit);
        if (text.size() > n && text.compare(text.size() - n, n, unit) == 0) {
            text.resize(text.size() - n);
            break;
        }
    }
    double scale = 1;
    const std::string units = "KMGT";
    if (!text.empty() && units.find(text.back()) != std::string::npos) {
        // K, M, G and T sit at positions 0 to 3, so the shift is 10, 20, 30 or 40 bits. "1.5G"
        // becomes 1.5 times 1073741824, that is, 1610612736 bytes.
        scale = static_cast<double>(uint64_t{1} << (10 * (units.find(text.back()) + 1)));
        text.pop_back();
    }
    // Allows at most 16 characters of digits and one dot, and not the dot alone, so stod does not
    // throw. "5." and ".5" pass as numbers, but "1.2.3" fails.
    const bool number = !text.empty() && text.size() <= 16 &&
                        text.find_first_not_of("0123456789.") == std::string::npos &&
                        std::count(text.begin(), text.end(), '.') <= 1 && text != ".";
    const double bytes = number ? std::stod(text) * scale : 0;
    // After scaling, the size must reach MIN_MAX_DISK: "1M" is exactly 1048576 and passes, while
    // "1023K" and a bare "1000000" fail. The cast below drops fractions of a byte.
    if (!number || bytes < static_cast<double>(MIN_MAX_DISK) || bytes > 1e18) {
        reason = "'" + value + "' is not 0, off, or a size of at least 1M (bytes, or with K, M, G or T)";
        return false;
    }
    cfg.maxDisk = static_cast<uint64_t>(bytes);
    return true;
}

std::string ShowMaxDisk(const Config& cfg) {
    return std::to_string(cfg.maxDisk);
}

// Every setting, one line each: what parses it, what shows it back, and for people the values it
// takes and what it means. Refusals name the keys in this order, and the package reads the table
// (varnis_settings) for the README's table and the options of `tarvex run`. A setting's default is
// what its field of Config starts with.
struct Setting {
    const char* key;
    // Each parse function writes only its own setting's fields, and only when it answers true; on
    // false it fills `reason` instead.
    bool (*parse)(const std::string& value, Config& cfg, std::string& reason);
    std::string (*show)(const Config& cfg);
    const char* values;
    const char* meaning;
};

// Keys are matched exactly and case-sensitively, so "Output" is an unknown setting.
constexpr Setting SETTINGS[] = {
    {"output", ParseOutput, ShowOutput,
     "folder path (a relative path is taken from the current folder when set)", "where run folders go"},
    {"call_stack", ParseCallStack, ShowCallStack, "c:N,python:M, either part optional, N and M from 0 to 64",
     "native and Python frames attached to each varnis_dump event (in Attr)"},
    {"level", ParseLevel, ShowLevel, "comma list of 0, 1 and 2",
     "event families recorded in varnis_dump: 0 = address and owner reports and owner scopes, 1 = watch and "
     "dump events, 2 = memory events"},
    {"log_level", ParseLogLevel, ShowLogLevel, "debug, info, warn, error",
     "lowest level written to tarvex.log"},
    {"memory", ParseMemory, ShowMemory, "torch, all, off",
     "allocations recorded as memory events while tracing: PyTorch's CPU allocator (pool TORCH), with all "
     "also every native heap block of at least memory_min_bytes (pool HEAP)"},
    {"memory_min_bytes", ParseMemoryMinBytes, ShowMemoryMinBytes, "whole number of bytes from 1 to 1073741824",
     "smallest native heap block recorded when memory is all"},
    {"steps", ParseSteps, ShowSteps, "all, or a comma list of A:B (steps A to B) and A: (from step A on)",
     "steps whose calls go to python_trace (counted from 0, ended by tarvex.step()); memory and other events are "
     "recorded in every step"},
    {"skip_imports", ParseSkipImports, ShowSkipImports, "on, off",
     "leave out of python_trace every call made inside the import machinery (module bodies run by import)"},
    {"include", ParseInclude, ShowInclude, "none, or a comma list of file path or module prefixes",
     "only calls of functions in these files or modules go to python_trace (built-ins: by their caller)"},
    {"exclude", ParseExclude, ShowExclude, "none, or a comma list of file path or module prefixes",
     "calls of functions in these files or modules stay out of python_trace (their callees are judged alone)"},
    {"max_depth", ParseMaxDepth, ShowMaxDepth, "whole number, 0 for no limit",
     "deepest call stored in python_trace (Python and built-in calls count, from where the call tracer began or "
     "the step window opened); deeper calls are left out with everything they call"},
    {"min_duration", ParseMinDuration, ShowMinDuration, "a duration such as 0, 50us, 2ms (bare number: us)",
     "shortest finished call stored in python_trace"},
    {"max_disk", ParseMaxDisk, ShowMaxDisk, "0 or off (no limit), or a size such as 500M or 2G (at least 1M)",
     "most disk a run folder may take (database, its log, dumps, tarvex.log): call rows stop when a tenth of it "
     "(at least 8M, at most half) is left, events when it is reached"},
};

// A comma-and-space list of every key in table order, used by the unknown-setting refusal.
std::string KnownKeys() {
    std::string keys;
    for (const Setting& setting : SETTINGS) {
        keys += (keys.empty() ? "" : ", ") + std::string(setting.key);
    }
    return keys;
}

}  // namespace

// All or nothing: settings are applied to a copy of `base`, and `out` is written only when every
// key parses, so after a refusal `out` keeps what it held. Keys not in `kv` keep their values from
// `base`, and an empty map yields `base` itself.
bool ParseConfig(const std::unordered_map<std::string, std::string>& kv, const Config& base, Config& out,
                 std::string& badKey, std::string& reason) {
    // Sorted, so the key named in a refusal does not depend on hash order.
    std::vector<const std::pair<const std::string, std::string>*> items;
    for (const auto& item : kv) {
        items.push_back(&item);
    }
    // With two bad keys "zeta" and "alpha", the refusal always names "alpha".
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });

    Config next = base;
    for (const auto* item : items) {
        const Setting* setting = std::find_if(std::begin(SETTINGS), std::end(SETTINGS),
                                              [item](const Setting& s) { return item->first == s.key; });
        if (setting == std::end(SETTINGS)) {
            badKey = item->first;
            reason = "unknown setting (known: " + KnownKeys() + ")";
            return false;
        }
        // A parser's refusal keeps its own reason; only the key is added here.
        if (!setting->parse(item->second, next, reason)) {
            badKey = item->first;
            return false;
        }
    }
    out = next;
    return true;
}

// One key=value line per setting, in table order, each value in its setting's Show form.
std::string ShowConfig(const Config& config) {
    std::string text;
    for (const Setting& setting : SETTINGS) {
        text += std::string(setting.key) + "=" + setting.show(config) + "\n";
    }
    return text;
}

// Four tab-separated columns per setting: key, accepted values, default and meaning. The default
// comes from a freshly built Config, not from the settings in force.
std::string DescribeSettings() {
    const Config defaults;
    std::string text;
    for (const Setting& setting : SETTINGS) {
        text += std::string(setting.key) + "\t" + setting.values + "\t" + setting.show(defaults) + "\t" +
                setting.meaning + "\n";
    }
    return text;
}

// The atomics mirror fields of config_, so readers of the level mask and log level need not take
// mutex_. The flag is stored with release order, so a thread that reads it true with acquire order
// also sees these members built.
ConfigManager::ConfigManager()
    : levelMask_(config_.levelMask), logLevel_(static_cast<uint8_t>(config_.logLevel)) {
    BuiltFlag().store(true, std::memory_order_release);
}

bool ConfigManager::SetConfig(const std::unordered_map<std::string, std::string>& kv) try {
    TARVEX_TEST_POINT(Faults::Get().setConfigCalls.fetch_add(1));
    std::string badKey;
    std::string reason;
    bool accepted = false;
    {
        // Parsing and storing happen under one lock, so each of two concurrent calls starts from
        // the settings the other left, and neither change is lost.
        std::lock_guard<std::mutex> lock(mutex_);
        Config next;
        if (TARVEX_TEST_FAULT(Faults::Get().refuseConfig.load())) {
            // The key named by this refusal is whichever one the map yields first, which depends
            // on hash order.
            badKey = kv.empty() ? "" : kv.begin()->first;
            reason = "refused by a test hook";
        } else if (ParseConfig(kv, config_, next, badKey, reason)) {
            config_ = next;
            // Relaxed stores give no ordering among the three atomics; a reader that needs several
            // settings consistent with each other gets them together from GetConfig.
            levelMask_.store(next.levelMask, std::memory_order_relaxed);
            logLevel_.store(static_cast<uint8_t>(next.logLevel), std::memory_order_relaxed);
            maxDisk_.store(next.maxDisk, std::memory_order_relaxed);
            accepted = true;
        }
    }
    // Runs only after the lock is released and only for an accepted change; on a refusal, config_
    // and the atomics stay as they were.
    if (accepted) {
        UpdateMemoryCapture();  // the pools, the stacks, the level or the run may have changed
    } else {
        std::string line = "tarvex setting '" + badKey + "' refused: " + reason;
        SayOnStderr("Error", line);
        // To the log of a run folder only if one is made: a refusal is no reason to make one.
        ClientProcess::GetInstance(0).Log(LogLv::ERROR, line, "config_manager.cpp", __LINE__);
    }
    return accepted;
} catch (...) {
    // A thrown exception is reported here, and the call answers false.
    Utility::ReportCaughtException("ConfigManager::SetConfig", "the settings were refused");
    return false;
}

// A copy taken under the lock, so the caller sees the settings as one SetConfig left them, never a
// mix of two.
Config ConfigManager::GetConfig() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

}  // namespace Varnis
