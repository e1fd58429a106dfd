/*
 * Speaks the console protocol over one TCP connection: messages are a 30-byte little-endian header
 * followed by the payload. Sending encodes a message and writes it out whole. Receiving gathers
 * bytes in `inbound` until a header and then its payload are complete, and leaves any surplus
 * there for the next call. The socket is non-blocking, so all waiting happens in poll with a time
 * limit.
 */
#include "client/ConsoleClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Lowest byte first: 0x1234 in two bytes becomes 0x34, 0x12.
void putLittle(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Starts from the last byte, which is the highest: 0x34, 0x12 gives 0x12 and then 0x1234. The
// result holds four bytes at most.
uint32_t getLittle(const uint8_t* in, int bytes) {
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

// Never negative, because poll takes a negative timeout as waiting for ever.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::vector<uint8_t> ConsoleMessage::encode() const {
    std::vector<uint8_t> out;
    putLittle(out, bop, 4);
    out.push_back(major);
    out.push_back(minor);
    // The length sent is the payload's real size, not the `length` member. Two bytes carry at most
    // 65535.
    putLittle(out, payload.size(), 2);
    putLittle(out, vport, 4);
    out.push_back(cage_id);
    out.push_back(internal_use);
    out.insert(out.end(), corr.begin(), corr.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// `header` must hold all 30 bytes. The payload stays empty; `length` tells the caller how much of
// it follows.
ConsoleMessage ConsoleMessage::decodeHeader(const uint8_t* header) {
    ConsoleMessage message;
    message.bop = getLittle(header, 4);
    message.major = header[4];
    message.minor = header[5];
    message.length = static_cast<uint16_t>(getLittle(header + 6, 2));
    message.vport = getLittle(header + 8, 4);
    message.cage_id = header[12];
    message.internal_use = header[13];
    std::memcpy(message.corr.data(), header + 14, 16);
    return message;
}

uint32_t ConsoleMessage::payloadWord(size_t index) const {
    // Word 1 needs 8 bytes of payload; a word that is not wholly there reads as 0.
    if (payload.size() < index * 4 + 4) return 0;
    return getLittle(payload.data() + index * 4, 4);
}

ConsoleClient::~ConsoleClient() {
    close();
}

bool ConsoleClient::connectTo(const std::string& address, uint16_t port, int timeout_ms) {
    // An object can be connected again; the old socket is given up first.
    close();
    sockaddr_in target = {};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return false;
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
        if (errno != EINPROGRESS) {
            close();
            return false;
        }
        pollfd watched = {fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof(error);
        if (poll(&watched, 1, timeout_ms) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            close();
            // Set after close(), which may change errno. `error` is still 0 when poll ran out of
            // time, and that is reported as ETIMEDOUT.
            errno = error != 0 ? error : ETIMEDOUT;
            return false;
        }
    }
    peer_closed = false;
    // Bytes left over from an earlier connection would be taken for the start of a header.
    inbound.clear();
    return true;
}

void ConsoleClient::close() {
    if (fd >= 0) ::close(fd);
    // Marks the object as closed, so that a second close() or the destructor does not close a
    // reused descriptor number.
    fd = -1;
}

bool ConsoleClient::sendRaw(const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the process. A short write is normal here, and the loop sends the
        // rest.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd watched = {fd, POLLOUT, 0};
            // The 2 s apply to each wait for room, not to the whole message.
            if (poll(&watched, 1, 2000) <= 0) return false;
        } else {
            return false;
        }
    }
    return true;
}

bool ConsoleClient::fill(size_t wanted, int timeout_ms) {
    // One deadline for the whole call, so that a peer sending single bytes cannot stretch the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Bytes that are already buffered count, so the call may succeed without touching the socket.
    while (inbound.size() < wanted) {
        pollfd watched = {fd, POLLIN, 0};
        if (poll(&watched, 1, remainingMs(deadline)) <= 0) return false;
        uint8_t buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        // 0 is an orderly end by the peer. EAGAIN and EINTR only mean trying again until the
        // deadline.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            peer_closed = true;
            return false;
        }
        if (n > 0) inbound.insert(inbound.end(), buffer, buffer + n);
    }
    return true;
}

std::optional<ConsoleMessage> ConsoleClient::receive(int timeout_ms) {
    if (fd < 0 || !fill(ConsoleMessage::HEADER_SIZE, timeout_ms)) return std::nullopt;
    ConsoleMessage message = ConsoleMessage::decodeHeader(inbound.data());
    const size_t whole = ConsoleMessage::HEADER_SIZE + message.length;
    // `wanted` is the total, header included: a payload of 12 bytes needs 42 in the buffer. Each
    // fill has its own time limit, so the call can last up to twice `timeout_ms`. After a timeout
    // nothing is removed, and a later call resumes with the bytes already there.
    if (!fill(whole, timeout_ms)) return std::nullopt;
    message.payload.assign(inbound.begin() + ConsoleMessage::HEADER_SIZE,
                           inbound.begin() + static_cast<long>(whole));
    inbound.erase(inbound.begin(), inbound.begin() + static_cast<long>(whole));
    return message;
}

std::optional<ConsoleMessage> ConsoleClient::exchange(const ConsoleMessage& request,
                                                      int timeout_ms) {
    if (!send(request)) return std::nullopt;
    // Returns the next message in the stream without comparing it with the request, so an unread
    // earlier answer would come first.
    return receive(timeout_ms);
}
