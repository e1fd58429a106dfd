/*
 * Drives the end of a TCP connection that takes its data late, so that a sender can be made to
 * back up. The buffer sizes come first: the proc files set the sizes for sockets created later,
 * while the constructor lowers the receive side of one that already exists. The closing read then
 * drains the socket and reports how much arrived.
 */
#include "support/StalledReader.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace {

// The kernel's floor for a socket buffer; it doubles what it is given for its own bookkeeping.
constexpr int SMALL_BUFFER_BYTES = 4096;

bool writeProcFile(const std::string& path, const std::string& value) {
    std::ofstream out(path);
    out << value;
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

bool StalledReader::shrinkNamespaceBuffers() {
    const std::string sizes = std::to_string(SMALL_BUFFER_BYTES) + " " +
                              std::to_string(SMALL_BUFFER_BYTES) + " " +
                              std::to_string(SMALL_BUFFER_BYTES);
    return writeProcFile("/proc/sys/net/ipv4/tcp_wmem", sizes) &&
           writeProcFile("/proc/sys/net/ipv4/tcp_rmem", sizes);
}

StalledReader::StalledReader(int fd) : fd(fd) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SMALL_BUFFER_BYTES, sizeof(SMALL_BUFFER_BYTES));
}

StalledReader::Ending StalledReader::readToEnd(int timeout_ms) const {
    Ending ending;
    while (true) {
        pollfd watched = {fd, POLLIN, 0};
        if (poll(&watched, 1, timeout_ms) <= 0) return ending;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        // An interrupted or empty read goes round again with the full timeout, so `timeout_ms`
        // limits the silence before the next byte, not the total time.
        if (n > 0) {
            ending.bytes += static_cast<size_t>(n);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            ending.ended = true;
            return ending;
        }
    }
}
