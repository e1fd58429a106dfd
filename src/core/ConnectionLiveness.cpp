#include "core/ConnectionLiveness.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <vector>

namespace {

// The whole numbers above 0 in a comma-separated text; empty when any part is not one.
std::vector<int> positiveNumbers(const char* text) {
    std::vector<int> numbers;
    if (text == nullptr || *text == '\0') return {};
    const char* at = text;
    while (true) {
        char* end = nullptr;
        const long value = std::strtol(at, &end, 10);
        if (end == at || value <= 0 || value > 3600) return {};
        numbers.push_back(static_cast<int>(value));
        if (*end == '\0') return numbers;
        if (*end != ',') return {};
        at = end + 1;
    }
}

}  // namespace

ConnectionLiveness ConnectionLiveness::parse(const char* keepalive, const char* peer_connect) {
    ConnectionLiveness figures;
    const std::vector<int> probes = positiveNumbers(keepalive);
    if (probes.size() == 3) {
        figures.idle_seconds = probes[0];
        figures.interval_seconds = probes[1];
        figures.probe_count = probes[2];
    }
    const std::vector<int> connect = positiveNumbers(peer_connect);
    if (connect.size() == 1) figures.peer_connect_seconds = connect[0];
    return figures;
}

const ConnectionLiveness& ConnectionLiveness::current() {
    static const ConnectionLiveness figures =
        parse(std::getenv("KORVAN_KEEPALIVE"), std::getenv("KORVAN_PEER_CONNECT_TIMEOUT"));
    return figures;
}

void ConnectionLiveness::applyTo(int fd) const {
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) return;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof(idle_seconds));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_seconds, sizeof(interval_seconds));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probe_count, sizeof(probe_count));
    const unsigned int user_timeout = static_cast<unsigned int>(userTimeoutMilliseconds());
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof(user_timeout));
}
