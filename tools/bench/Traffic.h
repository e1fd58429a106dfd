#pragma once

#include <cstdint>

#include "client/ConsoleClient.h"
#include "sim/Bytes.h"

// The exchanges the bench measures, the same on both sides of every comparison.
struct Traffic {
    static constexpr uint8_t KV_QUERY = 0x10;
    static constexpr uint8_t QUERY_CSPS_REQUEST = 0x14;
    static constexpr uint8_t QUERY_CSPS_RESPONSE = 0x15;
    static constexpr uint8_t KV_CSP_PASS_THROUGH = 0x40;
    static constexpr uint8_t CSP_REQUEST = 0x57;
    static constexpr uint8_t CSP_RESPONSE = 0x58;

    // 30 bytes each way: a console without devices answers with an empty list.
    static ConsoleMessage query() {
        ConsoleMessage message;
        message.major = KV_QUERY;
        message.minor = QUERY_CSPS_REQUEST;
        return message;
    }

    // A 12-byte service-processor request (function, node, sequence, pad, status, opcode,
    // command group, command, data); the device answers with its first eight bytes.
    static Bytes devicePacket() {
        return {0x80, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x07, 0x5A, 0x5A, 0x5A, 0x5A};
    }

    static ConsoleMessage passThrough(uint32_t vport) {
        ConsoleMessage message;
        message.major = KV_CSP_PASS_THROUGH;
        message.minor = CSP_REQUEST;
        message.vport = vport;
        message.payload = devicePacket();
        return message;
    }
};
