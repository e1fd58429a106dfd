/*
 * Reads and writes the framing without allocating. The reader is a state machine fed one byte at a
 * time: it hunts for an END, takes the length, collects unescaped bytes and checks the whole frame
 * at the closing END. The writer needs no state.
 */
#include "bench/SlipFrames.h"

namespace {

// The sum wraps at 256: for 0x01 and 0x02 it is 0xFE + 0xFD = 0x1FB, kept as 0xFB.
uint8_t checksum(const uint8_t* data, size_t size) {
    uint8_t sum = 0;
    for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + (0xFF - data[i]));
    return sum;
}

size_t putEscaped(uint8_t b, uint8_t* wire) {
    if (b == SlipFrames::END || b == SlipFrames::ESC) {
        wire[0] = SlipFrames::ESC;
        wire[1] = b == SlipFrames::END ? SlipFrames::ESC_END : SlipFrames::ESC_ESC;
        return 2;
    }
    wire[0] = b;
    return 1;
}

}  // namespace

bool SlipFrames::take(uint8_t b) {
    switch (state) {
        case State::HUNT:
            if (b == END) state = State::LENGTH;
            return false;
        case State::LENGTH:
            // A second END where the length belongs opens the frame again.
            if (b == ESC) {
                state = State::LENGTH_ESCAPE;
            } else if (b != END) {
                // The length does not decide where the frame ends; it is only compared once the
                // END has come.
                length = b;
                filled = 0;
                state = State::BODY;
            }
            return false;
        case State::LENGTH_ESCAPE:
            if (b == ESC_END || b == ESC_ESC) {
                length = b == ESC_END ? END : ESC;
                filled = 0;
                state = State::BODY;
            } else {
                // After a broken escape, an END may still open a new frame; any other byte sends
                // the reader back to hunting.
                state = b == END ? State::LENGTH : State::HUNT;
            }
            return false;
        case State::BODY:
        case State::BODY_ESCAPE:
            break;
    }
    if (b == END) {
        // An END always closes the frame, even one that ends in an open escape.
        state = State::HUNT;
        return finish();
    }
    if (state == State::BODY_ESCAPE) {
        state = State::BODY;
        if (b != ESC_END && b != ESC_ESC) {
            state = State::HUNT;
            return false;
        }
        b = b == ESC_END ? END : ESC;
    } else if (b == ESC) {
        state = State::BODY_ESCAPE;
        return false;
    }
    // The buffer is full and yet another byte came: the frame is too long and is dropped.
    if (filled == sizeof(body)) {
        state = State::HUNT;
        return false;
    }
    body[filled++] = b;
    return false;
}

bool SlipFrames::finish() {
    // A frame needs at least one data byte and the checksum.
    if (filled < 2) return false;
    packet_size = filled - 1;
    // The last byte is the checksum and not data. The length is compared modulo 256, so a packet
    // of 300 bytes carries 44.
    return body[packet_size] == checksum(body, packet_size) && packet_size % 256 == length;
}

size_t SlipFrames::frame(const uint8_t* packet, size_t size, uint8_t* wire) {
    size_t at = 0;
    wire[at++] = END;
    at += putEscaped(static_cast<uint8_t>(size % 256), wire + at);
    for (size_t i = 0; i < size; ++i) at += putEscaped(packet[i], wire + at);
    // The length and the checksum can equal END or ESC like any data byte, so they are escaped
    // too. With both doubled and the two ENDs, that makes the 6 bytes beyond 2 * `size`.
    at += putEscaped(checksum(packet, size), wire + at);
    wire[at++] = END;
    return at;
}
