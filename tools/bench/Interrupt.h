#pragma once

#include <stdexcept>

// SIGINT, SIGTERM and the bench's own time limit (SIGALRM) become a flag that every waiting
// loop of the bench looks at: check() then throws, and the unwinding stops every process and
// removes every directory and namespace the bench made.
class Interrupt {
  public:
    struct Interrupted : std::runtime_error {
        Interrupted() : std::runtime_error("interrupted (signal or time limit)") {}
    };

    static void install(unsigned int limit_seconds);
    static bool pending();
    static void check();
};
