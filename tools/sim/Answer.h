#pragma once

#include <string>

#include "sim/Bytes.h"

// How a simulated device answers a pass-through request.
class Answer {
  public:
    enum class Mode {
        OK,     // a plain good answer
        ACK,    // power controller only: the acknowledgement and nothing after it
        ECHO,   // the request itself, byte for byte
        NONE,   // nothing at all
        FIXED,  // these bytes, with the request's sequence number written in
    };

    // Reads "ok", "ack" (when `ack_allowed`), "echo", "none" or a packet in hexadecimal of at
    // least `min_fixed` bytes; false with `error` set when the text is none of these.
    static bool parse(const std::string& text, bool ack_allowed, std::size_t min_fixed,
                      Answer& answer, std::string& error);

    std::string describe() const;

    Mode mode = Mode::OK;
    Bytes fixed;
};
