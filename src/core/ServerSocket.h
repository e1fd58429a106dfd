#pragma once

#include <netinet/in.h>

// A non-blocking listening TCP socket on every local IPv4 address, opened here or handed over
// by the service manager.
class ServerSocket {
  public:
    ServerSocket();
    ~ServerSocket();
    ServerSocket(const ServerSocket&) = delete;
    ServerSocket& operator=(const ServerSocket&) = delete;

    int openSocket(int port_number);
    // Takes a listening socket already bound to `port_number`; returns its descriptor.
    int adoptSocket(int listening_fd, int port_number);
    void closeSocket();
    int getFd() const { return fd; }

  private:
    int fd;
    sockaddr_in addr;
    // A handed-over socket is shared with the service manager, which keeps it listening while
    // the daemon restarts: it is closed, never shut down.
    bool handed_over = false;
};
