#include "bench/RoundTripMeter.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bench/Interrupt.h"
#include "bench/ProcStatus.h"

namespace {

constexpr size_t HEADER_SIZE = ConsoleMessage::HEADER_SIZE;
constexpr size_t CORRELATOR_OFFSET = 14;
constexpr int SILENCE_LIMIT_MS = 5000;

using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

}  // namespace

RoundTripMeter::RoundTripMeter(int fd, const ConsoleMessage& request, uint8_t answer_major,
                               uint8_t answer_minor, int window)
    : fd(fd),
      request_bytes(request.encode()),
      answer_major(answer_major),
      answer_minor(answer_minor),
      window(static_cast<size_t>(window)) {}

void RoundTripMeter::fillWindow() {
    while (waiting.size() < window) {
        std::memcpy(request_bytes.data() + CORRELATOR_OFFSET, &next_number, sizeof(next_number));
        size_t sent = 0;
        while (sent < request_bytes.size()) {
            const ssize_t n = write(fd, request_bytes.data() + sent, request_bytes.size() - sent);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd watched = {fd, POLLOUT, 0};
                if (poll(&watched, 1, SILENCE_LIMIT_MS) <= 0) {
                    throw std::runtime_error("the connection takes no request");
                }
            } else {
                throw std::runtime_error("the connection failed while sending");
            }
        }
        waiting.push_back(next_number++);
    }
}

void RoundTripMeter::check(const uint8_t* answer) {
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

int RoundTripMeter::collect(int timeout_ms) {
    pollfd watched = {fd, POLLIN, 0};
    if (poll(&watched, 1, timeout_ms) <= 0) return 0;
    uint8_t buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        throw std::runtime_error("the daemon closed the connection");
    }
    if (n < 0) return 0;
    inbound.insert(inbound.end(), buffer, buffer + n);
    int answers = 0;
    size_t used = 0;
    while (inbound.size() - used >= HEADER_SIZE) {
        const uint8_t* answer = inbound.data() + used;
        const size_t length = answer[6] | (answer[7] << 8);
        if (inbound.size() - used < HEADER_SIZE + length) break;
        check(answer);
        used += HEADER_SIZE + length;
        ++answers;
    }
    inbound.erase(inbound.begin(), inbound.begin() + static_cast<long>(used));
    return answers;
}

Throughput RoundTripMeter::run(double seconds, const std::vector<pid_t>& servers, int warm_up) {
    auto last_answer = SteadyClock::now();
    // One step: top the window up, take what came; false once answers have stopped coming.
    auto step = [&](bool send_more) {
        if (send_more) fillWindow();
        const int answers = collect(200);
        if (answers > 0) {
            last_answer = SteadyClock::now();
        } else {
            Interrupt::check();
            if (secondsSince(last_answer) * 1000 > SILENCE_LIMIT_MS) {
                throw std::runtime_error("no answer for " + std::to_string(SILENCE_LIMIT_MS) +
                                         " ms");
            }
        }
        return answers;
    };
    for (int answered = 0; answered < warm_up;) answered += step(true);
    Throughput measured;
    const double cpu_before = ProcStatus::cpuSeconds(servers);
    const auto start = SteadyClock::now();
    while (secondsSince(start) < seconds) measured.exchanges += step(true);
    measured.seconds = secondsSince(start);
    measured.server_cpu_seconds = ProcStatus::cpuSeconds(servers) - cpu_before;
    measured.server_watched = !servers.empty();
    while (!waiting.empty()) step(false);
    return measured;
}
