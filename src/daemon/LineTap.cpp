/*
 * Gathers the bytes of each direction in its own buffer and cuts records from the front.
 * bytesCrossed appends, marked cuts where the framing decides, and release empties both buffers.
 * All three write through recordHeld, the one place that removes bytes.
 */
#include "daemon/LineTap.h"

#include <algorithm>

#include "core/Clock.h"
#include "daemon/CaptureFile.h"

namespace {

size_t slot(LineObserver::Direction direction) {
    return direction == LineObserver::INBOUND ? 0 : 1;
}

}  // namespace

void LineTap::bytesCrossed(Direction direction, const unsigned char* bytes, size_t length) {
    std::string& bytes_held = held[slot(direction)];
    bytes_held.append(reinterpret_cast<const char*>(bytes), length);
    // At 16385 bytes held, the oldest 8193 are recorded and the newest 8192 stay, so a frame still
    // arriving keeps its recent bytes.
    if (bytes_held.size() > HELD_LIMIT)
        recordHeld(direction, bytes_held.size() - HELD_LIMIT / 2, false);
}

void LineTap::marked(Direction direction, bool framed, size_t held_back) {
    const std::string& bytes_held = held[slot(direction)];
    // With 100 bytes held and 20 held back, 80 are recorded; the min keeps the subtraction from
    // wrapping below zero.
    const size_t length = bytes_held.size() - std::min(held_back, bytes_held.size());
    if (length > 0) recordHeld(direction, length, framed);
}

void LineTap::release() {
    for (Direction direction : {INBOUND, OUTBOUND}) {
        if (!held[slot(direction)].empty())
            recordHeld(direction, held[slot(direction)].size(), false);
    }
}

void LineTap::recordHeld(Direction direction, size_t length, bool framed) {
    std::string& bytes_held = held[slot(direction)];
    const timeval now = Clock::now();
    const uint64_t microseconds =
        static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_usec);
    file.record(index, name, kind, static_cast<uint32_t>(direction),
                reinterpret_cast<const unsigned char*>(bytes_held.data()), length, !framed,
                microseconds);
    // Erased only after the record is made, since the call reads straight from this buffer.
    bytes_held.erase(0, length);
}
