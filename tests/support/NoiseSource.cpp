/*
 * Keeps one non-blocking socket per target and feeds it generated bytes. Each step() opens sockets
 * that are closed, drains what has arrived and makes one attempt to send a piece() in the target's
 * shape; a connection found broken goes through reopen(). The random choices all draw on one
 * seeded generator, so the order of draws decides the pieces. A descriptor of -1 means closed,
 * both before the first step and after closeAll().
 */
#include "support/NoiseSource.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr uint32_t KV_BOP = 0xABABABAB;
// Opcodes the daemon knows, so that random messages reach its handlers often.
constexpr uint8_t MAJORS[] = {0x10, 0x20, 0x40, 0x50, 0x80, 0x90, 0xA0, 0xB0};
constexpr uint8_t MINORS[] = {0x11, 0x12, 0x14, 0x17, 0x1A, 0x1D, 0x26, 0x29, 0x2C, 0x2F, 0x31,
                              0x32, 0x34, 0x37, 0x40, 0x51, 0x54, 0x57, 0x58, 0x70, 0x71, 0x72,
                              0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x80, 0x81, 0x82};
constexpr size_t PEER_TRAILER_SIZE = 24;
// Trailer kinds of the peer link (request, response, asynchronous message) and one beyond.
constexpr uint8_t FIRST_TRAILER_KIND = 0x11;
constexpr uint32_t TRAILER_KINDS = 4;

// Least significant byte first: 300 in 2 bytes goes out as 0x2C, 0x01.
void putLittle(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

NoiseSource::NoiseSource(std::vector<Target> targets, uint32_t seed, std::vector<uint32_t> vports)
    : vports(std::move(vports)), random(seed) {
    for (const Target& target : targets) connections.push_back({target, -1});
}

NoiseSource::~NoiseSource() {
    closeAll();
}

void NoiseSource::closeAll() {
    for (Connection& connection : connections) {
        if (connection.fd >= 0) close(connection.fd);
        // Keeps a second call, such as the destructor's, from closing a descriptor number that has
        // been reused since.
        connection.fd = -1;
    }
}

void NoiseSource::reopen(Connection& connection) {
    if (connection.fd >= 0) close(connection.fd);
    // Counts a target's first opening too, so with two targets the count is at least 2 after one
    // step.
    ++reopen_count;
    connection.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in source = {};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, connection.target.from, &source.sin_addr);
    // The port is left 0, so the system picks one and only the source address is fixed.
    bind(connection.fd, reinterpret_cast<sockaddr*>(&source), sizeof(source));
    sockaddr_in target = {};
    target.sin_family = AF_INET;
    target.sin_port = htons(connection.target.port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Not waited for: a connection still being made just takes no bytes in this step.
    connect(connection.fd, reinterpret_cast<sockaddr*>(&target), sizeof(target));
}

std::vector<uint8_t> NoiseSource::piece(Shape shape) {
    std::uniform_int_distribution<int> byte(0, 255);
    auto bytes = [&](std::vector<uint8_t>& out, size_t count) {
        for (size_t i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(byte(random)));
    };
    std::vector<uint8_t> out;
    const size_t length = std::uniform_int_distribution<size_t>(0, 300)(random);
    switch (shape) {
        case Shape::RAW:
            // One more than the draw, which may be 0, so a raw piece is never empty.
            bytes(out, length + 1);
            break;
        case Shape::CONSOLE_FRAMED:
        case Shape::PEER_FRAMED: {
            putLittle(out, KV_BOP, 4);
            out.push_back(MAJORS[random() % std::size(MAJORS)]);
            out.push_back(random() % 4 == 0 ? static_cast<uint8_t>(byte(random))
                                            : MINORS[random() % std::size(MINORS)]);
            // The length field covers the payload alone: with 10, the piece is 30 header bytes and
            // 10 payload bytes, and a peer trailer adds 24.
            putLittle(out, static_cast<uint32_t>(length), 2);
            putLittle(out,
                      !vports.empty() && random() % 2 == 0 ? vports[random() % vports.size()]
                                                           : static_cast<uint32_t>(random()),
                      4);
            out.push_back(static_cast<uint8_t>(byte(random)));
            out.push_back(shape == Shape::PEER_FRAMED ? 1 : static_cast<uint8_t>(byte(random)));
            bytes(out, 16 + length);
            if (shape == Shape::PEER_FRAMED) {
                // Trailer kind: mostly one the peer link knows (request, response, async).
                out.push_back(static_cast<uint8_t>(FIRST_TRAILER_KIND + random() % TRAILER_KINDS));
                bytes(out, PEER_TRAILER_SIZE - 1);
            }
            break;
        }
        case Shape::CIM_FRAMED:
            // The command form, taken a quarter of the time, starts with 0xFF. The length form
            // never does: lengths stop at 300, sent as 0x01, 0x2C, so its first byte is 0 or 1.
            if (random() % 4 == 0) {
                out.push_back(0xFF);
                out.push_back(static_cast<uint8_t>(random() % 8));
                out.push_back(static_cast<uint8_t>(length % 32));
                bytes(out, length % 32);
            } else {
                out.push_back(static_cast<uint8_t>(length >> 8));
                out.push_back(static_cast<uint8_t>(length));
                bytes(out, length);
            }
            break;
    }
    return out;
}

void NoiseSource::step() {
    uint8_t dropped[65536];
    for (Connection& connection : connections) {
        if (connection.fd < 0) reopen(connection);
        bool closed = false;
        while (true) {
            const ssize_t n = recv(connection.fd, dropped, sizeof(dropped), 0);
            if (n > 0) continue;
            // End of stream or a hard error counts as closed; the errors listed are taken as
            // nothing to read yet or a connection still being made.
            closed = n == 0 || (errno != EAGAIN && errno != EINTR && errno != EINPROGRESS &&
                                errno != ENOTCONN);
            break;
        }
        if (closed) {
            reopen(connection);
            continue;
        }
        const std::vector<uint8_t> bytes = piece(connection.target.shape);
        // What the socket does not take is dropped, not resent, so a cut piece runs straight into
        // the next one on the stream.
        const ssize_t n = send(connection.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) bytes_sent += n;
        if (n < 0 && errno != EAGAIN && errno != EINTR && errno != ENOTCONN) reopen(connection);
    }
}
