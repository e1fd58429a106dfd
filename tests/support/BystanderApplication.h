#pragma once

#include <chrono>
#include <memory>

#include "client/ConsoleClient.h"

// A console application beside the traffic a test is about: it asks the daemon one query at a
// time and keeps the slowest round trip, which shows whether anything held the daemon.
class BystanderApplication {
  public:
    explicit BystanderApplication(std::unique_ptr<ConsoleClient> connection);

    // One round trip of an address query; false when it is not answered as it should be
    // within `timeout_ms`.
    bool ask(int timeout_ms = 5000);
    std::chrono::milliseconds slowest() const { return slowest_round_trip; }
    int answered() const { return answers; }

  private:
    std::unique_ptr<ConsoleClient> connection;
    std::chrono::milliseconds slowest_round_trip{0};
    int answers = 0;
};
