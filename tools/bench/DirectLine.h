#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "bench/Throughput.h"
#include "sim/Bytes.h"
#include "sim/SlipCodec.h"

// The reference for pass-through: the bench's service processor driven straight over its
// pseudo-terminal as the daemon drives a line, in SLIP frames, with sequence numbers 6 to 189
// and at most `window` requests outstanding. Every answer must carry the number of a request
// still waiting, or the measurement ends with a fault (std::runtime_error).
class DirectLine {
  public:
    // Opens the slave `line` raw and non-blocking; throws when it cannot.
    explicit DirectLine(const std::string& line);
    ~DirectLine();
    DirectLine(const DirectLine&) = delete;
    DirectLine& operator=(const DirectLine&) = delete;

    Throughput run(const Bytes& packet, int window, double seconds, int warm_up = 200);

  private:
    static constexpr uint8_t FIRST_SEQ = 6;
    static constexpr uint8_t END_SEQ = 190;

    void send(Bytes packet);
    int collect(int timeout_ms);

    int fd = -1;
    SlipCodec codec;
    uint8_t next_seq = FIRST_SEQ;
    std::deque<uint8_t> waiting;
};
