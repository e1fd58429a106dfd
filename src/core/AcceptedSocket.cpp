/*
 * Accepts one connection as a non-blocking descriptor, owned until destruction, and drops its
 * input until nothing more waits.
 */
#include "core/AcceptedSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/KvException.h"

AcceptedSocket::~AcceptedSocket() {
    if (fd >= 0) close(fd);
}

int AcceptedSocket::acceptFrom(int listen_fd) {
    const int accepted = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK);
    if (accepted < 0) throw IoException();
    fd = accepted;
    return fd;
}

void AcceptedSocket::discardInput() {
    char scratch[4096];
    while (true) {
        const ssize_t n = read(fd, scratch, sizeof(scratch));
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // End of file (n is 0) lands here too, besides real read errors.
        throw IoException();
    }
}
