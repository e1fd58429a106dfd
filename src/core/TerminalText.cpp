#include "core/TerminalText.h"

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void appendEscaped(std::string& out, const char* form, unsigned char byte) {
    out += form;
    out += HEX_DIGITS[byte >> 4];
    out += HEX_DIGITS[byte & 0x0F];
}

bool isContinuation(unsigned char byte) {
    return byte >= 0x80 && byte <= 0xBF;
}

// The length of the well-formed UTF-8 sequence of two to four bytes at `at`, or 0.
size_t sequenceLength(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    // 0xC0 and 0xC1 could only begin overlong forms, so the leads start at 0xC2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_low = 0xA0;   // no overlong form
        if (lead == 0xED) second_high = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as none; the test also keeps the reads
    // below inside the text.
    if (at + length > text.size()) return 0;
    if (byte(1) < second_low || byte(1) > second_high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (!isContinuation(byte(i))) return 0;
    }
    return length;
}

}  // namespace

std::string TerminalText::escape(std::string_view text, Layout layout) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const bool kept_layout = layout == KEEP_LAYOUT && (byte == '\t' || byte == '\n');
        if ((byte < 0x20 && !kept_layout) || byte == 0x7F) {
            appendEscaped(out, "\\x", byte);
            ++at;
            continue;
        }
        if (byte < 0x80) {
            out += static_cast<char>(byte);
            ++at;
            continue;
        }
        const size_t length = sequenceLength(text, at);
        if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
            appendEscaped(out, "\\u00", static_cast<unsigned char>(text[at + 1]));
        } else if (length != 0) {
            out.append(text.substr(at, length));
        } else {
            // A byte outside any sequence: an eight-bit terminal takes 0x80 to 0x9F as a C1
            // control, and a UTF-8 one may take any of them with what follows as one letter.
            appendEscaped(out, "\\x", byte);
        }
        at += length != 0 ? length : 1;
    }
    return out;
}
