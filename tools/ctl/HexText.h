#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ctl {

using Bytes = std::vector<uint8_t>;

// Packets as hexadecimal text, the way operators type them and the tool prints them.
class HexText {
  public:
    // Pairs of hexadecimal digits; blanks, colons and an optional 0x in front are allowed
    // ("80 00 EC", "8000ec", "0x8000EC", "80:00:ec"). Nothing when a digit is odd or not
    // hexadecimal, or when there is no digit at all.
    static std::optional<Bytes> parse(std::string_view text);
    // Upper-case pairs separated by one blank: "80 00 EC".
    static std::string format(const Bytes& bytes);
    // A number as 0x and `digits` upper-case hexadecimal digits: "0x00000205".
    static std::string number(uint32_t value, int digits = 8);
};

}  // namespace ctl
