// How the service keeps arbitrary bytes out of the Attr form and off a second log line.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "service/text_util.h"

namespace {

// Each row holds one input and what each of the two encoders must make of it; name only labels the
// instantiated test.
struct TextCase {
    const char* name;
    std::string input;
    std::string attrValue;  // EncodeAttrValue
    std::string logText;    // EscapeControlChars
};

// Lets gtest print a case as its name alone, so a failing parameter is not shown as raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class TextTable : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextTable, AttrValueIsEncoded) {
    EXPECT_EQ(Varnis::EncodeAttrValue(GetParam().input), GetParam().attrValue);
}

// EscapeControlChars rewrites its argument in place, so the input is copied into a local first.
TEST_P(TextTable, LogTextIsEscaped) {
    std::string text = GetParam().input;
    Varnis::EscapeControlChars(text);
    EXPECT_EQ(text, GetParam().logText);
}

// The rows show form characters and control bytes percent-encoded with uppercase hex for Attr
// values but left alone or written as lowercase \x escapes for log text. Nul needs an explicit
// length of 3 or the literal stops at the zero. CutSequenceBeforeAscii splits its literal so that
// a is not read as a further hex digit. The lambda turns each name into the test name, so names
// must stay unique.
INSTANTIATE_TEST_SUITE_P(
    Table, TextTable,
    ::testing::Values(
        TextCase{"Plain", "job@stage", "job@stage", "job@stage"},
        TextCase{"FormCharacters", "%,:{}", "%25%2C%3A%7B%7D", "%,:{}"},
        TextCase{"Nul", std::string("a\0b", 3), "a%00b", "a\\x00b"},
        TextCase{"ControlBytes", "\x01\t\n\x1B\x1F\x7F", "%01%09%0A%1B%1F%7F", "\\x01\\t\\n\\x1b\\x1f\\x7f"},
        TextCase{"Utf8Stays", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
                 "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
                 "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        // A lone surrogate as "surrogatepass" writes it: not UTF-8.
        TextCase{"Surrogate", "x\xED\xA0\x80y", "x%ED%A0%80y", "x\\xed\\xa0\\x80y"},
        TextCase{"LoneContinuation", "\x80", "%80", "\\x80"},
        TextCase{"CutSequence", "\xE2\x82", "%E2%82", "\\xe2\\x82"},
        TextCase{"CutSequenceBeforeAscii",
                 "\xE2\x82"
                 "a",
                 "%E2%82a", "\\xe2\\x82a"},
        TextCase{"Overlong", "\xC0\xAF\xE0\x80\xAF", "%C0%AF%E0%80%AF", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        TextCase{"BeyondUnicode", "\xF4\x90\x80\x80", "%F4%90%80%80", "\\xf4\\x90\\x80\\x80"},
        TextCase{"NeverInUtf8", "\xFE\xFF", "%FE%FF", "\\xfe\\xff"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
