/*
 * Two text helpers that share no state. ToSafeString scans once, expands in place each byte found
 * in its table and steps past the expansion. ExtractAttrValueByKey uses only plain finds and never
 * parses braces or nesting.
 */
#include "utility/string_utility.h"

#include <unordered_map>

namespace Utility {

void ToSafeString(std::string& text) {
    static const std::unordered_map<char, std::string> escapes = {
        {'\n', "\\n"}, {'\f', "\\f"}, {'\r', "\\r"},       {'\b', "\\b"},
        {'\t', "\\t"}, {'\v', "\\v"}, {'\x7F', "\\u007F"},
    };
    size_t pos = 0;
    while (pos < text.size()) {
        auto it = escapes.find(text[pos]);
        if (it == escapes.end()) {
            ++pos;
            continue;
        }
        // Step over the inserted escape: none of its bytes is in the table anyway.
        text.replace(pos, 1, it->second);
        pos += it->second.size();
    }
}

std::string ExtractAttrValueByKey(const std::string& text, const std::string& key) {
    const std::string needle = key + ":";
    size_t found = text.find(needle);
    if (found == std::string::npos) {
        return {};
    }
    // The value starts just past the colon. For "{a:1,b:2}" and key "b", the needle is found at 5,
    // start is 7, there is no ',' after it and '}' is at 8, giving "2".
    size_t start = found + key.size() + 1;
    size_t end = text.find(',', start);
    if (end == std::string::npos) {
        end = text.find('}', start);
    }
    if (end == std::string::npos) {
        return {};
    }
    return text.substr(start, end - start);
}

}  // namespace Utility
