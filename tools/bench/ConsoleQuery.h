#pragma once

#include <cstdint>
#include <vector>

// Single questions to the daemon on a bench connection, outside any measurement.
class ConsoleQuery {
  public:
    static constexpr uint8_t KV_QUERY = 0x10;
    static constexpr uint8_t QUERY_CSPS_REQUEST = 0x14;
    static constexpr uint8_t QUERY_GLOBAL_CSPS_REQUEST = 0x17;

    // The vports a device query (`minor`) lists, asked again every 100 ms until one is there;
    // empty after `timeout_ms`.
    static std::vector<uint32_t> waitForVports(int fd, uint8_t minor, int timeout_ms);
    // One exchange of a query without payload: true when it was answered.
    static bool ask(int fd, uint8_t minor, std::vector<uint32_t>* vports = nullptr,
                    int timeout_ms = 2000);
};
