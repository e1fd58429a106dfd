/*
 * Turns two environment texts into time-out figures and puts the TCP ones on sockets. Each text is
 * split and checked by itself, so a refused one leaves its own defaults in place, adds a line to
 * the refused list and does not disturb the other. The result is built on first use and shared
 * from then on; the user time-out is computed from the keepalive figures, so the two cannot drift
 * apart.
 */
#include "core/ConnectionLiveness.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/TraceLog.h"

namespace {

// The whole numbers in a comma-separated text, each from 1 to the bound of its place (the
// last bound serves every further place); empty, with `why` said, when any part is not one.
std::vector<int> boundedNumbers(const char* text, const std::vector<long>& bounds,
                                const std::vector<const char*>& names, std::string& why) {
    std::vector<int> numbers;
    const char* at = text;
    while (true) {
        char* end = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
        // refuse a good number.
        errno = 0;
        const long value = std::strtol(at, &end, 10);
        // With three bounds, a fourth number is still checked against the third; the caller then
        // refuses the text for its count. Names must have an entry for each bound.
        const size_t place = std::min(numbers.size(), bounds.size() - 1);
        // No digits leaves end at the start, which catches an empty part, as in "10,,3" or after a
        // trailing comma.
        if (end == at || (*end != '\0' && *end != ',')) {
            why = "not whole numbers separated by commas";
            return {};
        }
        // The bound is checked while the value is still a long, so the narrowing to int below
        // loses nothing.
        if (errno == ERANGE || value < 1 || value > bounds[place]) {
            why = std::string("the ") + names[place] + " must be 1 to " +
                  std::to_string(bounds[place]);
            return {};
        }
        numbers.push_back(static_cast<int>(value));
        if (*end == '\0') return numbers;
        at = end + 1;
    }
}

std::string refusal(const char* name, const char* text, const std::string& why,
                    const std::string& defaults) {
    return std::string(name) + "=" + text + " refused (" + why + "); the defaults " + defaults +
           " apply";
}

}  // namespace

ConnectionLiveness ConnectionLiveness::parse(const char* keepalive, const char* peer_connect) {
    ConnectionLiveness figures;
    if (keepalive != nullptr && *keepalive != '\0') {
        std::string why;
        const std::vector<int> probes = boundedNumbers(
            keepalive, {MAX_KEEPALIVE_SECONDS, MAX_KEEPALIVE_SECONDS, MAX_PROBE_COUNT},
            {"idle time", "interval", "probe count"}, why);
        // The three are taken together or not at all: "20,0,3" fails on its interval, and the idle
        // time stays at 10 too.
        if (probes.size() == 3) {
            figures.idle_seconds = probes[0];
            figures.interval_seconds = probes[1];
            figures.probe_count = probes[2];
        } else {
            // Empty here means that every number was good but the count was wrong, as with "10,5".
            if (why.empty()) why = "three figures are wanted: idle,interval,count";
            figures.refused.push_back(refusal("KORVAN_KEEPALIVE", keepalive, why,
                                              std::to_string(KEEPALIVE_IDLE_SECONDS) + "," +
                                                  std::to_string(KEEPALIVE_INTERVAL_SECONDS) + "," +
                                                  std::to_string(KEEPALIVE_PROBE_COUNT)));
        }
    }
    if (peer_connect != nullptr && *peer_connect != '\0') {
        std::string why;
        const std::vector<int> connect =
            boundedNumbers(peer_connect, {MAX_PEER_CONNECT_SECONDS}, {"time-out"}, why);
        if (connect.size() == 1) {
            figures.peer_connect_seconds = connect[0];
        } else {
            if (why.empty()) why = "one figure is wanted: seconds";
            figures.refused.push_back(refusal("KORVAN_PEER_CONNECT_TIMEOUT", peer_connect, why,
                                              std::to_string(PEER_CONNECT_SECONDS)));
        }
    }
    return figures;
}

const ConnectionLiveness& ConnectionLiveness::current() {
    // A static local is initialised once, so later changes to the environment have no effect.
    static const ConnectionLiveness figures =
        parse(std::getenv("KORVAN_KEEPALIVE"), std::getenv("KORVAN_PEER_CONNECT_TIMEOUT"));
    return figures;
}

unsigned int ConnectionLiveness::userTimeoutOption() const {
    // The defaults give 25000. The largest figures give 4194176000, which is above INT_MAX and
    // would turn negative in the cast to int, so it is capped.
    return static_cast<unsigned int>(std::min<int64_t>(userTimeoutMilliseconds(), INT_MAX));
}

namespace {

// A failure is traced and not returned, so the remaining options are still tried.
void setTcpOption(int fd, int name, const char* text, int value) {
    if (setsockopt(fd, IPPROTO_TCP, name, &value, sizeof(value)) != 0) {
        xtr_trace("QKRVKVMD: setsockopt(%s) to %d failed on fd = %d, errno = %d", text, value, fd,
                  errno);
    }
}

}  // namespace

void ConnectionLiveness::applyTo(int fd) const {
    int domain = 0;
    socklen_t length = sizeof(domain);
    // A Unix socket pair leaves here, without a trace line.
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_INET) {
        return;
    }
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
        xtr_trace("QKRVKVMD: setsockopt(SO_KEEPALIVE) failed on fd = %d, errno = %d", fd, errno);
        return;
    }
    setTcpOption(fd, TCP_KEEPIDLE, "TCP_KEEPIDLE", idle_seconds);
    setTcpOption(fd, TCP_KEEPINTVL, "TCP_KEEPINTVL", interval_seconds);
    setTcpOption(fd, TCP_KEEPCNT, "TCP_KEEPCNT", probe_count);
    setTcpOption(fd, TCP_USER_TIMEOUT, "TCP_USER_TIMEOUT", static_cast<int>(userTimeoutOption()));
}
