#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ctl {

// IPv4 addresses as the console protocol carries them: a number whose most significant byte
// is the first octet of the dotted form.
class Ipv4Text {
  public:
    // The address that a console without an address of its own reports.
    static constexpr uint32_t NO_ADDRESS = 0xFFFFFFFF;

    static std::string format(uint32_t address);
    // Dotted decimal only; nothing for anything else.
    static std::optional<uint32_t> parse(const std::string& text);
};

}  // namespace ctl
