/*
 * Writes a query and gathers the reply from the stream until the payload length in its header is
 * satisfied, then reads the payload as 32-bit numbers. An exchange takes the first message that
 * arrives as its answer, so nothing else may be pending on the connection.
 */
#include "bench/ConsoleQuery.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "bench/Interrupt.h"
#include "client/ConsoleClient.h"

bool ConsoleQuery::ask(int fd, uint8_t minor, std::vector<uint32_t>* vports, int timeout_ms) {
    ConsoleMessage query;
    query.major = KV_QUERY;
    query.minor = minor;
    const std::vector<uint8_t> bytes = query.encode();
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
    std::vector<uint8_t> answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd watched = {fd, POLLIN, 0};
        // Waits in slices of 100 ms so that the deadline is looked at in between; a failed poll is
        // simply tried again.
        if (poll(&watched, 1, 100) <= 0) continue;
        uint8_t buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) return false;
        answer.insert(answer.end(), buffer, buffer + n);
        // TCP may deliver the reply in pieces, even within the header.
        if (answer.size() < ConsoleMessage::HEADER_SIZE) continue;
        const ConsoleMessage header = ConsoleMessage::decodeHeader(answer.data());
        if (answer.size() < ConsoleMessage::HEADER_SIZE + header.length) continue;
        if (vports != nullptr) {
            vports->clear();
            for (size_t at = ConsoleMessage::HEADER_SIZE; at + 4 <= answer.size(); at += 4) {
                // Least significant byte first: 01 02 00 00 gives 513. One to three bytes left
                // over at the end are ignored.
                vports->push_back(answer[at] | answer[at + 1] << 8 | answer[at + 2] << 16 |
                                  static_cast<uint32_t>(answer[at + 3]) << 24);
            }
        }
        // A reply to 0x14 must carry 0x15. The list is filled before this test, so it counts only
        // when the result is true.
        return header.minor == minor + 1;
    }
    return false;
}

std::vector<uint32_t> ConsoleQuery::waitForVports(int fd, uint8_t minor, int timeout_ms) {
    std::vector<uint32_t> vports;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        Interrupt::check();
        // An empty list is asked for again like a failure. One ask() may take its own 2000 ms, so
        // the wait can run past timeout_ms.
        if (ask(fd, minor, &vports) && !vports.empty()) return vports;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}
