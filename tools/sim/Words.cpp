/*
 * Splits text at spaces and tabs and reads bounded whole numbers, returning copies that do not
 * depend on the caller's text.
 */
#include "sim/Words.h"

#include <charconv>

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::pair<std::string, std::string> Words::split(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && isBlank(text[start])) {
        ++start;
    }
    std::size_t end = start;
    while (end < text.size() && !isBlank(text[end])) {
        ++end;
    }
    std::size_t rest = end;
    while (rest < text.size() && isBlank(text[rest])) {
        ++rest;
    }
    // Blanks after the rest are kept: "  a  b " gives "a" and "b ". Blank text gives two empty
    // strings.
    return {std::string(text.substr(start, end - start)), std::string(text.substr(rest))};
}

std::optional<std::int64_t> Words::number(std::string_view text, std::int64_t low,
                                          std::int64_t high) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Stopping short of the end rejects "12x", and ec reports a value too large for 64 bits.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
        value > high) {
        return std::nullopt;
    }
    return value;
}
