/*
 * Keeps a window of requests outstanding on the line and counts the answers. send() stamps a
 * sequence number and notes it in waiting, and collect() strikes it out when its answer arrives.
 * run() drives the two through a warm-up, the measured time and a final drain, which leaves no
 * request waiting for the next run.
 */
#include "bench/DirectLine.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "bench/Interrupt.h"

namespace {

constexpr size_t SEQ_OFFSET = 2;
constexpr size_t STATUS_OFFSET = 4;
constexpr int SILENCE_LIMIT_MS = 5000;

using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

}  // namespace

DirectLine::DirectLine(const std::string& line) {
    fd = open(line.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios settings = {};
    if (fd < 0 || tcgetattr(fd, &settings) != 0) {
        throw std::runtime_error("cannot open the line " + line);
    }
    // Without raw mode the terminal would echo input and translate or act on bytes of the binary
    // frames.
    cfmakeraw(&settings);
    tcsetattr(fd, TCSANOW, &settings);
}

DirectLine::~DirectLine() {
    if (fd >= 0) close(fd);
}

void DirectLine::send(Bytes packet) {
    // The packet is a copy, so the caller's stays unchanged from one request to the next. It must
    // have at least three bytes.
    packet[SEQ_OFFSET] = next_seq;
    waiting.push_back(next_seq);
    // After 189 comes 6 again, a round of 184 numbers.
    next_seq = next_seq + 1 == END_SEQ ? FIRST_SEQ : next_seq + 1;
    const Bytes wire = codec.encode(packet);
    size_t sent = 0;
    while (sent < wire.size()) {
        const ssize_t n = write(fd, wire.data() + sent, wire.size() - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The line's buffer is full: waits for room instead of spinning, then goes on with the
            // rest of the frame.
            pollfd watched = {fd, POLLOUT, 0};
            if (poll(&watched, 1, SILENCE_LIMIT_MS) <= 0) {
                throw std::runtime_error("the line takes no request");
            }
        } else {
            throw std::runtime_error("the line failed while sending");
        }
    }
}

int DirectLine::collect(int timeout_ms) {
    pollfd watched = {fd, POLLIN, 0};
    if (poll(&watched, 1, timeout_ms) <= 0) return 0;
    uint8_t buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        throw std::runtime_error("the line failed while reading");
    }
    if (n < 0) return 0;
    std::vector<Decoded> found;
    // The codec is a member because a read can end inside a frame. A read may thus yield several
    // answers or none.
    codec.decode(buffer, static_cast<size_t>(n), found);
    int answers = 0;
    for (const Decoded& decoded : found) {
        if (decoded.kind != Decoded::Kind::FRAME) continue;
        const Bytes& answer = decoded.bytes;
        if (answer.size() <= STATUS_OFFSET || answer[STATUS_OFFSET] != 0) {
            throw std::runtime_error("an answer that is not a good response");
        }
        // Looked for in the whole queue, so answers may come in another order than the requests. A
        // second answer with the same number finds nothing and throws.
        auto match = std::find(waiting.begin(), waiting.end(), answer[SEQ_OFFSET]);
        if (match == waiting.end()) throw std::runtime_error("an answer to no waiting request");
        waiting.erase(match);
        ++answers;
    }
    return answers;
}

Throughput DirectLine::run(const Bytes& packet, int window, double seconds, int warm_up) {
    auto last_answer = SteadyClock::now();
    // One round: fills the window if asked to, then collects once. With a window of 0 nothing
    // would be sent, and the silence limit would end the run.
    auto step = [&](bool send_more) {
        while (send_more && waiting.size() < static_cast<size_t>(window)) send(packet);
        // Returns after 200 ms without input, so that an interrupt and the silence limit are
        // noticed on a dead line.
        const int answers = collect(200);
        if (answers > 0) {
            last_answer = SteadyClock::now();
        } else {
            Interrupt::check();
            if (secondsSince(last_answer) * 1000 > SILENCE_LIMIT_MS) {
                throw std::runtime_error("the device stopped answering");
            }
        }
        return answers;
    };
    // These answers are not counted. Requests still outstanding afterwards carry over, so the
    // measurement begins with a filled pipeline.
    for (int answered = 0; answered < warm_up;) answered += step(true);
    Throughput measured;
    const auto start = SteadyClock::now();
    while (secondsSince(start) < seconds) measured.exchanges += step(true);
    // The time really taken, since the last round can run past the limit. Read before the drain,
    // whose answers are not counted either.
    measured.seconds = secondsSince(start);
    while (!waiting.empty()) step(false);
    return measured;
}
