#pragma once

#include <cstdio>

// korvan --check-config: reads the configuration files under the root exactly as the daemon
// does at start-up (through the daemon object's own readers, tracing off), and prints what each
// file gave, the settings in effect, the table of serial lines and every word ignored or
// doubtful with the reason. It binds no port, opens no line and writes no trace file.
class ConfigCheck {
  public:
    // 0 when every word was taken, 1 otherwise.
    static int run(std::FILE* out);
};
