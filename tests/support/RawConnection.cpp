/*
 * Wraps one blocking TCP socket: connectTo opens it, dropping a former connection first, send and
 * receive use it, and close, also run by the destructor, may be called again without effect.
 */
#include "support/RawConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

RawConnection::~RawConnection() {
    close();
}

void RawConnection::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool RawConnection::connectTo(const std::string& address, uint16_t port) {
    close();
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target = {};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    return connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0;
}

bool RawConnection::send(const std::vector<uint8_t>& bytes) {
    // MSG_NOSIGNAL makes a peer that has closed show as false instead of ending the test with
    // SIGPIPE; a partial send is false too.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

std::vector<uint8_t> RawConnection::receive(size_t count, int timeout_ms) {
    std::vector<uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (bytes.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd watched = {fd, POLLIN, 0};
        if (left <= 0 || poll(&watched, 1, static_cast<int>(left)) <= 0) break;
        uint8_t buffer[512];
        // Asking for no more than is missing leaves later bytes in the socket for the next call:
        // for 700 bytes, at most 512 and then the rest.
        const ssize_t n = recv(fd, buffer, std::min(sizeof(buffer), count - bytes.size()), 0);
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}
