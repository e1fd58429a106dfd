/*
 * Runs the connection to the daemon, from looking up the host to matching answers with requests.
 * open must succeed before anything is sent; after that, ask stamps and sends a request and calls
 * next until the matching message arrives or the time is up. Methods that fail leave a one-line
 * explanation in the shared reason, which a later failure overwrites.
 */
#include "ctl/Session.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace ctl {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Whole milliseconds until the deadline, rounded down and never negative: 0 once it has passed.
int leftMs(SteadyClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The dotted address of `host` (a name is looked up, IPv4 only); empty when unknown.
std::string resolve(const std::string& host, std::string& reason) {
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid. Only the
    // first address found is used.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int failure = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (failure != 0 || found == nullptr) {
        reason = "cannot resolve " + host + ": " + gai_strerror(failure);
        return "";
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text,
              sizeof(text));
    // The list may be freed here because the address has already been copied out as text.
    freeaddrinfo(found);
    return text;
}

}  // namespace

bool Session::open(int timeout_ms) {
    const std::string address = resolve(host, reason);
    if (address.empty()) return false;
    if (!client.connectTo(address, port, timeout_ms)) {
        reason =
            "cannot connect to " + where() + ": " + std::strerror(errno) + " (is korvan running?)";
        return false;
    }
    return true;
}

void Session::stamp(ConsoleMessage& request) {
    // pid and a running number: unique among the requests of this run.
    const uint32_t pid = static_cast<uint32_t>(getpid());
    // Incremented before use, so the first request of a session carries 1.
    ++sequence;
    request.corr = {};
    std::memcpy(request.corr.data(), "kvctl", 5);
    // The layout is the tag in bytes 0 to 4, zeros in 5 to 7, the pid in 8 to 11 and the sequence
    // in 12 to 15, low byte first: pid 4660 (0x1234) is stored as 34 12 00 00.
    for (int i = 0; i < 4; ++i) {
        request.corr[8 + i] = static_cast<uint8_t>(pid >> (8 * i));
        request.corr[12 + i] = static_cast<uint8_t>(sequence >> (8 * i));
    }
}

bool Session::send(ConsoleMessage& request) {
    stamp(request);
    if (client.send(request)) return true;
    reason = "cannot send to " + where() + ": " + std::strerror(errno);
    return false;
}

Session::Status Session::ask(ConsoleMessage& request, int timeout_ms, ConsoleMessage& answer) {
    if (!send(request)) return Status::CLOSED;
    // The deadline is fixed once, so skipped messages and signals shorten the remaining wait
    // instead of starting it afresh.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
        const Status status = next(leftMs(deadline), answer);
        if (status == Status::INTERRUPTED && leftMs(deadline) > 0) continue;
        // An interruption with no time left is reported as NO_ANSWER, so callers of ask never see
        // INTERRUPTED.
        if (status != Status::OK) return status == Status::INTERRUPTED ? Status::NO_ANSWER : status;
        // Any other message is dropped, and the next one received overwrites it in answer. The
        // contents of answer are meaningful only when OK is returned.
        if (answer.corr == request.corr) return Status::OK;
    }
}

Session::Status Session::next(int timeout_ms, ConsoleMessage& message) {
    // Cleared first, because an EINTR left over from an earlier call would otherwise be taken for
    // a signal during this wait.
    errno = 0;
    auto received = client.receive(timeout_ms);
    if (received) {
        message = std::move(*received);
        return Status::OK;
    }
    if (client.closedByPeer()) {
        // What the daemon does at once to a connection from an address it does not admit.
        reason = "the daemon at " + where() +
                 " closed the connection (is this machine's address in its korvan.allow?)";
        return Status::CLOSED;
    }
    if (errno == EINTR) return Status::INTERRUPTED;
    reason = "no answer from " + where();
    return Status::NO_ANSWER;
}

uint32_t Session::localAddress() const {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (getsockname(client.descriptor(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        // INADDR_LOOPBACK is already in host byte order, like the converted address returned
        // below.
        return INADDR_LOOPBACK;
    }
    return ntohl(local.sin_addr.s_addr);
}

std::string Session::where() const {
    return host + ":" + std::to_string(port);
}

}  // namespace ctl
