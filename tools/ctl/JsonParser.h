#pragma once

#include <optional>
#include <string>

#include "ctl/JsonValue.h"

namespace ctl {

// Reads JSON text into a JsonValue: objects, arrays, strings (escapes, \uXXXX below 0x100 as
// one byte), integers, true, false and null. Anything else, or anything but blanks after the
// value, is refused.
class JsonParser {
  public:
    static std::optional<JsonValue> parse(const std::string& text);

  private:
    explicit JsonParser(const std::string& text) : text(text) {}
    void blanks();
    bool value(JsonValue& out, int depth);
    bool string(std::string& out);
    bool number(JsonValue& out);
    bool literal(const char* word);

    static constexpr int MAX_DEPTH = 64;
    const std::string& text;
    size_t at = 0;
};

}  // namespace ctl
