#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>

// A whole decimal number from 1 to `max` in an environment variable's text, or 0 for anything
// else (unset, empty, signs, other bytes, too large): what the service manager hands over is
// read as strictly as any other outside input.
inline int64_t positiveNumber(const char* text, int64_t max) {
    if (text == nullptr) return 0;
    const char* end = text + std::strlen(text);
    int64_t value = 0;
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc() || stop != end || stop == text || value < 1 || value > max) return 0;
    return value;
}
