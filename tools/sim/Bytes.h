#pragma once

#include <cstdint>
#include <vector>

// One packet or one run of line bytes, as the simulator passes them around.
using Bytes = std::vector<std::uint8_t>;
