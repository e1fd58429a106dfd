#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The test as the daemon's service manager: it holds listening sockets of its own (bound to
// the IPv4 wildcard address, as the socket unit binds them) and starts the real daemon on
// them, handed over from descriptor 3 on with LISTEN_FDS and LISTEN_PID, as often as it likes.
// The sockets stay open between two starts, so connections made meanwhile wait in their
// backlog. A daemon still running when the object goes is stopped.
class ActivatedDaemon {
  public:
    // Listening sockets on `ports`, handed over in that order.
    ActivatedDaemon(const std::string& root, const std::vector<uint16_t>& ports);
    ~ActivatedDaemon();
    ActivatedDaemon(const ActivatedDaemon&) = delete;
    ActivatedDaemon& operator=(const ActivatedDaemon&) = delete;

    bool listening() const { return sockets.size() == ports.size(); }
    // Starts the daemon with `environment` ("NAME=value") added to its own.
    void start(const std::vector<std::string>& environment = {});
    // Sends `signal_number` and waits for the daemon to end; its exit status, or -1.
    int stop(int signal_number, int timeout_ms = 5000);
    pid_t pid() const { return child; }
    std::string standardError() const;

  private:
    std::string root;
    std::vector<uint16_t> ports;
    std::vector<int> sockets;
    pid_t child = -1;
};
