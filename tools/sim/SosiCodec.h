#pragma once

#include "sim/FrameCodec.h"

// The power controllers' framing: a start byte 0xF9, a big-endian 16-bit length, the data
// and a big-endian 16-bit checksum, every 0xF9 after the start byte sent twice. The checksum
// is the sum modulo 65536 of the length and data bytes as they travel, doubled 0xF9s counted
// twice. A single 0xF9 only ever starts a frame, so a decoder re-synchronises on it.
class SosiCodec : public FrameCodec {
  public:
    static constexpr std::uint8_t SOSI = 0xF9;

    // Checksum of a frame carrying `packet`.
    static std::uint16_t checksum(const Bytes& packet);

    Bytes encode(const Bytes& packet) const override;
    void decode(const std::uint8_t* data, std::size_t size, std::vector<Decoded>& out) override;

  private:
    enum class State { HUNT, FRAME };

    void take(std::uint8_t b, std::vector<Decoded>& out);
    void openFrame(std::size_t stuffed_pairs, std::vector<Decoded>& out);
    void addByte(std::uint8_t b, std::vector<Decoded>& out);
    void finishFrame(std::vector<Decoded>& out);

    State state = State::HUNT;
    std::size_t start_run = 0;  // 0xF9s in a row while hunting; an odd run holds a start byte
    bool pending_sosi = false;  // inside a frame, a 0xF9 whose partner has not come yet
    Bytes content;              // unstuffed length, data and checksum
    std::size_t expected = 4;   // unstuffed bytes the frame holds, once its length is known
    Bytes raw;                  // line bytes of the frame so far
    Bytes noise;                // line bytes outside a frame, not yet reported
};
