#pragma once

#include "sim/FrameCodec.h"

// The service processors' framing: END, length (modulo 256), data, checksum, END, where
// END and ESC inside length, data and checksum travel as two-byte escapes. The checksum is
// the sum modulo 256 of the one's complements of the data bytes.
class SlipCodec : public FrameCodec {
  public:
    static constexpr std::uint8_t END = 0xC0;
    static constexpr std::uint8_t ESC = 0xDB;
    static constexpr std::uint8_t ESC_END = 0xDC;
    static constexpr std::uint8_t ESC_ESC = 0xDD;
    // Longer frames are line noise to a simulator; the daemon's own limit is lower still.
    static constexpr std::size_t MAX_PACKET = 4096;

    static std::uint8_t checksum(const Bytes& packet);

    Bytes encode(const Bytes& packet) const override;
    void decode(const std::uint8_t* data, std::size_t size, std::vector<Decoded>& out) override;

  private:
    enum class State { HUNT, LENGTH, LENGTH_ESCAPE, BODY };

    void take(std::uint8_t b, std::vector<Decoded>& out);
    void openFrame(std::vector<Decoded>& out);
    void finishFrame(std::vector<Decoded>& out);
    void reject(const std::string& note, std::vector<Decoded>& out);

    State state = State::HUNT;
    std::uint8_t length = 0;
    Bytes body;                // unescaped data followed by the checksum
    bool escape_open = false;  // the last body byte is an ESC whose partner has not come yet
    Bytes raw;                 // line bytes of the frame so far
    Bytes noise;               // line bytes seen outside a frame, not yet reported
};
