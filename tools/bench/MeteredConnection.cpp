/*
 * Keeps a fixed number of requests waiting on one connection and matches the answers to them.
 * fillWindow() sends copies of one request, each with a new number in its correlator field, and
 * takeAnswers() reads what has come, checks each whole answer and frees its place in the window.
 * Failures of any kind are thrown.
 */
#include "bench/MeteredConnection.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

constexpr size_t HEADER_SIZE = ConsoleMessage::HEADER_SIZE;
constexpr size_t LENGTH_OFFSET = 6;
constexpr size_t CORRELATOR_OFFSET = 14;
constexpr int SEND_LIMIT_MS = 5000;

}  // namespace

MeteredConnection::MeteredConnection(int fd, const std::vector<uint8_t>& request_bytes,
                                     uint8_t answer_major, uint8_t answer_minor, size_t window)
    : socket_fd(fd),
      request_bytes(request_bytes),
      answer_major(answer_major),
      answer_minor(answer_minor),
      window(window) {}

void MeteredConnection::fillWindow() {
    // A number joins the window only after its request has gone out in full, so a partly sent
    // message is never left behind for a later call.
    while (waiting.size() < window) {
        std::memcpy(request_bytes.data() + CORRELATOR_OFFSET, &next_number, sizeof(next_number));
        size_t sent = 0;
        while (sent < request_bytes.size()) {
            const ssize_t n =
                write(socket_fd, request_bytes.data() + sent, request_bytes.size() - sent);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd watched = {socket_fd, POLLOUT, 0};
                if (poll(&watched, 1, SEND_LIMIT_MS) <= 0) {
                    throw std::runtime_error("the connection takes no request");
                }
            } else {
                throw std::runtime_error("the connection failed while sending");
            }
        }
        waiting.push_back(next_number++);
    }
}

// Answers may come in any order. A number is struck off when it is found, so a second answer to
// the same request throws. The caller passes whole messages, so the two error bytes are there when
// the length is 4.
void MeteredConnection::check(const uint8_t* answer) {
    const ConsoleMessage header = ConsoleMessage::decodeHeader(answer);
    if (header.major != answer_major || header.minor != answer_minor) {
        char text[96];
        std::snprintf(text, sizeof(text), "unexpected answer %02X/%02X, error %u", header.major,
                      header.minor, header.length == 4 ? answer[30] | answer[31] << 8 : 0u);
        throw std::runtime_error(text);
    }
    uint64_t number = 0;
    std::memcpy(&number, answer + CORRELATOR_OFFSET, sizeof(number));
    auto found = std::find(waiting.begin(), waiting.end(), number);
    if (found == waiting.end()) throw std::runtime_error("an answer to no waiting request");
    waiting.erase(found);
}

// Does one read and keeps an incomplete message for the next call: with messages of 64 bytes, 150
// bytes give 2 answers and leave 22 in `inbound`.
int MeteredConnection::takeAnswers() {
    uint8_t buffer[65536];
    const ssize_t n = read(socket_fd, buffer, sizeof(buffer));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        throw std::runtime_error("the server closed the connection");
    }
    if (n < 0) return 0;
    inbound.insert(inbound.end(), buffer, buffer + n);
    int answers = 0;
    size_t used = 0;
    while (inbound.size() - used >= HEADER_SIZE) {
        const uint8_t* answer = inbound.data() + used;
        const size_t length = answer[LENGTH_OFFSET] | (answer[LENGTH_OFFSET + 1] << 8);
        if (inbound.size() - used < HEADER_SIZE + length) break;
        check(answer);
        // The pointer leads into `inbound`, so the hook must copy what it wants to keep.
        if (answer_hook) answer_hook(answer, HEADER_SIZE + length);
        used += HEADER_SIZE + length;
        ++answers;
        ++answered;
    }
    inbound.erase(inbound.begin(), inbound.begin() + static_cast<long>(used));
    return answers;
}
