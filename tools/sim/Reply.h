#pragma once

#include <cstdint>
#include <string>

#include "sim/Bytes.h"

// A packet that a simulated device wants to send, and when, counted from now.
struct Reply {
    Bytes packet;
    std::int64_t delay_ms = 0;
    std::string what;  // what the packet is, for the log
};
