/*
 * Turns each whole message into its own answer by raising one header byte and sending it back.
 * Input passes from readable() through answerWhole() to send(), which queues in unsent what the
 * socket refuses; writable() empties that queue later. The socket must be non-blocking, as reading
 * goes on until EAGAIN.
 */
#include "bench/EchoConnection.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr size_t HEADER_SIZE = 30;
constexpr size_t LENGTH_OFFSET = 6;
constexpr size_t MINOR_OFFSET = 5;

}  // namespace

short EchoConnection::events() const {
    // An idle socket is nearly always writable, so asking for POLLOUT without need would make poll
    // return at once.
    return unsent.empty() ? POLLIN : POLLIN | POLLOUT;
}

void EchoConnection::send(const uint8_t* data, size_t size) {
    // Written directly only when nothing waits; otherwise this answer would overtake older ones or
    // land in the middle of one.
    if (unsent.empty()) {
        ssize_t n = write(socket_fd, data, size);
        while (n < 0 && errno == EINTR) n = write(socket_fd, data, size);
        if (n < 0 && errno != EAGAIN) {
            failed = true;
            return;
        }
        // EAGAIN counts as nothing taken, and the whole answer is queued below.
        const size_t taken = n > 0 ? static_cast<size_t>(n) : 0;
        data += taken;
        size -= taken;
    }
    unsent.insert(unsent.end(), data, data + size);
}

size_t EchoConnection::answerWhole(uint8_t* data, size_t size) {
    size_t used = 0;
    while (size - used >= HEADER_SIZE) {
        uint8_t* message = data + used;
        // Low byte first: 02 01 is a payload of 258 bytes, a message of 288 with its header.
        const size_t length = message[LENGTH_OFFSET] | (message[LENGTH_OFFSET + 1] << 8);
        if (size - used < HEADER_SIZE + length) break;
        // Changed in place, so the caller's buffer must be writable; 0x14 goes back as 0x15.
        message[MINOR_OFFSET] += 1;
        send(message, HEADER_SIZE + length);
        used += HEADER_SIZE + length;
    }
    return used;
}

bool EchoConnection::readable(uint8_t* buffer, size_t size) {
    // send() reports a failed write through this flag, as answerWhole() returns only a byte count.
    while (!failed) {
        const ssize_t n = read(socket_fd, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        const size_t got = static_cast<size_t>(n);
        if (unread.empty()) {
            // The usual case: whole messages straight from the read buffer, the rest kept.
            const size_t used = answerWhole(buffer, got);
            unread.assign(buffer + used, buffer + got);
        } else {
            unread.insert(unread.end(), buffer, buffer + got);
            // The new bytes may complete the message kept from before; what is still incomplete
            // stays at the front.
            const size_t used = answerWhole(unread.data(), unread.size());
            unread.erase(unread.begin(), unread.begin() + static_cast<long>(used));
        }
    }
    return false;
}

bool EchoConnection::writable() {
    while (!unsent.empty()) {
        const ssize_t n = write(socket_fd, unsent.data(), unsent.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        if (n <= 0) return false;
        unsent.erase(unsent.begin(), unsent.begin() + n);
    }
    return true;
}
