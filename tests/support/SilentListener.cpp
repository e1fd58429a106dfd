/*
 * Opens a listening socket inside another network namespace and then, from the caller's own,
 * accepts connections and records when each one ended. The work happens in serveUntilClosed, so
 * between its calls nothing is accepted or noted. Accepted descriptors stay open until the
 * destructor, which keeps their numbers distinct and lets them identify a connection.
 */
#include "support/SilentListener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/ScopedNamespace.h"

SilentListener::SilentListener(const std::string& ns_path, uint16_t port) {
    ScopedNamespace inside(ns_path);
    if (!inside.entered()) return;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 8) != 0) {
        close(fd);
        return;
    }
    // Set last, so listening() reports a socket that is bound and listening; any failure above
    // leaves it at -1.
    listen_fd = fd;
}

SilentListener::~SilentListener() {
    for (const Connection& connection : seen) {
        if (connection.fd >= 0) close(connection.fd);
    }
    if (listen_fd >= 0) close(listen_fd);
}

size_t SilentListener::closedCount() const {
    size_t closed = 0;
    for (const Connection& connection : seen) closed += connection.closed ? 1 : 0;
    return closed;
}

bool SilentListener::serveUntilClosed(size_t closed_count, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (closedCount() < closed_count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        std::vector<pollfd> watched = {{listen_fd, POLLIN, 0}};
        for (const Connection& connection : seen) {
            // An ended connection stays readable, so watching it further would make every poll
            // return at once.
            if (!connection.closed) watched.push_back({connection.fd, POLLIN, 0});
        }
        // Timeouts and interrupted calls go back to the deadline check.
        if (poll(watched.data(), watched.size(), static_cast<int>(left.count())) <= 0) continue;
        const auto now = Clock::now();
        if (watched[0].revents & POLLIN) {
            const int accepted = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) seen.push_back({accepted, now, std::nullopt});
        }
        // Index 0 is the listener. A connection accepted just now is not in `watched` and gets its
        // turn in the next round.
        for (size_t i = 1; i < watched.size(); ++i) {
            if (watched[i].revents == 0) continue;
            char byte;
            // The daemon says nothing to a peer before its connection-up message, so anything
            // readable here is the end of the connection.
            if (read(watched[i].fd, &byte, 1) > 0) continue;
            for (Connection& connection : seen) {
                if (connection.fd == watched[i].fd) connection.closed = now;
            }
        }
    }
    return true;
}
