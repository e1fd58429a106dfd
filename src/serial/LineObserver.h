#pragma once

#include <cstddef>

// Told what crosses a serial line, byte for byte and in order, and where its framing found
// frames: a framing knows where a frame starts and ends, the observer what to do with that.
// A line without an observer pays one null check per read and write.
class LineObserver {
  public:
    // The values are those a capture records: inbound comes from the device.
    enum Direction { INBOUND = 1, OUTBOUND = 2 };

    virtual ~LineObserver() = default;

    // Bytes read from the line or written to it, as they crossed it.
    virtual void bytesCrossed(Direction direction, const unsigned char* bytes, size_t length) = 0;
    // Of the bytes crossed in `direction` and not yet marked, all but the last `held_back`
    // are one whole frame (`framed`) or belong to no frame (noise, a broken or cut frame).
    virtual void marked(Direction direction, bool framed, size_t held_back) = 0;
};
