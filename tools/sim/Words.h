#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Small helpers for reading commands and options word by word.
class Words {
  public:
    // The first blank-separated word and the rest, without the blanks between them.
    static std::pair<std::string, std::string> split(std::string_view text);
    // A whole decimal number from `low` to `high`; nothing otherwise.
    static std::optional<std::int64_t> number(std::string_view text, std::int64_t low,
                                              std::int64_t high);
};
