/*
 * Feeds terminal escape sequences, stray bytes and well-formed UTF-8 to TerminalText::escape and
 * compares the exact text that comes back. One table drives two parameterised tests: the first
 * checks the expected text under the case's own layout, the second forces ONE_LINE, scans the
 * result for control bytes and escapes it a second time. A separate test walks the range 0x80 to
 * 0x9F code by code. The tests share no state apart from the constant table.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/TerminalText.h"

namespace {

struct Case {
    const char* name;
    std::string text;
    TerminalText::Layout layout;
    std::string shown;
};

// A hex escape in a literal swallows the hex digits after it, so "a\x9b" and "31m" are separate
// literals: written together they would be read as one oversized escape. The case with a NUL gives
// its length, 6, because the string would otherwise end after "a".
const Case CASES[] = {
    {"plain text as it is", "CEC-ONE 9999-AB1*SN123", TerminalText::KEEP_LAYOUT,
     "CEC-ONE 9999-AB1*SN123"},
    {"title and clear screen sequences", "\x1b]0;owned\x07\x1b[2J", TerminalText::KEEP_LAYOUT,
     "\\x1b]0;owned\\x07\\x1b[2J"},
    {"every C0 control but tab and line end", std::string("a\0b\rc\x1f", 6),
     TerminalText::KEEP_LAYOUT, "a\\x00b\\x0dc\\x1f"},
    {"tab and line end kept in running text", "one\ttwo\nthree", TerminalText::KEEP_LAYOUT,
     "one\ttwo\nthree"},
    {"tab and line end escaped in a cell", "one\ttwo\nthree", TerminalText::ONE_LINE,
     "one\\x09two\\x0athree"},
    {"delete", "a\x7f", TerminalText::KEEP_LAYOUT, "a\\x7f"},
    {"C1 control as a lone byte",
     "a\x9b"
     "31m",
     TerminalText::KEEP_LAYOUT, "a\\x9b31m"},
    {"C1 controls in UTF-8",
     "\xc2\x80\xc2\x9b"
     "2J\xc2\x9f",
     TerminalText::KEEP_LAYOUT, "\\u0080\\u009b2J\\u009f"},
    {"UTF-8 text next to the C1 range", "\xc2\xa0\xc3\xa9\xe2\x80\x9b\xf0\x9f\x99\x82",
     TerminalText::KEEP_LAYOUT, "\xc2\xa0\xc3\xa9\xe2\x80\x9b\xf0\x9f\x99\x82"},
    {"cut sequence escaped byte by byte", "\xe2\x9b", TerminalText::KEEP_LAYOUT, "\\xe2\\x9b"},
    {"overlong form escaped byte by byte", "\xc1\x9b\xe0\x82\x9b", TerminalText::KEEP_LAYOUT,
     "\\xc1\\x9b\\xe0\\x82\\x9b"},
    {"surrogate and past U+10FFFF escaped", "\xed\xa0\x80\xf4\x90\x80\x80", TerminalText::ONE_LINE,
     "\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80"},
    {"lone lead byte at the end", "a\xc2", TerminalText::KEEP_LAYOUT, "a\\xc2"},
    {"Latin-1 letter escaped", "caf\xe9", TerminalText::KEEP_LAYOUT, "caf\\xe9"},
    {"a forged report line stays on its line", "7042*SN\n127.0.0.1: 7042-CR4*OTHER\tx\x1b[2J",
     TerminalText::ONE_LINE, "7042*SN\\x0a127.0.0.1: 7042-CR4*OTHER\\x09x\\x1b[2J"},
};

class TerminalTextTest : public ::testing::TestWithParam<Case> {};

TEST_P(TerminalTextTest, ShowsControlsEscapedAndTheRestAsItIs) {
    EXPECT_EQ(TerminalText::escape(GetParam().text, GetParam().layout), GetParam().shown);
}

// The second pass must leave the text alone, which holds because the backslash of an escape such
// as \x1b is not escaped itself.
TEST_P(TerminalTextTest, EscapedTextPassesNoControlAndEscapesTheSameAgain) {
    const std::string shown = TerminalText::escape(GetParam().text, TerminalText::ONE_LINE);
    for (unsigned char c : shown) {
        EXPECT_FALSE(c < 0x20 || c == 0x7F) << static_cast<int>(c);
    }
    // The loop above looks at single bytes below 0x20 and at 0x7F, so it would miss a C1 control
    // in UTF-8, whose two bytes are both above that.
    EXPECT_EQ(shown.find("\xc2\x80"), std::string::npos);
    EXPECT_EQ(TerminalText::escape(shown, TerminalText::ONE_LINE), shown);
}

// Test names may hold just letters, digits and underscores, so "C1 controls in UTF-8" becomes
// C1_controls_in_UTF_8. Two cases must not become equal this way, as duplicate names are rejected.
INSTANTIATE_TEST_SUITE_P(Texts, TerminalTextTest, ::testing::ValuesIn(CASES), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
});

// Every C1 control, alone or in UTF-8, is escaped: an eight-bit terminal takes 0x80 to 0x9F
// as controls (0x9B opens a sequence, 0x9D a title, 0x90 a device string). The character just
// past the range is a letter; alone, its byte is no UTF-8 and is escaped as any such byte.
TEST(TerminalTextC1, EveryC1ControlIsEscapedAloneAndInUtf8) {
    for (int code = 0x80; code <= 0x9F; ++code) {
        char hex[8];
        std::snprintf(hex, sizeof(hex), "%02x", code);
        const std::string lone(1, static_cast<char>(code));
        EXPECT_EQ(TerminalText::escape("a" + lone, TerminalText::KEEP_LAYOUT),
                  std::string("a\\x") + hex)
            << hex;
        const std::string encoded = {'\xc2', static_cast<char>(code)};
        EXPECT_EQ(TerminalText::escape(encoded, TerminalText::KEEP_LAYOUT),
                  std::string("\\u00") + hex)
            << hex;
    }
    EXPECT_EQ(TerminalText::escape("\xa0", TerminalText::KEEP_LAYOUT), "\\xa0");
    EXPECT_EQ(TerminalText::escape("\xc2\xa0", TerminalText::KEEP_LAYOUT), "\xc2\xa0");
}

}  // namespace
