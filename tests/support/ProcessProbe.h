#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// What /proc tells of the daemon: its descriptors by kind, its resident memory and its TCP
// connections.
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
    // Processor time used so far, user and system, in milliseconds; -1 when not there.
    static long cpuMilliseconds(pid_t pid);
    // Waits until the process holds exactly `sockets` sockets; false after `timeout_ms`.
    static bool waitForSockets(pid_t pid, int sockets, int timeout_ms = 5000);
    static bool alive(pid_t pid);
    // The state letter /proc gives the process ('T' while a signal has stopped it); '?' when
    // it is not there.
    static char state(pid_t pid);
    // Waits until a signal has stopped the process; false after `timeout_ms`.
    static bool waitUntilStopped(pid_t pid, int timeout_ms = 5000);
    // TCP connections of the process's network namespace whose far end is `remote_address`
    // (host byte order), as the kernel lists them: those ESTABLISHED, and all that may still
    // send (every state but TIME_WAIT: closing ones, which outlive their process, included).
    static int establishedTcp(pid_t pid, uint32_t remote_address);
    static int tcpConnections(pid_t pid, uint32_t remote_address);
};
