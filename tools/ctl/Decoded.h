#pragma once

#include <string>

#include "ctl/JsonValue.h"

namespace ctl {

// One thing korvanctl reports, in both of its forms: lines for a person (without the last
// line feed) and a JSON value for a script.
struct Decoded {
    std::string text;
    JsonValue json = JsonValue::object();
};

}  // namespace ctl
