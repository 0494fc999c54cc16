// Escaping of control characters in text from model files.
#include "model/printable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Printable, ControlCharactersAreEscapedAndPrintableTextIsKept) {
    struct Case {
        const char* name;
        // A std::string and not a character pointer, because one case contains a NUL: its length
        // of 4 is spelled out, as the text would otherwise end after the first letter.
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"plain", "inriaperson", "inriaperson"},
        {"punctuation_and_backslash", "a\\n <b> 'c' \"d\" 100%", "a\\n <b> 'c' \"d\" 100%"},
        {"utf8_kept", "caf\xC3\xA9 \xE4\xBA\xBA \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE4\xBA\xBA \xF0\x9F\x98\x80"},
        {"newline_forging_a_line", "person\nERROR >> forged", "person\\nERROR >> forged"},
        {"carriage_return_and_tab", "a\rb\tc", "a\\rb\\tc"},
        {"escape_sequence", "\x1b[2J\x1b[1;1H", "\\x1b[2J\\x1b[1;1H"},
        {"nul_and_bell", std::string("a\0b\a", 4), "a\\x00b\\x07"},
        {"del", "a\x7f", "a\\x7f"},
        {"c1_controls_as_utf8", "\xC2\x85x\xC2\x9B", "\\u0085x\\u009b"},
        {"first_printable_after_c1", "\xC2\xA0", "\xC2\xA0"},
        {"lone_c1_byte", "a\x9b" "2J", "a\\x9b2J"},
        {"cut_sequence", "\xE2\x82", "\\xe2\\x82"},
        {"overlong_slash", "\xC0\xAF", "\\xc0\\xaf"},
        {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"beyond_unicode", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"stray_continuation", "\x80z", "\\x80z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(drovan::printable(c.text), c.expected) << c.name;
    }
}

// Every byte value in a row: the bytes above 0x7f form no UTF-8 sequence
// there, so what comes out is printable ASCII only.
TEST(Printable, EveryByteValueComesOutAsPrintableAscii) {
    std::string every;
    for (int c = 0; c < 256; ++c) {
        every.push_back(static_cast<char>(c));
    }
    const std::string escaped = drovan::printable(every);
    for (char c : escaped) {
        // Plain char may be signed, which would make bytes from 0x80 up negative and the range
        // check meaningless.
        const unsigned char u = static_cast<unsigned char>(c);
        EXPECT_TRUE(u >= 0x20 && u < 0x7f) << "byte " << static_cast<int>(u);
    }
    // The check above would also pass if everything were escaped; this one shows that printable
    // characters come through unchanged.
    EXPECT_NE(escaped.find(" !\"#"), std::string::npos);
}

}  // namespace
