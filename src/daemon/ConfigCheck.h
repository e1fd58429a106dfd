#pragma once

#include <cstdio>

// korvan --check-config: reads the configuration files under the root exactly as the daemon
// does at start-up (through the daemon object's own readers, tracing off), and prints what each
// file gave, the settings in effect, the table of serial lines and every word ignored or
// doubtful with the reason. It binds no port, opens no line and writes no trace file.
class ConfigCheck {
  public:
    // 0 when every file was read and every word taken, 1 otherwise: also for a file that is
    // there but cannot be read, a missing TolmNetConfig, and (run as root) a file the unit's
    // user cannot read.
    static int run(std::FILE* out);
};
