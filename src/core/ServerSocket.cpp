/*
 * Owns one listening TCP descriptor, gained either from openSocket, which creates, binds and
 * listens, or from adoptSocket, which takes one that exists already. fd is -1 while there is none,
 * and the destructor closes what is still held. handed_over records which way the socket came and
 * decides how closeSocket ends it.
 */
#include "core/ServerSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/KvException.h"
#include "core/TraceLog.h"

ServerSocket::ServerSocket() : fd(-1) {
    std::memset(&addr, 0, sizeof(addr));
}

ServerSocket::~ServerSocket() {
    if (fd != -1) closeSocket();
}

int ServerSocket::openSocket(int port_number) {
    xtr_trace("QKRVSSOT: -> ServerSocket::openSocket()");
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        xtr_trace("QKRVSSOD: ServerSocket::openSocket() failed during socket(), errno = %d", errno);
        fd = -1;
        xtr_trace("QKRVSSOT: <~ ServerSocket::openSocket()");
        throw IoException();
    }
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port_number));
    const int on = 1;
    // Lets the port be bound while connections of an earlier run are still in TIME_WAIT. A failure
    // is only traced, as bind may succeed without it.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        xtr_trace("QKRVSSOD: ServerSocket::openSocket() failed during setsockopt(), errno = %d",
                  errno);
    }
    // The chain stops at the first call that fails, so errno still belongs to the call named here.
    const char* failed_call = nullptr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        failed_call = "bind()";
    } else if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        failed_call = "fcntl()";
    } else if (listen(fd, 20) != 0) {
        failed_call = "listen()";
    }
    if (failed_call != nullptr) {
        // close and the trace may change errno, so it is kept aside first.
        const int saved_errno = errno;
        close(fd);
        fd = -1;
        xtr_trace("QKRVSSOD: ServerSocket::openSocket() failed during %s, errno = %d", failed_call,
                  saved_errno);
        xtr_trace("QKRVSSOT: <~ ServerSocket::openSocket()");
        // The caller tells the operator why the port could not be had.
        errno = saved_errno;
        throw IoException();
    }
    xtr_trace("QKRVSSOD: ServerSocket port = %d, opened on fd = %d", port_number, fd);
    xtr_trace("QKRVSSOT: <- ServerSocket::openSocket()");
    return fd;
}

// addr is filled from the socket itself; port_number serves the trace alone.
int ServerSocket::adoptSocket(int listening_fd, int port_number) {
    fd = listening_fd;
    handed_over = true;
    socklen_t length = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        xtr_trace("QKRVSSOD: getsockname() fd = %d, errno = %d", fd, errno);
    }
    xtr_trace("QKRVSSOD: ServerSocket port = %d, handed over on fd = %d", port_number, fd);
    return fd;
}

void ServerSocket::closeSocket() {
    // shutdown acts on the socket itself, for every process that holds it, while close gives up
    // just this descriptor.
    if (!handed_over && shutdown(fd, SHUT_RDWR) != 0) {
        xtr_trace("QKRVSSOD: shutdown() fd = %d, errno = %d", fd, errno);
    }
    if (close(fd) != 0) xtr_trace("QKRVSSOD: close() fd = %d, errno = %d", fd, errno);
    fd = -1;
    handed_over = false;
}
