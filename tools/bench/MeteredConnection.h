#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "client/ConsoleClient.h"

// One console connection of a measurement: keeps `window` copies of one request outstanding,
// each with a number of its own in its correlator, and checks every answer: it must carry the
// expected opcodes and the number of a request still waiting, or the measurement ends with a
// fault (std::runtime_error), as it does when the connection closes.
class MeteredConnection {
  public:
    // Called with every answer that passed the checks, header and payload.
    using AnswerHook = std::function<void(const uint8_t* answer, size_t size)>;

    MeteredConnection(int fd, const std::vector<uint8_t>& request_bytes, uint8_t answer_major,
                      uint8_t answer_minor, size_t window);

    int fd() const { return socket_fd; }
    size_t waitingCount() const { return waiting.size(); }
    long answeredCount() const { return answered; }
    void onAnswer(AnswerHook hook) { answer_hook = std::move(hook); }
    // Sends requests until `window` are waiting.
    void fillWindow();
    // One read of what the connection has; checks every whole answer and returns how many came.
    int takeAnswers();

  private:
    void check(const uint8_t* answer);

    int socket_fd;
    std::vector<uint8_t> request_bytes;
    uint8_t answer_major;
    uint8_t answer_minor;
    size_t window;
    uint64_t next_number = 1;
    std::deque<uint64_t> waiting;
    std::vector<uint8_t> inbound;
    long answered = 0;
    AnswerHook answer_hook;
};
