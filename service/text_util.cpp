#include "service/text_util.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace Varnis {

void EscapeControlChars(std::string& text) {
    std::string out;
    bool changed = false;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7F) {
            if (changed) {
                out.push_back(static_cast<char>(c));
            }
            continue;
        }
        if (!changed) {
            out.assign(text, 0, i);
            changed = true;
        }
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                char buf[8];
                std::snprintf(buf, sizeof(buf), "\\x%02x", c);
                out += buf;
            }
        }
    }
    if (changed) {
        text.swap(out);
    }
}

void SayOnStderr(const char* kind, std::string text) {
    EscapeControlChars(text);
    const std::string line = std::string("[tarvex] ") + kind + ": " + text + "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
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

std::string FormatPtr(uint64_t addr) {
    char buf[24];
    std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(addr));
    return buf;
}

std::string EncodeAttrValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '%':
                out += "%25";
                break;
            case ',':
                out += "%2C";
                break;
            case ':':
                out += "%3A";
                break;
            case '{':
                out += "%7B";
                break;
            case '}':
                out += "%7D";
                break;
            default:
                out.push_back(c);
        }
    }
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

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace Varnis
