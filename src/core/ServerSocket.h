#pragma once

#include <netinet/in.h>

// A non-blocking listening TCP socket on every local IPv4 address.
class ServerSocket {
  public:
    ServerSocket();
    ~ServerSocket();
    ServerSocket(const ServerSocket&) = delete;
    ServerSocket& operator=(const ServerSocket&) = delete;

    int openSocket(int port_number);
    void closeSocket();
    int getFd() const { return fd; }

  private:
    int fd;
    sockaddr_in addr;
};
