#pragma once

#include <sys/types.h>

#include <string>

// What /proc tells of the daemon: its descriptors by kind and its resident memory.
class ProcessProbe {
  public:
    struct Descriptors {
        int sockets = 0;
        int terminals = 0;  // serial lines (pseudo-terminals here)
        int others = 0;     // files, pipes, /dev/null
        int total() const { return sockets + terminals + others; }
        std::string text() const;
    };

    // An empty record when the process is not there.
    static Descriptors descriptors(pid_t pid);
    // VmRSS in KiB; -1 when the process is not there.
    static long residentKib(pid_t pid);
    // Waits until the process holds exactly `sockets` sockets; false after `timeout_ms`.
    static bool waitForSockets(pid_t pid, int sockets, int timeout_ms = 5000);
    static bool alive(pid_t pid);
};
