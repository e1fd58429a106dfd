#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// A process the bench starts: a program, or a function of the bench run in a fork. It dies
// with the bench whatever becomes of the bench (parent-death signal), and is stopped (the
// given signal, then SIGKILL) at the latest when the object goes.
class ChildProcess {
  public:
    struct Launch {
        std::vector<std::string> argv;
        std::vector<std::string> environment;   // "NAME=value", added to the bench's own
        std::string ns_path;                    // network namespace to run in; empty: the bench's
        std::string output_path = "/dev/null";  // standard output and standard error
        bool capture_output = false;            // standard output to a pipe instead (output())
    };

    explicit ChildProcess(const Launch& launch);
    explicit ChildProcess(const std::function<int()>& body);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return child; }
    // Read end of the captured standard output; -1 when not captured.
    int output() const { return output_fd; }
    bool alive();
    // Sends `signal_number`, waits up to `timeout_ms` for the end, then kills. Returns the exit
    // status, 128 + signal for a killed process, or -1 when there was no process.
    int stop(int signal_number = SIGTERM, int timeout_ms = 3000);

  private:
    static void dieWithParent(pid_t parent);
    bool reap(bool wait_for_it);

    pid_t child = -1;
    int output_fd = -1;
    int status = -1;
};
