#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One connection of the echo server: input read but not yet a whole message, and answers the
// socket has not taken yet. Both stay empty while the client waits for each answer.
class EchoConnection {
  public:
    explicit EchoConnection(int fd) : socket_fd(fd) {}

    int fd() const { return socket_fd; }
    // The poll events to ask for: writability only while answers wait.
    short events() const;
    // Reads until the socket is empty, answering every whole message as it is found; false
    // when the connection has ended or failed.
    bool readable(uint8_t* buffer, size_t size);
    // Writes what waits; false when the connection failed.
    bool writable();

  private:
    // Answers the whole messages at the front of `data` and returns the bytes they took.
    size_t answerWhole(uint8_t* data, size_t size);
    void send(const uint8_t* data, size_t size);

    int socket_fd;
    bool failed = false;
    std::vector<uint8_t> unread;
    std::vector<uint8_t> unsent;
};
