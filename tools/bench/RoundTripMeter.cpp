/*
 * Drives all connections from one thread with poll. A run fills every window, lets the warm-up
 * pass, counts answers for the wanted time and then drains what is outstanding without sending
 * more. Every phase after the first fill goes through the same step, which also notices interrupts
 * and silence. The poll entries and the connections are parallel vectors, so an index means the
 * same connection in both.
 */
#include "bench/RoundTripMeter.h"

#include <chrono>
#include <stdexcept>
#include <string>

#include "bench/Interrupt.h"
#include "bench/ProcStatus.h"

namespace {

constexpr int SILENCE_LIMIT_MS = 5000;

using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

}  // namespace

RoundTripMeter::RoundTripMeter(const std::vector<int>& fds, const ConsoleMessage& request,
                               uint8_t answer_major, uint8_t answer_minor, int window) {
    const std::vector<uint8_t> request_bytes = request.encode();
    for (int fd : fds) {
        connections.emplace_back(fd, request_bytes, answer_major, answer_minor,
                                 static_cast<size_t>(window));
        watched.push_back({fd, POLLIN, 0});
    }
}

RoundTripMeter::RoundTripMeter(std::vector<MeteredConnection> metered)
    : connections(std::move(metered)) {
    for (const MeteredConnection& connection : connections) {
        watched.push_back({connection.fd(), POLLIN, 0});
    }
}

bool RoundTripMeter::anyWaiting() const {
    for (const MeteredConnection& connection : connections) {
        if (connection.waitingCount() > 0) return true;
    }
    return false;
}

int RoundTripMeter::collect(int timeout_ms, bool send_more) {
    // A timeout and a failed or interrupted poll both count as no answers; the caller's silence
    // limit decides when to give up.
    if (poll(watched.data(), watched.size(), timeout_ms) <= 0) return 0;
    int answers = 0;
    for (size_t i = 0; i < watched.size(); ++i) {
        // Any event counts, not just POLLIN: poll reports errors and hang-ups unasked, and
        // takeAnswers() must get to see them.
        if (watched[i].revents == 0) continue;
        answers += connections[i].takeAnswers();
        if (send_more) connections[i].fillWindow();
    }
    return answers;
}

Throughput RoundTripMeter::run(double seconds, const std::vector<pid_t>& servers, int warm_up) {
    auto last_answer = SteadyClock::now();
    // One step: take what came and send the next requests; fails once answers have stopped.
    auto step = [&](bool send_more) {
        // Waits 200 ms at most, so that interrupts and the silence limit are looked at several
        // times a second even when nothing arrives.
        const int answers = collect(200, send_more);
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
    for (MeteredConnection& connection : connections) connection.fillWindow();
    // One step may bring several answers, so the warm-up can run a little past `warm_up`.
    for (int answered = 0; answered < warm_up;) answered += step(true);
    Throughput measured;
    const double cpu_before = ProcStatus::cpuSeconds(servers);
    measured_answers.clear();
    for (const MeteredConnection& connection : connections) {
        // Stores the negated starting count, to which the final count is added later: 120 answers
        // before and 500 after leave -120 + 500 = 380.
        measured_answers.push_back(-connection.answeredCount());
    }
    const auto start = SteadyClock::now();
    while (secondsSince(start) < seconds) measured.exchanges += step(true);
    // The time that really passed, as the last step can end after `seconds`; dividing by the
    // wanted time would overstate the rate.
    measured.seconds = secondsSince(start);
    measured.server_cpu_seconds = ProcStatus::cpuSeconds(servers) - cpu_before;
    for (size_t i = 0; i < connections.size(); ++i) {
        measured_answers[i] += connections[i].answeredCount();
    }
    measured.server_watched = !servers.empty();
    while (anyWaiting()) step(false);
    return measured;
}
