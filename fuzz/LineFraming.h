#pragma once

// What the fuzz targets of the two serial framings (SLIP, SOSI) share: feeding a line as the
// device clients read it, and framing a received payload again to read it back. Each framing
// takes a descriptor in its constructor, leaves it open when it never configured the line, and
// offers getMessage and sendMessage.

#include <cstring>

#include "FuzzSupport.h"
#include "core/KvException.h"
#include "messages/Message.h"

// Reads as the client does while the line is readable: every frame that comes out goes to
// `check`, and a null answer ends a round of reads, after which the client reads again while
// the line holds bytes. A refused frame would make the client give the line up; here reading
// goes on, to reach the recovery paths as well.
template <typename Framing, typename Check>
void feedLine(const uint8_t* data, size_t size, size_t max_read, Check check) {
    static FuzzPipe line;  // one line for the whole run; nothing is left in it between inputs
    FuzzedDataProvider input(data, size);
    Framing framing(line.read_end);
    while (input.remaining_bytes() > 0) {
        writeAllTo(line.write_end, nextRead(input, max_read));
        while (true) {
            MessagePtr msg;
            try {
                msg = framing.getMessage();
            } catch (IoException&) {
                continue;
            }
            if (msg) {
                check(*msg);
            } else if (pendingBytes(line.read_end) == 0) {
                break;
            }
        }
    }
}

// Frames the payload of `msg` with a fresh pair of framings and reads it back: it must come back
// whole, the same, and leave nothing behind, so the line can serve the next frame.
template <typename Framing>
void checkFrameRoundTrip(const Message& msg) {
    static FuzzPipe line;
    Framing sender(line.write_end);
    Framing receiver(line.read_end);
    sender.sendMessage(msg);
    MessagePtr again;
    while (!again) {
        try {
            again = receiver.getMessage();
        } catch (KvException&) {
            invariantBroken("a frame the daemon sent was refused on receipt");
        }
        if (!again && pendingBytes(line.read_end) == 0) {
            invariantBroken("a frame the daemon sent was not read back whole");
        }
    }
    if (again->payload_len != msg.payload_len ||
        std::memcmp(again->payload, msg.payload, msg.payload_len) != 0) {
        invariantBroken("a frame read back differs from the one sent");
    }
    if (pendingBytes(line.read_end) != 0) invariantBroken("a frame left bytes behind");
}
