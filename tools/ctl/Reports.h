#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ctl/Decoded.h"
#include "ctl/HexText.h"

namespace ctl {

// What the query commands print, built from the daemon's answers.
class Reports {
  public:
    struct VportList {
        std::string kind;  // "csps" or "bpas"
        std::vector<uint32_t> vports;
    };

    // The device lists of one scope ("local", "global" or "remote"); `console` names the
    // console asked about for "remote".
    static Decoded devices(const std::string& scope, const std::optional<uint32_t>& console,
                           const std::vector<VportList>& lists);
    // The payload of the addresses answer: this console's address, then its peers'.
    static Decoded addresses(const Bytes& payload);
    // The MTMS of the console at `console` (the daemon's own when it has no address).
    static Decoded mtms(uint32_t console, const std::string& mtms);
    // The vports of a list answer's payload.
    static std::vector<uint32_t> vports(const Bytes& payload);
};

}  // namespace ctl
