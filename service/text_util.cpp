/*
 * Text helpers for rows and messages: UTF-8 checking, two escapings, copying into C buffers,
 * pointer formatting, and building and parsing attribute text. Both escapings go through
 * AppendEscaped, which keeps each valid multi-byte UTF-8 character and hands every other byte to a
 * callback, so only ASCII bytes and bytes outside a valid character are ever rewritten.
 */
#include "service/text_util.h"

#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Varnis {

// Gives the length of the valid UTF-8 character starting at i, which must be below text.size(). It
// returns 1 for ASCII and 0 for a bad lead byte, a cut-off sequence or a bad continuation byte.
// The second-byte ranges reject overlong forms, surrogates (ED above 9F) and code points past
// U+10FFFF (F4 above 8F); for example C3 A9 gives 2, and a lone C3 at the end gives 0.
size_t Utf8Length(const std::string& text, size_t i) {
    const auto byte = [&text](size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    unsigned char low = 0x80;  // allowed range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size check comes first, so no byte past the end is read.
    if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    for (size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

namespace {

// Appends `text` to `out`: each multi-byte UTF-8 character unchanged, and each other byte as
// `onByte(byte, invalid, out)` writes it (invalid: not part of a valid UTF-8 character).
template <typename OnByte>
void AppendEscaped(const std::string& text, std::string& out, OnByte&& onByte) {
    out.reserve(out.size() + text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t length = Utf8Length(text, i);
        if (length > 1) {
            out.append(text, i, length);
            i += length;
        } else {
            onByte(static_cast<unsigned char>(text[i]), length == 0, out);
            ++i;
        }
    }
}

void AppendHex(std::string& out, const char* prefix, unsigned char c, const char* digits) {
    out += prefix;
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
}

bool IsControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

}  // namespace

void EscapeControlChars(std::string& text) {
    std::string out;
    AppendEscaped(text, out, [](unsigned char c, bool invalid, std::string& to) {
        if (!invalid && !IsControl(c)) {
            to.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            to += "\\n";
        } else if (c == '\r') {
            to += "\\r";
        } else if (c == '\t') {
            to += "\\t";
        } else {
            AppendHex(to, "\\x", c, "0123456789abcdef");
        }
    });
    text.swap(out);
}

void SayOnStderr(const char* kind, std::string text) {
    EscapeControlChars(text);
    const std::string line = std::string("[tarvex] ") + kind + ": " + text + "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        // Loops over partial writes and retries on EINTR; any other failure, or a zero-byte write,
        // drops the rest of the line.
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Copies at most len-1 bytes plus a terminating NUL but returns the full length, so a result of
// len or more means the text was cut: "abcdef" with len 4 leaves "abc" and returns 6.
size_t CopyToBuffer(const std::string& text, char* buf, size_t len) {
    if (buf != nullptr && len > 0) {
        const size_t n = text.size() < len - 1 ? text.size() : len - 1;
        std::memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return text.size();
}

std::string FormatPtr(uint64_t addr) {
    char buf[24];
    std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(addr));
    return buf;
}

// Percent-encodes, in uppercase hex, the separators FormatAttr uses, the percent sign, control
// bytes and invalid bytes, so "a,b" becomes a%2Cb; keys are written unencoded.
std::string EncodeAttrValue(const std::string& value) {
    std::string out;
    AppendEscaped(value, out, [](unsigned char c, bool invalid, std::string& to) {
        const bool special = c == '%' || c == ',' || c == ':' || c == '{' || c == '}';
        if (invalid || special || IsControl(c)) {
            AppendHex(to, "%", c, "0123456789ABCDEF");
        } else {
            to.push_back(static_cast<char>(c));
        }
    });
    return out;
}

std::string FormatAttr(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string out = "{";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i != 0) {
            out.push_back(',');
        }
        out += items[i].first;
        out.push_back(':');
        out += EncodeAttrValue(items[i].second);
    }
    out.push_back('}');
    return out;
}

// Adds one item per key-tab-value line, splitting at the first tab so the value may hold tabs.
// Lines without a tab, or with an empty key, are skipped, and a last line without a newline still
// counts.
void AppendAttrLines(std::string_view text, std::vector<std::pair<std::string, std::string>>& items) {
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        const size_t tab = line.find('\t');
        if (tab != std::string_view::npos && tab != 0) {
            items.emplace_back(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
        }
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

}  // namespace Varnis
