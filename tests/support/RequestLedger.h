#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/ConsoleClient.h"

// The book of console requests a stress test has sent and the answers they may get. Every
// request carries a number of its own in its correlator; an answer must carry the number of a
// request still waiting and be one of that request's allowed outcomes, so a lost, doubled,
// misrouted or wrong answer shows as a fault or as a request left waiting.
class RequestLedger {
  public:
    // An answer the request may get: its opcodes and, for failures and errors, the error code.
    struct Outcome {
        uint8_t major;
        uint8_t minor;
        uint32_t error = ANY;
        static constexpr uint32_t ANY = 0xFFFFFFFF;
    };

    // Stamps `request` with a new number and records what may answer it.
    void expect(ConsoleMessage& request, std::vector<Outcome> allowed);
    // Takes one message received; false when it is no answer of this ledger's (an asynchronous
    // message, or one without the ledger's mark).
    bool take(const ConsoleMessage& message);

    size_t waiting() const { return open.size(); }
    long answered() const { return answered_count; }
    const std::vector<std::string>& faults() const { return fault_list; }
    // Answers by kind, for example "40/58" or "40/59 error 1003".
    const std::map<std::string, long>& tally() const { return kinds; }
    long count(const std::string& kind) const;
    std::string tallyText() const;
    std::chrono::milliseconds slowest() const { return slowest_answer; }

  private:
    struct Open {
        std::vector<Outcome> allowed;
        std::chrono::steady_clock::time_point sent;
    };

    void fault(const std::string& text);

    uint64_t next_number = 1;
    std::unordered_map<uint64_t, Open> open;
    long answered_count = 0;
    std::vector<std::string> fault_list;
    std::map<std::string, long> kinds;
    std::chrono::milliseconds slowest_answer{0};
};
