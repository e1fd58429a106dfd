/*
 * Drives many non-blocking connections from one thread and matches what comes back against a
 * shared ledger. send records a request and writes it; pump polls the open connections and hands
 * the ready ones to receive, which cuts the byte stream into messages. Nothing is read outside
 * pump, so a caller that only sends sees no answers until it calls pump, drain or keepBusy. A
 * connection keeps its index after the daemon closes it, until closeAll.
 */
#include "support/ConsoleSwarm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace {

constexpr size_t GROUP = 10;
constexpr auto GROUP_PAUSE = std::chrono::milliseconds(20);

int connectLocal(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in target = {};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0) return fd;
    int error = errno;
    socklen_t length = sizeof(error);
    pollfd watched = {fd, POLLOUT, 0};
    // POLLOUT also comes when a connect has failed, so SO_ERROR decides. The descriptor stays
    // non-blocking, which receive needs to end its read loop.
    if (error == EINPROGRESS && poll(&watched, 1, 2000) == 1 &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
        return fd;
    }
    close(fd);
    return -1;
}

}  // namespace

ConsoleSwarm::ConsoleSwarm(RequestLedger& ledger) : ledger(ledger) {}

ConsoleSwarm::~ConsoleSwarm() {
    closeAll();
}

bool ConsoleSwarm::open(size_t count, uint16_t port) {
    for (size_t made = 0; made < count; ++made) {
        Connection connection;
        connection.fd = connectLocal(port);
        if (connection.fd < 0) return false;
        connections.push_back(std::move(connection));
        // Opening 25 connections pauses twice, after the 10th and the 20th.
        if (made % GROUP == GROUP - 1) std::this_thread::sleep_for(GROUP_PAUSE);
    }
    return true;
}

bool ConsoleSwarm::send(size_t index, ConsoleMessage request,
                        std::vector<RequestLedger::Outcome> allowed) {
    Connection& connection = connections[index];
    if (connection.fd < 0) return false;
    ledger.expect(request, std::move(allowed));
    const std::vector<uint8_t> bytes = request.encode();
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(connection.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            // A short write goes on where it stopped: after 60 of 100 bytes, the next call offers
            // the last 40.
            sent += static_cast<size_t>(n);
            continue;
        }
        pollfd watched = {connection.fd, POLLOUT, 0};
        if (n < 0 && (errno == EAGAIN || errno == EINTR) && poll(&watched, 1, 2000) > 0) continue;
        // The request stays waiting in the ledger: the daemon never saw it whole, and the
        // test finds it there.
        return false;
    }
    // Counts only requests written whole, so it can be lower than what the ledger holds for this
    // connection.
    ++connection.waiting;
    return true;
}

void ConsoleSwarm::receive(Connection& connection) {
    uint8_t buffer[16384];
    while (true) {
        const ssize_t n = recv(connection.fd, buffer, sizeof(buffer), 0);
        if (n > 0) {
            connection.inbound.insert(connection.inbound.end(), buffer, buffer + n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        // An end of stream and a hard error such as a reset both count as closed by the daemon.
        // Messages that arrived before it are still parsed below.
        close(connection.fd);
        connection.fd = -1;
        connection.closed_by_daemon = true;
        break;
    }
    size_t used = 0;
    while (connection.inbound.size() - used >= ConsoleMessage::HEADER_SIZE) {
        ConsoleMessage message = ConsoleMessage::decodeHeader(connection.inbound.data() + used);
        const size_t whole = ConsoleMessage::HEADER_SIZE + message.length;
        // A message whose payload is not all here stays in inbound, header included, and is
        // decoded again after the next read.
        if (connection.inbound.size() - used < whole) break;
        message.payload.assign(connection.inbound.begin() + used + ConsoleMessage::HEADER_SIZE,
                               connection.inbound.begin() + used + whole);
        used += whole;
        if (ledger.take(message)) {
            // The check keeps the unsigned count from wrapping round below zero.
            if (connection.waiting > 0) --connection.waiting;
        } else {
            events.push_back(std::move(message));
        }
    }
    connection.inbound.erase(connection.inbound.begin(),
                             connection.inbound.begin() + static_cast<long>(used));
}

void ConsoleSwarm::pump(int timeout_ms) {
    std::vector<pollfd> watched;
    // Closed connections are left out of the poll set, so positions differ: with connection 1 of 0
    // to 2 closed, owners is {0, 2}.
    std::vector<size_t> owners;
    for (size_t i = 0; i < connections.size(); ++i) {
        if (connections[i].fd < 0) continue;
        watched.push_back({connections[i].fd, POLLIN, 0});
        owners.push_back(i);
    }
    if (watched.empty()) {
        // Sleeping here keeps drain and keepBusy from spinning when no connection is open.
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return;
    }
    if (poll(watched.data(), watched.size(), timeout_ms) <= 0) return;
    for (size_t k = 0; k < watched.size(); ++k) {
        if (watched[k].revents != 0) receive(connections[owners[k]]);
    }
}

bool ConsoleSwarm::drain(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The ledger decides, not the connections: a request whose connection has closed keeps this
    // waiting until the deadline.
    while (ledger.waiting() > 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pump(100);
    }
    return true;
}

void ConsoleSwarm::keepBusy(std::chrono::steady_clock::time_point until, size_t window,
                            const Maker& make, int drain_ms) {
    while (std::chrono::steady_clock::now() < until) {
        for (size_t i = 0; i < connections.size(); ++i) {
            // Tops the connection up: with a window of 4 and 1 request waiting, three more are
            // made. A failed send moves on to the next connection.
            while (connections[i].fd >= 0 && connections[i].waiting < window) {
                std::vector<RequestLedger::Outcome> allowed;
                ConsoleMessage request = make(i, allowed);
                if (!send(i, std::move(request), std::move(allowed))) break;
            }
        }
        pump(100);
    }
    // The result is dropped, so a caller learns of missing answers from the ledger.
    drain(drain_ms);
}

size_t ConsoleSwarm::closedByDaemon() const {
    size_t closed = 0;
    for (const Connection& connection : connections) closed += connection.closed_by_daemon;
    return closed;
}

void ConsoleSwarm::closeAll() {
    for (Connection& connection : connections) {
        if (connection.fd >= 0) close(connection.fd);
    }
    // This also resets closedByDaemon() to 0, so read that count first.
    connections.clear();
}

std::vector<ConsoleMessage> ConsoleSwarm::takeEvents() {
    std::vector<ConsoleMessage> taken;
    taken.swap(events);
    return taken;
}
