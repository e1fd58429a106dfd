#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A plain TCP connection for protocols the tests speak byte by byte (the CIM side's).
class RawConnection {
  public:
    RawConnection() = default;
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connectTo(const std::string& address, uint16_t port);
    bool send(const std::vector<uint8_t>& bytes);
    // Exactly `count` bytes, or what arrived before the time ran out or the peer closed.
    std::vector<uint8_t> receive(size_t count, int timeout_ms = 3000);
    void close();
    int descriptor() const { return fd; }

  private:
    int fd = -1;
};
