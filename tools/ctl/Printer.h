#pragma once

#include <cstdio>
#include <string>

#include "ctl/Decoded.h"

namespace ctl {

// Where korvanctl's output goes: reports on standard output, as text or as one JSON object
// a line, flushed at once (watch output is read as it comes); problems on standard error,
// one line each, prefixed "korvanctl: ".
class Printer {
  public:
    Printer(std::FILE* out, std::FILE* err, bool json) : out(out), err(err), json(json) {}

    void report(const Decoded& decoded);
    void problem(const std::string& line);
    // An error answer of the daemon: its decoded line on standard error and, for scripts,
    // its JSON on standard output.
    void daemonError(const Decoded& decoded);

  private:
    std::FILE* out;
    std::FILE* err;
    bool json;
};

}  // namespace ctl
