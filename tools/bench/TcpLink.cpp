/*
 * Makes the bench's IPv4 sockets and hands them out as bare descriptors, which the caller must
 * close. On failure, whatever was opened is closed here first.
 */
#include "bench/TcpLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

int TcpLink::open(const std::string& address, uint16_t port, int timeout_ms) {
    sockaddr_in target = {};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    // Takes numeric addresses only; a host name gives -1 before any socket exists.
    if (inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return -1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
        int error = errno;
        socklen_t length = sizeof(error);
        pollfd watched = {fd, POLLOUT, 0};
        // A non-blocking connect normally reports EINPROGRESS. The socket becomes writable when
        // the attempt ends, whether it succeeded or not, so SO_ERROR has to tell which.
        if (error != EINPROGRESS || poll(&watched, 1, timeout_ms) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

int TcpLink::listenLocal(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    // Lets the port be bound again while connections of an earlier run linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
