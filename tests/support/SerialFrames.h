#pragma once

// Frames as the serial lines carry them, built independently of the code under test; the line
// tests and the steps fuzz target play the devices with them.

#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A service-processor frame: END, the length modulo 256, the data and the checksum (the sum of
// 0xFF minus each data byte), END; END and ESC inside are escaped.
inline Bytes slipFrame(const Bytes& payload) {
    Bytes wire = {0xC0};
    auto put = [&wire](uint8_t byte) {
        if (byte == 0xC0) {
            wire.insert(wire.end(), {0xDB, 0xDC});
        } else if (byte == 0xDB) {
            wire.insert(wire.end(), {0xDB, 0xDD});
        } else {
            wire.push_back(byte);
        }
    };
    put(static_cast<uint8_t>(payload.size() % 256));
    uint8_t sum = 0;
    for (uint8_t byte : payload) {
        put(byte);
        sum += static_cast<uint8_t>(0xFF - byte);
    }
    put(sum);
    wire.push_back(0xC0);
    return wire;
}

// A power-controller frame: F9, the length in two bytes, the data, the 16-bit sum of the length
// and data bytes as they go on the line; every F9 after the start byte is doubled.
inline Bytes sosiFrame(const Bytes& payload) {
    Bytes wire = {0xF9};
    uint16_t sum = 0;
    auto put = [&wire, &sum](uint8_t byte, bool counted) {
        const int copies = byte == 0xF9 ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            wire.push_back(byte);
            if (counted) sum = static_cast<uint16_t>(sum + byte);
        }
    };
    put(static_cast<uint8_t>(payload.size() >> 8), true);
    put(static_cast<uint8_t>(payload.size() & 0xFF), true);
    for (uint8_t byte : payload) put(byte, true);
    const uint16_t check = sum;
    put(static_cast<uint8_t>(check >> 8), false);
    put(static_cast<uint8_t>(check & 0xFF), false);
    return wire;
}
