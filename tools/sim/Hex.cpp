/*
 * Turns packets into text and back in two notations: blank-separated hexadecimal pairs, and
 * printable text with backslash escapes. The two readers, parse and unescape, go left to right and
 * give up with nullopt at the first malformed piece, so a caller gets either all the bytes or
 * none. They share digitValue, whose -1 marks a character that is no digit.
 */
#include "sim/Hex.h"

#include <cstdio>

namespace {

int digitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::optional<Bytes> Hex::parse(std::string_view text) {
    Bytes bytes;
    std::size_t i = 0;
    // Blanks are skipped only where a pair may begin: "80 0F" gives 0x80 0x0F, while "8 0" fails
    // because the blank is taken as the low digit. Empty or blank text gives an empty packet, not
    // nullopt.
    while (i < text.size()) {
        if (isBlank(text[i])) {
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) {
            return std::nullopt;
        }
        int high = digitValue(text[i]);
        int low = digitValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
        i += 2;
    }
    return bytes;
}

std::string Hex::format(const Bytes& bytes) {
    std::string text;
    // Room for a blank, two digits and the terminating zero.
    char pair[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += pair;
    }
    return text;
}

std::string Hex::printable(const Bytes& bytes, std::size_t from) {
    std::string text;
    char escape[8];
    for (std::size_t i = from; i < bytes.size(); ++i) {
        std::uint8_t b = bytes[i];
        if (b == '\n') {
            text += "\\n";
        } else if (b == '\r') {
            text += "\\r";
        } else if (b == '\t') {
            text += "\\t";
        } else if (b == '\\') {
            // Doubling the backslash keeps the text reversible: otherwise a packet holding a
            // backslash and an n would come back from unescape as a line feed.
            text += "\\\\";
        } else if (b < 0x20 || b >= 0x7F || b == '"') {
            std::snprintf(escape, sizeof escape, "\\x%02X", b);
            text += escape;
        } else {
            text += static_cast<char>(b);
        }
    }
    return text;
}

std::optional<Bytes> Hex::unescape(std::string_view text) {
    Bytes bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes.push_back(static_cast<std::uint8_t>(text[i]));
            continue;
        }
        if (++i >= text.size()) {
            return std::nullopt;
        }
        switch (text[i]) {
            case 'n':
                bytes.push_back('\n');
                break;
            case 'r':
                bytes.push_back('\r');
                break;
            case 't':
                bytes.push_back('\t');
                break;
            case '\\':
                bytes.push_back('\\');
                break;
            case 'x': {
                // With i on the x, both digits must lie inside the text: "\x41" has size 4 and i
                // is 1, so i + 2 is 3 and passes, while "\x4" is refused.
                if (i + 2 >= text.size()) {
                    return std::nullopt;
                }
                int high = digitValue(text[i + 1]);
                int low = digitValue(text[i + 2]);
                if (high < 0 || low < 0) {
                    return std::nullopt;
                }
                bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
                i += 2;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return bytes;
}
