#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "bench/Throughput.h"
#include "client/ConsoleClient.h"

// Keeps `window` copies of one console request outstanding on one connection and counts the
// answers. Each copy carries a number in its correlator; every answer must carry the expected
// opcodes and the number of a request still waiting, or the measurement ends with a fault
// (std::runtime_error), as it does when answers stop coming.
class RoundTripMeter {
  public:
    RoundTripMeter(int fd, const ConsoleMessage& request, uint8_t answer_major,
                   uint8_t answer_minor, int window);

    // `warm_up` exchanges first, then `seconds` measured, then the requests still waiting are
    // collected (they must all be answered, but are not counted). The processor time of
    // `servers` is taken over the measured time.
    Throughput run(double seconds, const std::vector<pid_t>& servers, int warm_up = 200);

  private:
    // Sends requests until `window` are waiting.
    void fillWindow();
    // Waits up to `timeout_ms` for input and checks every whole answer; returns how many came.
    int collect(int timeout_ms);
    void check(const uint8_t* answer);

    int fd;
    std::vector<uint8_t> request_bytes;
    uint8_t answer_major;
    uint8_t answer_minor;
    size_t window;
    uint64_t next_number = 1;
    std::deque<uint64_t> waiting;
    std::vector<uint8_t> inbound;
};
