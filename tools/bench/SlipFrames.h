#pragma once

#include <cstddef>
#include <cstdint>

// The service-processor framing (END, length modulo 256, data, checksum, END; END and ESC
// inside a frame as two-byte escapes; the checksum the sum of the data bytes' one's
// complements), read one byte at a time into a fixed buffer and written into the caller's, for
// the bench's device end, whose loop must cost no more than the system does. A frame that
// breaks a rule is dropped.
class SlipFrames {
  public:
    static constexpr uint8_t END = 0xC0;
    static constexpr uint8_t ESC = 0xDB;
    static constexpr uint8_t ESC_END = 0xDC;
    static constexpr uint8_t ESC_ESC = 0xDD;
    // Larger than any packet the daemon writes on a line.
    static constexpr size_t MAX_PACKET = 2048;

    // True when `b` completes a good frame; its packet is then packet() until the next call.
    bool take(uint8_t b);
    const uint8_t* packet() const { return body; }
    size_t size() const { return packet_size; }

    // Frames `packet` into `wire`, which must hold 2 * `size` + 6 bytes; returns the length.
    static size_t frame(const uint8_t* packet, size_t size, uint8_t* wire);

  private:
    enum class State { HUNT, LENGTH, LENGTH_ESCAPE, BODY, BODY_ESCAPE };

    bool finish();

    State state = State::HUNT;
    uint8_t length = 0;
    uint8_t body[MAX_PACKET + 1];  // data, then the checksum
    size_t filled = 0;
    size_t packet_size = 0;
};
