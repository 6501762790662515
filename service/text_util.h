// Small text helpers of the service.
#ifndef TARVEX_SERVICE_TEXT_UTIL_H
#define TARVEX_SERVICE_TEXT_UTIL_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Varnis {

// Replaces control bytes (below 0x20, and 0x7F) with \n, \r, \t or \xNN so a record stays on one line.
void EscapeControlChars(std::string& text);

// Writes "[tarvex] <kind>: <text>" and a line end to standard error in one write, with the text's
// control characters escaped so that it stays one line.
void SayOnStderr(const char* kind, std::string text);

// "0x" and the address in lower-case hex.
std::string FormatPtr(uint64_t addr);

// Percent-encodes '%', ',', ':', '{' and '}' so a value cannot break the {key:value,...} form.
std::string EncodeAttrValue(const std::string& value);

// {key:value,key:value} with every value encoded; "{}" when empty.
std::string FormatAttr(const std::vector<std::pair<std::string, std::string>>& items);

// Wall-clock nanoseconds since the Unix epoch.
int64_t NowNs();

}  // namespace Varnis

#endif
