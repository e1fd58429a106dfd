#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "bench/MeteredConnection.h"
#include "bench/Throughput.h"
#include "client/ConsoleClient.h"

// Round trips of one console request on a set of connections served by one poll loop: every
// connection keeps `window` copies outstanding, and each answer is followed at once by the
// next request on its connection, so that all connections are busy all the time. The
// measurement ends with a fault (std::runtime_error) when a connection fails or answers stop
// coming.
class RoundTripMeter {
  public:
    RoundTripMeter(const std::vector<int>& fds, const ConsoleMessage& request, uint8_t answer_major,
                   uint8_t answer_minor, int window);
    // Connections made by the caller, each with a request of its own.
    explicit RoundTripMeter(std::vector<MeteredConnection> metered);

    // `warm_up` exchanges first, then `seconds` measured, then the requests still waiting are
    // collected (they must all be answered, but are not counted). The processor time of
    // `servers` is taken over the measured time.
    Throughput run(double seconds, const std::vector<pid_t>& servers, int warm_up = 200);
    // Answers each connection had in the measured time of the last run, in connection order.
    const std::vector<long>& measuredAnswers() const { return measured_answers; }
    MeteredConnection& connection(size_t index) { return connections.at(index); }

  private:
    // Waits up to `timeout_ms` for input, takes the answers of every readable connection and,
    // when `send_more`, tops that connection's window up again; returns how many answers came.
    int collect(int timeout_ms, bool send_more);
    bool anyWaiting() const;

    std::vector<MeteredConnection> connections;
    std::vector<pollfd> watched;
    std::vector<long> measured_answers;
};
