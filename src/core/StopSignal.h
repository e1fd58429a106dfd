#pragma once

#include <csignal>

// The termination signals only record which signal came and wake the loop out of poll; the
// orderly shut-down then runs once, in the main loop, where destructors and allocation are
// safe. The first signal's number is kept; later ones change nothing. SIGABRT and SIGILL stop
// the daemon in order only when another process sent them: raised by the daemon itself (its
// abort(), an illegal instruction) they are fatal.
class StopSignal {
  public:
    // Installs the handler for SIGABRT, SIGHUP, SIGILL, SIGQUIT, SIGINT and SIGTERM.
    static void install();
    static bool pending() { return received_signal != 0; }
    static int number() { return received_signal; }
    static void clearForTest() { received_signal = 0; }

  private:
    static void handle(int signal_number, siginfo_t* info, void* context);
    static void record(int signal_number);
    static volatile sig_atomic_t received_signal;
};
