#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "client/ConsoleClient.h"

// 32-bit numbers as the console protocol carries them in a payload: little-endian.
inline std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> bytes;
    for (uint32_t value : values) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    return bytes;
}

// A console message with a zero correlator.
inline ConsoleMessage consoleMessage(uint8_t major, uint8_t minor, uint32_t vport = 0,
                                     std::vector<uint8_t> payload = {}) {
    ConsoleMessage built;
    built.major = major;
    built.minor = minor;
    built.vport = vport;
    built.payload = std::move(payload);
    return built;
}
