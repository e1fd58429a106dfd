#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/TempRoot.h"

using Bytes = std::vector<uint8_t>;

// w.x.y.z as the daemon holds an address: the first octet in the most significant byte.
constexpr unsigned int ipv4(unsigned int w, unsigned int x, unsigned int y, unsigned int z) {
    return w << 24 | x << 16 | y << 8 | z;
}

// "C0 03 80" -> {0xC0, 0x03, 0x80}; blanks between bytes are optional.
Bytes hexBytes(const std::string& text);
// {0xC0, 0x03} -> "C0 03".
std::string toHex(const uint8_t* bytes, size_t length);
inline std::string toHex(const Bytes& bytes) {
    return toHex(bytes.data(), bytes.size());
}

// A connected pair of stream sockets: the daemon's code reads and writes `near()` (non-blocking),
// the test plays the other end on `far()` (blocking unless asked otherwise).
class SocketPair {
  public:
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    int near() const { return fds[0]; }
    int far() const { return fds[1]; }
    // Hands the near end over to code that will close it itself.
    int releaseNear();
    int releaseFar();
    void closeFar();
    void shrinkBuffers(int bytes);

  private:
    int fds[2] = {-1, -1};
};

// Writes every byte (blocking until the descriptor takes them).
void writeBytes(int fd, const Bytes& bytes);
// Reads what is there now, without waiting.
Bytes readAvailable(int fd);
// Writes to the non-blocking `fd` until it takes nothing more.
void fillUntilFull(int fd);
// Bytes waiting to be read on `fd`.
int pendingBytes(int fd);

// Points the trace file at a private tree for each test and reads it back.
class TracedTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::string trace() const;

    TempRoot root;
};
