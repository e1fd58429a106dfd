#pragma once

#include <cstdint>
#include <string>

#include "client/ConsoleClient.h"
#include "ctl/Decoded.h"
#include "ctl/HexText.h"

namespace ctl {

// Turns any console-protocol message into text and JSON: opcodes and error codes by name,
// vports in hexadecimal, and the payloads the protocol defines (vport and address lists,
// MTMS strings, registrations, candidate lists, device packets) taken apart.
class MessageDecoder {
  public:
    static Decoded decode(const ConsoleMessage& message);

    // Pieces shared with the command reports.
    static std::string vport(uint32_t value) { return HexText::number(value); }
    // "100.000009" (seconds since the epoch, microseconds).
    static std::string time(int32_t seconds, int32_t microseconds);
    // The text up to the first NUL (all of it when there is none).
    static std::string cString(const Bytes& payload, size_t from = 0);
    // The 32-bit little-endian number at byte `offset`.
    static uint32_t word(const Bytes& payload, size_t offset);
};

}  // namespace ctl
