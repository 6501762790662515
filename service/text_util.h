// Small text helpers of the service.
#ifndef TARVEX_SERVICE_TEXT_UTIL_H
#define TARVEX_SERVICE_TEXT_UTIL_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utility/shared_helpers.h"

namespace Varnis {

// Length of the UTF-8 character that starts at `text[i]` (1 for ASCII), or 0 when no valid one does (a stray
// or missing continuation byte, an overlong form, a surrogate, beyond U+10FFFF).
size_t Utf8Length(const std::string& text, size_t i);

// Replaces control bytes (below 0x20, and 0x7F) with \n, \r, \t or \xNN so a record stays on one line,
// and bytes that are not part of a UTF-8 character with \xNN so it stays UTF-8.
void EscapeControlChars(std::string& text);

// Writes "[tarvex] <kind>: <text>" and a line end to standard error in one write, with the text's
// control characters escaped so that it stays one line.
void SayOnStderr(const char* kind, std::string text);

// Copies `text` into a caller's buffer of `len` bytes for a C entry point: at most len - 1 bytes and
// a terminating NUL. Returns the text's full length, so a caller can ask again with room enough.
size_t CopyToBuffer(const std::string& text, char* buf, size_t len);

// "0x" and the address in lower-case hex.
std::string FormatPtr(uint64_t addr);

// Percent-encodes '%', ',', ':', '{' and '}' so a value cannot break the {key:value,...} form, control
// bytes, and bytes that are not part of a UTF-8 character so the stored text is UTF-8.
std::string EncodeAttrValue(const std::string& value);

// {key:value,key:value} with every value encoded; "{}" when empty.
std::string FormatAttr(const std::vector<std::pair<std::string, std::string>>& items);

// Appends the items of Attr given as "key\tvalue" lines (how callers hand over more Attr items); a
// line without a key and a tab is skipped.
void AppendAttrLines(std::string_view text, std::vector<std::pair<std::string, std::string>>& items);

}  // namespace Varnis

#endif
