#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

// A descriptor closed with its owner.
class ScopedFd {
  public:
    explicit ScopedFd(int fd = -1) : fd(fd) {}
    ~ScopedFd() {
        if (fd >= 0) close(fd);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;

    int get() const { return fd; }
    // Hands the descriptor to code that closes it itself.
    int release() {
        const int handed = fd;
        fd = -1;
        return handed;
    }

  private:
    int fd;
};

// A TCP listening socket on 127.0.0.1 with a port the kernel chose, standing in for the
// peer port: the daemon's side accepts on it or connects to it, the test plays the peer.
class LoopbackListener {
  public:
    static constexpr unsigned int LOOPBACK_IP = 0x7F000001;  // 127.0.0.1

    LoopbackListener() : listener(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address = loopback(0);
        socklen_t address_len = sizeof(address);
        if (listener.get() < 0 ||
            bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(listener.get(), 4) != 0 ||
            getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &address_len) != 0) {
            throw std::runtime_error("cannot listen on the loopback");
        }
        port_number = ntohs(address.sin_port);
    }

    int fd() const { return listener.get(); }
    int port() const { return port_number; }

    // The peer's end of a connection someone has started towards this listener.
    int acceptOne() const { return accept(listener.get(), nullptr, nullptr); }
    // A blocking connection from the peer's side, queued for the daemon's side to accept.
    int connectCaller() const {
        const int caller = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(port_number);
        if (caller < 0 ||
            connect(caller, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            if (caller >= 0) close(caller);
            throw std::runtime_error("cannot connect to the loopback listener");
        }
        return caller;
    }

  private:
    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(LOOPBACK_IP);
        address.sin_port = htons(static_cast<uint16_t>(port));
        return address;
    }

    ScopedFd listener;
    int port_number = 0;
};

// True once `fd` has something to read, waiting at most a second (for loopback traffic
// between two sockets, never for a time-out of the daemon).
inline bool waitReadable(int fd) {
    pollfd watched = {fd, POLLIN, 0};
    return poll(&watched, 1, 1000) == 1;
}

inline void makeNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}
