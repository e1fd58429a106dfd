#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

// Connections to the daemon's ports that send random bytes, raw or dressed in the port's
// framing so that they get past it into the handlers, and read and drop whatever comes back
// (so that the daemon never waits on them). A connection the daemon closes is opened again.
class NoiseSource {
  public:
    enum class Shape {
        RAW,             // bytes as they come
        CONSOLE_FRAMED,  // console headers (marker, random opcodes, vport, length) and payload
        PEER_FRAMED,     // the same with a peer trailer of a random kind behind the payload
        CIM_FRAMED,      // a big-endian length or a command byte, then that many bytes
    };
    struct Target {
        const char* name;
        uint16_t port;
        Shape shape;
        const char* from;  // source address, so a connection can come from a configured peer
    };

    // Framed pieces name one of `vports` half the time, a random vport otherwise.
    NoiseSource(std::vector<Target> targets, uint32_t seed, std::vector<uint32_t> vports = {});
    ~NoiseSource();
    NoiseSource(const NoiseSource&) = delete;
    NoiseSource& operator=(const NoiseSource&) = delete;

    // Every connection sends one random piece and drops what has come back.
    void step();
    void closeAll();
    long bytesSent() const { return bytes_sent; }
    long reopened() const { return reopen_count; }

  private:
    struct Connection {
        Target target;
        int fd = -1;
    };

    std::vector<uint8_t> piece(Shape shape);
    void reopen(Connection& connection);

    std::vector<Connection> connections;
    std::vector<uint32_t> vports;
    std::mt19937 random;
    long bytes_sent = 0;
    long reopen_count = 0;
};
