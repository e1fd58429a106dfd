#include "bench/EchoServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "bench/TcpLink.h"

namespace {

constexpr size_t HEADER_SIZE = 30;
constexpr size_t LENGTH_OFFSET = 6;
constexpr size_t MINOR_OFFSET = 5;

// Answers the whole messages at the front of `pending` and keeps the rest; false when the
// connection has to go.
bool answerWhole(int fd, std::vector<uint8_t>& pending) {
    size_t used = 0;
    while (pending.size() - used >= HEADER_SIZE) {
        uint8_t* message = pending.data() + used;
        const size_t length = message[LENGTH_OFFSET] | (message[LENGTH_OFFSET + 1] << 8);
        if (pending.size() - used < HEADER_SIZE + length) break;
        message[MINOR_OFFSET] += 1;
        used += HEADER_SIZE + length;
    }
    for (size_t sent = 0; sent < used;) {
        const ssize_t n = write(fd, pending.data() + sent, used - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd writable = {fd, POLLOUT, 0};
            if (poll(&writable, 1, 1000) <= 0) return false;
        } else {
            return false;
        }
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
    return true;
}

// Reads and answers until the socket has nothing more, as the daemon reads a connection until
// it has no whole message left; false when the connection has to go.
bool drain(int fd, std::vector<uint8_t>& pending, uint8_t* buffer, size_t size) {
    while (true) {
        const ssize_t n = read(fd, buffer, size);
        if (n > 0) {
            pending.insert(pending.end(), buffer, buffer + n);
            if (!answerWhole(fd, pending)) return false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

}  // namespace

EchoServer::EchoServer(uint16_t port) {
    const int listen_fd = TcpLink::listenLocal(port);
    if (listen_fd < 0) throw std::runtime_error("the echo server cannot listen");
    process = std::make_unique<ChildProcess>([listen_fd] { return serve(listen_fd); });
    close(listen_fd);
}

int EchoServer::serve(int listen_fd) {
    std::map<int, std::vector<uint8_t>> connections;
    std::vector<pollfd> watched;
    uint8_t buffer[65536];
    while (true) {
        watched.assign(1, {listen_fd, POLLIN, 0});
        for (const auto& [fd, pending] : connections) watched.push_back({fd, POLLIN, 0});
        if (poll(watched.data(), watched.size(), -1) < 0) continue;
        if (watched[0].revents & POLLIN) {
            const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK);
            if (fd >= 0) connections[fd];
        }
        for (size_t i = 1; i < watched.size(); ++i) {
            if (watched[i].revents == 0) continue;
            const int fd = watched[i].fd;
            std::vector<uint8_t>& pending = connections[fd];
            if (!drain(fd, pending, buffer, sizeof(buffer))) {
                close(fd);
                connections.erase(fd);
            }
        }
    }
}
