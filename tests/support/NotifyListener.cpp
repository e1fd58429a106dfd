/*
 * Receives datagrams on a Unix socket and stamps each with the time it is read. The constructor
 * binds, and bound() tells whether that worked. next() takes a single message off the socket, and
 * the other readers loop over it, so a message read or passed over by one is gone for the rest.
 */
#include "support/NotifyListener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

NotifyListener::NotifyListener(const std::string& name) : name(name) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    if (name.empty() || name.size() >= sizeof(address.sun_path)) return;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    // An abstract name is delimited by this length alone, so a terminator would become part of it;
    // a path counts its own. "@ab" gives the offset plus 3, "/ab" the offset plus 4.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
        address.sun_path[0] = '\0';
    } else {
        ++length;
    }
    is_bound = bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
}

NotifyListener::~NotifyListener() {
    close(fd);
    // An abstract name leaves no file to remove.
    if (is_bound && name[0] == '/') unlink(name.c_str());
}

std::vector<std::string> NotifyListener::received() {
    std::vector<std::string> messages;
    while (auto message = next(0)) messages.push_back(message->text);
    return messages;
}

std::optional<NotifyListener::Notification> NotifyListener::next(int timeout_ms) {
    pollfd readable = {fd, POLLIN, 0};
    if (poll(&readable, 1, timeout_ms) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return Notification{std::string(buffer, static_cast<size_t>(n)),
                        std::chrono::steady_clock::now()};
}

std::optional<NotifyListener::Notification> NotifyListener::nextStartingWith(
    const std::string& prefix, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return std::nullopt;
        // Messages passed over do not extend the wait: of 1000 ms, one read after 300 leaves at
        // most 700.
        auto message = next(static_cast<int>(left.count()));
        if (!message) return std::nullopt;
        if (message->text.rfind(prefix, 0) == 0) return message;
    }
}
