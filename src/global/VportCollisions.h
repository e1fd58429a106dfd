#pragma once

#include <string>
#include <vector>

#include "global/GlobalConfig.h"

// Consoles of one network configuration that would number their devices alike: a vport keeps
// only the low 23 bits of a console's address, so addresses that differ in their top 9 bits
// alone give the same vports. Told to the operator at start-up and by the configuration check;
// at run time the peer table refuses all but one of them.
class VportCollisions {
  public:
    struct Pair {
        std::string first;   // the earlier in the file
        std::string second;  // a later one with the same global part
        unsigned int global_part = 0;
    };

    // Each console paired with the first one before it that it collides with; an address
    // written twice is one console.
    static std::vector<Pair> among(const GlobalConfig::GlobalList_t& consoles);
    // One line for the operator; `local_address` (dotted, or empty) names this console.
    static std::string describe(const Pair& pair, const std::string& file,
                                const std::string& local_address);
};
