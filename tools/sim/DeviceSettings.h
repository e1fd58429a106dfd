#pragma once

#include <cstdint>
#include <string>

#include "sim/Answer.h"

// What the command line says about the simulated device; every line of one simulator
// process is the same device.
struct DeviceSettings {
    std::string name = "SIMCEC";            // service processor: the CEC's name
    std::string mtms = "1234-567*89ABCDE";  // service processor: type-model*serial
    Answer answer;                          // answer to pass-through requests
    std::int64_t delay_ms = 0;              // answers to pass-through requests leave this late
    std::int64_t boot_ms = 0;               // power controller: booting this long after start
    int nack_count = 0;                     // power controller: pass-through requests to refuse
};
