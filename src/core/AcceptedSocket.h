#pragma once

// A connection accepted on a listening socket, non-blocking, closed on destruction. The
// connection clients that are still skeletons read and discard through it.
class AcceptedSocket {
public:
    AcceptedSocket() = default;
    ~AcceptedSocket();
    AcceptedSocket(const AcceptedSocket&) = delete;
    AcceptedSocket& operator=(const AcceptedSocket&) = delete;

    // Accepts one pending connection; IoException with errno as accept left it.
    int acceptFrom(int listen_fd);
    // Reads and drops what is there; IoException once the other side has closed.
    void discardInput();
    int getFd() const { return fd; }

private:
    int fd = -1;
};
