#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sim/Bytes.h"

// Hexadecimal and printable renderings of packets, for commands and for the log.
class Hex {
  public:
    // Pairs of hexadecimal digits, blanks allowed between pairs ("80 00 EC" or "8000EC");
    // nothing when a digit is odd, missing or not hexadecimal.
    static std::optional<Bytes> parse(std::string_view text);
    // Upper-case pairs separated by one blank: "80 00 EC".
    static std::string format(const Bytes& bytes);
    // The bytes from `from` on as text, with non-printable bytes as \n, \r, \t or \xHH.
    static std::string printable(const Bytes& bytes, std::size_t from);
    // Undoes `printable`: \n, \r, \t, \\ and \xHH in a command's text become those bytes.
    static std::optional<Bytes> unescape(std::string_view text);
};
