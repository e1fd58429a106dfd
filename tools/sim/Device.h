#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/Answer.h"
#include "sim/Reply.h"

// A simulated device behind one line: it answers the packets it receives and sends packets on
// command. Time comes in as milliseconds of a steady clock, so tests need no waiting.
class Device {
  public:
    Device(const Answer& answer, std::int64_t delay_ms);
    virtual ~Device() = default;

    // Appends the answers to one received packet.
    virtual void receive(const Bytes& packet, std::int64_t now_ms, std::vector<Reply>& replies) = 0;
    // What a received packet is, for the log.
    virtual std::string describe(const Bytes& packet) const = 0;
    // Runs one run-time command ("answer ok", "delay 500", ...); false with `error` set when the
    // verb is not a command of this device or its arguments are wrong.
    virtual bool command(const std::string& verb, const std::string& args, std::int64_t now_ms,
                         std::vector<Reply>& replies, std::string& error);

  protected:
    virtual bool acknowledges() const = 0;
    // Fixed answers get the request's sequence number written in, so they must reach that byte.
    virtual std::size_t minimumFixedAnswer() const = 0;

    Answer answer;
    std::int64_t delay_ms;
};
