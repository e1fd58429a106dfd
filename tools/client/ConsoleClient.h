#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A small client of the console protocol: a 30-byte little-endian header (marker, major,
// minor, payload length, vport, cage, internal use, 16-byte correlator) and its payload.
// It encodes and decodes on its own, so a fault in the daemon's codec is not mirrored here.
struct ConsoleMessage {
    static constexpr uint32_t BOP = 0xABABABAB;
    static constexpr size_t HEADER_SIZE = 30;

    uint32_t bop = BOP;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint16_t length = 0;  // taken from payload when encoding
    uint32_t vport = 0;
    uint8_t cage_id = 0;
    uint8_t internal_use = 0;
    std::array<uint8_t, 16> corr{};
    std::vector<uint8_t> payload;

    std::vector<uint8_t> encode() const;
    // Decodes a header; the payload is left empty.
    static ConsoleMessage decodeHeader(const uint8_t* header);
    // The first four payload bytes as a little-endian number (an error code).
    uint32_t payloadWord(size_t index = 0) const;
};

class ConsoleClient {
  public:
    ConsoleClient() = default;
    ~ConsoleClient();
    ConsoleClient(const ConsoleClient&) = delete;
    ConsoleClient& operator=(const ConsoleClient&) = delete;

    // Connects to `address`:`port`; false with errno when nobody answers.
    bool connectTo(const std::string& address, uint16_t port, int timeout_ms = 2000);
    void close();
    bool isOpen() const { return fd >= 0; }
    int descriptor() const { return fd; }

    bool sendRaw(const std::vector<uint8_t>& bytes);
    bool send(const ConsoleMessage& message) { return sendRaw(message.encode()); }
    // The next whole message, or nothing when none arrives within the time or the daemon
    // closed the connection (see closedByPeer).
    std::optional<ConsoleMessage> receive(int timeout_ms = 2000);
    // Sends `request` and waits for the next message.
    std::optional<ConsoleMessage> exchange(const ConsoleMessage& request, int timeout_ms = 2000);
    bool closedByPeer() const { return peer_closed; }

  private:
    bool fill(size_t wanted, int timeout_ms);

    int fd = -1;
    bool peer_closed = false;
    std::vector<uint8_t> inbound;
};
