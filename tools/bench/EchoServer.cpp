/*
 * Serves all connections from one poll loop in a forked process. The constructor listens before it
 * forks, so clients can connect as soon as it returns. Each pass first handles the existing
 * connections and then accepts at most one new one.
 */
#include "bench/EchoServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "bench/EchoConnection.h"
#include "bench/TcpLink.h"

EchoServer::EchoServer(uint16_t port) {
    const int listen_fd = TcpLink::listenLocal(port);
    if (listen_fd < 0) throw std::runtime_error("the echo server cannot listen");
    // The fork inherits the listening socket; the parent's copy is closed below, which leaves it
    // to the child.
    process = std::make_unique<ChildProcess>([listen_fd] { return serve(listen_fd); });
    close(listen_fd);
}

int EchoServer::serve(int listen_fd) {
    // watched[0] is the listening socket; watched[i] belongs to connections[i - 1].
    std::vector<pollfd> watched = {{listen_fd, POLLIN, 0}};
    std::vector<EchoConnection> connections;
    uint8_t buffer[65536];
    while (true) {
        // After a failed poll, such as one interrupted by a signal, revents tells nothing and is
        // not looked at.
        if (poll(watched.data(), watched.size(), -1) < 0) continue;
        // From the back, so that a connection that goes can take the last one's place.
        for (size_t i = watched.size() - 1; i >= 1; --i) {
            const short revents = watched[i].revents;
            if (revents == 0) continue;
            EchoConnection& connection = connections[i - 1];
            // Waiting answers go out before more input is read; if that fails, reading is skipped.
            bool open = !(revents & POLLOUT) || connection.writable();
            // A hang-up or error is also read, so that remaining input is answered before the end
            // shows.
            if (open && (revents & (POLLIN | POLLHUP | POLLERR))) {
                open = connection.readable(buffer, sizeof(buffer));
            }
            if (open) {
                watched[i].events = connection.events();
                continue;
            }
            close(connection.fd());
            // With four entries, closing watched[2] moves watched[3] into its place and
            // connections[2] into connections[1]. The moved one was already handled in this pass.
            // The last entry is just dropped.
            if (i + 1 < watched.size()) {
                connection = std::move(connections.back());
                watched[i] = watched.back();
            }
            connections.pop_back();
            watched.pop_back();
        }
        // After the walk, so that the vectors do not grow during it. Further clients keep the
        // socket readable, and the next poll returns at once.
        if (watched[0].revents & POLLIN) {
            const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                connections.emplace_back(fd);
                watched.push_back({fd, POLLIN, 0});
            }
        }
    }
}
