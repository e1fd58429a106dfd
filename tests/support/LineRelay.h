#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Pty.h"

// A serial line with a listener on it: the device (a simulator given `deviceTerminal()` with
// --tty) on one pseudo-terminal, the daemon on another linked at `link_path`, and a thread that
// passes every byte across and keeps what went each way, so that a test knows exactly what
// crossed the line. Both terminals are raw, so nothing is echoed or translated.
class LineRelay {
  public:
    explicit LineRelay(const std::string& link_path);
    ~LineRelay();
    LineRelay(const LineRelay&) = delete;
    LineRelay& operator=(const LineRelay&) = delete;

    const std::string& deviceTerminal() const { return device.slaveName(); }
    // Bytes of the device's own, sent to the daemon as if the device had sent them.
    void inject(const std::vector<uint8_t>& bytes);
    // What the device sent (inbound for the daemon) and received, so far.
    std::vector<uint8_t> fromDevice() const;
    std::vector<uint8_t> toDevice() const;
    // Bytes passed to the daemon's terminal that the daemon has not read.
    int unreadByDaemon() const;
    // Bytes the daemon wrote that the relay has not passed on yet.
    int unreadFromDaemon() const;
    // Nothing waits on either terminal for the relay or the daemon to read.
    bool quiet() const;

  private:
    void run();

    Pty device;
    Pty daemon_side;
    std::string link_path;
    int stop_pipe[2] = {-1, -1};
    mutable std::mutex lock;
    std::vector<uint8_t> from_device;
    std::vector<uint8_t> to_device;
    std::thread relay;
};
