#pragma once

#include <csignal>

// A fault of the daemon's own code (a bad address, a division fault, an illegal instruction)
// or its own abort() cannot be shut down in order: the code that failed must not run again.
// The trace lines still buffered go to the file, and the process dies by the signal's default
// action, so that its supervisor starts it again.
class FatalSignal {
  public:
    // Installs the fatal handler for SIGSEGV, SIGBUS and SIGFPE, whatever sent them.
    static void install();
    // True for a fault of this process (the kernel's own signal) or a signal it sent itself;
    // false for one that another process sent.
    static bool raisedByDaemon(const siginfo_t* info);
    // Async-signal-safe: writes the trace buffer out and ends the process by `signal_number`.
    static void die(int signal_number);
};
