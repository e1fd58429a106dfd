#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "bench/SlipFrames.h"

// Service processors on many pseudo-terminal masters, served by one poll loop as a real serial
// line would carry them: every byte takes its ten bit times at 19200 baud, in each direction on
// its own, so a line answers no faster than its wire would. A request counts as received when
// its last byte would have arrived; its answer starts on the wire when the line's sending side
// is free and is written when its last byte would have left.
//
// The answer to the bench's pass-through packet carries two stamps after its eight bytes, for
// the application to see how long the daemon held the exchange: the time it was written
// (CLOCK_MONOTONIC, microseconds, low 32 bits) and how long the request took from the answer
// that freed its place in the daemon's window to its arrival on the line (microseconds).
class PacedLoop {
  public:
    static constexpr long BYTE_NS = 10L * 1000000000L / 19200;
    static constexpr size_t STAMP_OFFSET = 8;
    static constexpr size_t STAMPED_SIZE = STAMP_OFFSET + 8;

    // True for the bench's pass-through packet (opcode 03 01 07), the one answered with stamps.
    static bool isBenchRequest(const uint8_t* packet, size_t size);
    // Microseconds of CLOCK_MONOTONIC, the clock of the stamps.
    static uint32_t nowMicros();

    // Serves every master until one fails; returns 1 then.
    static int serve(const std::vector<int>& masters);

  private:
    struct Pending {
        int64_t due_ns;
        std::vector<uint8_t> request;
        uint32_t turnaround_us;
    };
    struct Line {
        int fd;
        SlipFrames reader;
        int64_t receiver_free_ns = 0;
        int64_t sender_free_ns = 0;
        std::deque<Pending> answers;
        // Write times of stamped answers whose place in the window no request has taken yet.
        std::deque<int64_t> freed_at_ns;
        int serial_number;
    };

    static int64_t nowNs();
    static bool take(Line& line, int64_t read_ns);
    static bool writeDue(Line& line, int64_t now_ns);
    static size_t wireSize(const std::vector<uint8_t>& request, int serial_number);
    static size_t build(const Pending& pending, int serial_number, uint8_t* wire);
};
