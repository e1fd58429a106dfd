/*
 * Converts packets and numbers to hexadecimal text, and packets back. parse goes through the text
 * once and keeps a first digit in high until its partner arrives; it reads what format writes for
 * a non-empty packet back to the same bytes.
 */
#include "ctl/HexText.h"

#include <cstdio>

namespace ctl {

namespace {

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Bytes> HexText::parse(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    Bytes bytes;
    // -1 means that no half pair is waiting; 0 would not do, being a digit's value.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ':') {
            // A separator may not split a pair.
            if (high >= 0) return std::nullopt;
            continue;
        }
        const int value = digitValue(c);
        if (value < 0) return std::nullopt;
        if (high < 0) {
            high = value;
        } else {
            // For "EC", high is 14 and value 12, giving 0xEC.
            bytes.push_back(static_cast<uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    if (high >= 0 || bytes.empty()) return std::nullopt;
    return bytes;
}

std::string HexText::format(const Bytes& bytes) {
    std::string out;
    char pair[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // A blank, two digits and the final zero exactly fill pair.
        std::snprintf(pair, sizeof(pair), i == 0 ? "%02X" : " %02X", bytes[i]);
        out += pair;
    }
    return out;
}

std::string HexText::number(uint32_t value, int digits) {
    char text[16];
    // digits is a minimum width: 0x12345 with 4 digits keeps all five.
    std::snprintf(text, sizeof(text), "0x%0*X", digits, value);
    return text;
}

}  // namespace ctl
