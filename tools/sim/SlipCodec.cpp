/*
 * Turns packets into frames delimited by END, and line bytes back into packets. Decoding is a
 * state machine fed one byte at a time; its state lives in the members, so a frame may be spread
 * over several decode calls. Within a frame the line bytes gather in raw and the unescaped ones in
 * body, until the frame is handed out as good or rejected along with its raw bytes. Bytes outside
 * a frame collect as noise.
 */
#include "sim/SlipCodec.h"

#include <cstdio>

namespace {

void putEscaped(Bytes& wire, std::uint8_t b) {
    if (b == SlipCodec::END) {
        wire.push_back(SlipCodec::ESC);
        wire.push_back(SlipCodec::ESC_END);
    } else if (b == SlipCodec::ESC) {
        wire.push_back(SlipCodec::ESC);
        wire.push_back(SlipCodec::ESC_ESC);
    } else {
        wire.push_back(b);
    }
}

}  // namespace

std::uint8_t SlipCodec::checksum(const Bytes& packet) {
    std::uint8_t sum = 0;
    for (std::uint8_t b : packet) {
        // The sum wraps at 256: data 01 02 gives FE + FD = 1FB, kept as FB.
        sum = static_cast<std::uint8_t>(sum + (0xFF - b));
    }
    return sum;
}

// The length and checksum are taken from the packet before escaping. A packet of the single byte
// C0 becomes C0 01 DB DC 3F C0, where 3F is FF - C0.
Bytes SlipCodec::encode(const Bytes& packet) const {
    Bytes wire;
    wire.reserve(packet.size() + 8);
    wire.push_back(END);
    putEscaped(wire, static_cast<std::uint8_t>(packet.size() % 256));
    for (std::uint8_t b : packet) {
        putEscaped(wire, b);
    }
    putEscaped(wire, checksum(packet));
    wire.push_back(END);
    return wire;
}

void SlipCodec::decode(const std::uint8_t* data, std::size_t size, std::vector<Decoded>& out) {
    for (std::size_t i = 0; i < size; ++i) {
        take(data[i], out);
    }
    // Noise is reported at the end of every call, while a half-received frame stays in the members
    // for the next one.
    if (!noise.empty()) {
        out.push_back({Decoded::Kind::NOISE, std::move(noise), ""});
        noise.clear();
    }
}

void SlipCodec::take(std::uint8_t b, std::vector<Decoded>& out) {
    switch (state) {
        case State::HUNT:
            if (b == END) {
                openFrame(out);
            } else {
                noise.push_back(b);
            }
            return;
        case State::LENGTH:
            if (b == END) {
                // Two ENDs where a length belongs: the second one opens the frame.
                raw.assign(1, END);
            } else if (b == ESC) {
                raw.push_back(b);
                state = State::LENGTH_ESCAPE;
            } else {
                raw.push_back(b);
                length = b;
                state = State::BODY;
            }
            return;
        case State::LENGTH_ESCAPE:
            raw.push_back(b);
            if (b == ESC_END || b == ESC_ESC) {
                length = b == ESC_END ? END : ESC;
                state = State::BODY;
            } else {
                // The offending byte does not belong to the rejected frame. It leaves raw before
                // the report, then opens a new frame or becomes noise, so it is reported only
                // once.
                raw.pop_back();
                reject("invalid escape in the length", out);
                if (b == END) {
                    openFrame(out);
                } else {
                    noise.push_back(b);
                }
            }
            return;
        case State::BODY:
            raw.push_back(b);
            if (b == END) {
                finishFrame(out);
            } else if (escape_open && (b == ESC_END || b == ESC_ESC)) {
                // The ESC was stored when it arrived, so the byte it stands for overwrites it: DB
                // DC leaves a single C0 in body.
                body.back() = b == ESC_END ? END : ESC;
                escape_open = false;
            } else {
                // An ESC with any other partner stays in the data, and the partner is read
                // on its own.
                body.push_back(b);
                escape_open = b == ESC;
                // The extra byte allowed is the checksum, which sits in body after the data.
                if (body.size() > MAX_PACKET + 1) {
                    reject("frame longer than " + std::to_string(MAX_PACKET) + " bytes", out);
                }
            }
            return;
    }
}

void SlipCodec::openFrame(std::vector<Decoded>& out) {
    if (!noise.empty()) {
        out.push_back({Decoded::Kind::NOISE, std::move(noise), ""});
        noise.clear();
    }
    raw.assign(1, END);
    body.clear();
    escape_open = false;
    state = State::LENGTH;
}

void SlipCodec::finishFrame(std::vector<Decoded>& out) {
    // At least one data byte and the checksum are needed, which also makes the back() and
    // pop_back() below valid.
    if (body.size() < 2) {
        reject("midget frame", out);
        return;
    }
    std::uint8_t carried = body.back();
    body.pop_back();
    std::uint8_t computed = checksum(body);
    char note[64];
    if (computed != carried) {
        std::snprintf(note, sizeof note, "checksum %02X, computed %02X", carried, computed);
        body.push_back(carried);
        reject(note, out);
        return;
    }
    // Only the size modulo 256 travels, so 300 data bytes match a length byte of 2C.
    if (body.size() % 256 != length) {
        std::snprintf(note, sizeof note, "length byte %02X, data %zu bytes", length, body.size());
        reject(note, out);
        return;
    }
    out.push_back({Decoded::Kind::FRAME, std::move(body), ""});
    body.clear();
    raw.clear();
    state = State::HUNT;
}

void SlipCodec::reject(const std::string& note, std::vector<Decoded>& out) {
    out.push_back({Decoded::Kind::BAD_FRAME, std::move(raw), note});
    raw.clear();
    body.clear();
    escape_open = false;
    state = State::HUNT;
}
