#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/Bytes.h"

// One thing found in the bytes of a line: a whole packet, bytes outside any frame, or a
// frame that had to be thrown away.
struct Decoded {
    enum class Kind { FRAME, NOISE, BAD_FRAME };
    Kind kind = Kind::FRAME;
    Bytes bytes;       // the packet of a frame; the line bytes of noise or of a bad frame
    std::string note;  // why a bad frame was thrown away
};

// A framing of packets on a serial line. Decoding keeps its state between calls, so a frame
// may arrive in any number of pieces.
class FrameCodec {
  public:
    virtual ~FrameCodec() = default;
    virtual Bytes encode(const Bytes& packet) const = 0;
    virtual void decode(const std::uint8_t* data, std::size_t size, std::vector<Decoded>& out) = 0;
};
