#pragma once

#include <cstdio>

namespace ctl {

// korvanctl from its command line to its exit status, with its output streams given, so that
// tests can run it whole.
class CtlMain {
  public:
    static int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err);
};

}  // namespace ctl
