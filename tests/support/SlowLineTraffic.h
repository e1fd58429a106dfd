#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The traffic of the tests that flood a slow line: numbered console data for a partition, as
// the CIM side sends it, numbered pass-through requests, as a console application sends them,
// and what the device's log shows of them.
class SlowLineTraffic {
  public:
    // What a slow device on a busy 19200-baud line takes, in bytes a second.
    static constexpr int SLOW_LINE_BYTES_PER_SECOND = 2000;
    static constexpr size_t PACKET_SIZE = 200;

    // Socket buffers of 64 KiB and segments of an Ethernet's size in the caller's namespace:
    // what the daemon does not read waits with the sender, not in megabytes of kernel memory
    // that would take minutes to drain through a slow line; and large beside a segment, so
    // that a receiver that drains its buffer opens its window at once rather than at the
    // sender's next window probe, seconds later. False when they cannot be set.
    static bool prepareNamespace();

    // The CIM side's registration as the event handler of the CEC `mtms`, which names the CEC
    // its console data goes to; answered with 17 bytes for an MTMS of 14 characters.
    static std::vector<uint8_t> cimEventRegistration(const std::string& mtms);
    // Console data for partition 1, session 1, numbered in its text ("#00000042") so that the
    // device's log shows the order it arrived in; framed as the CIM side sends it.
    static std::vector<uint8_t> cimConsoleInput(uint64_t number);
    // The numbers of the console data the device received, in the order it received them.
    static std::vector<uint64_t> consoleInputReceived(const std::string& sim_log);

    // A service-processor pass-through request of PACKET_SIZE bytes for `vport`, encoded as a
    // console application sends it, its number in the correlator's first eight bytes.
    static std::vector<uint8_t> consoleRequest(uint64_t number, uint32_t vport);
    // The number `consoleRequest` put in a correlator.
    static uint64_t requestNumber(const uint8_t* correlator);
};
