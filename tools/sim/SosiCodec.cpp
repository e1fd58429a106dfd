/*
 * Frames packets behind a start byte and finds the frames again in a stream of line bytes. Because
 * 0xF9 is doubled everywhere but at a frame's start, the decoder counts runs of it while hunting
 * and looks at the following byte inside a frame. Unstuffed bytes gather in content, and a frame
 * ends when the count given by its length is reached, not at a closing byte. The members carry all
 * of this from one decode call to the next.
 */
#include "sim/SosiCodec.h"

#include <cstdio>

namespace {

void putStuffed(Bytes& wire, std::uint8_t b) {
    wire.push_back(b);
    if (b == SosiCodec::SOSI) {
        wire.push_back(b);
    }
}

// What one byte adds to the checksum: a doubled 0xF9 counts twice.
unsigned weight(std::uint8_t b) {
    return b == SosiCodec::SOSI ? 2u * b : b;
}

}  // namespace

std::uint16_t SosiCodec::checksum(const Bytes& packet) {
    unsigned sum = weight(static_cast<std::uint8_t>(packet.size() >> 8)) +
                   weight(static_cast<std::uint8_t>(packet.size() & 0xFF));
    for (std::uint8_t b : packet) {
        sum += weight(b);
    }
    return static_cast<std::uint16_t>(sum);
}

// A packet of the single byte F9 becomes F9 00 01 F9 F9 01 F3: the checksum is 00 + 01 + 2 * F9 =
// 1F3.
Bytes SosiCodec::encode(const Bytes& packet) const {
    Bytes wire;
    wire.reserve(packet.size() + 8);
    wire.push_back(SOSI);
    putStuffed(wire, static_cast<std::uint8_t>(packet.size() >> 8));
    putStuffed(wire, static_cast<std::uint8_t>(packet.size() & 0xFF));
    for (std::uint8_t b : packet) {
        putStuffed(wire, b);
    }
    std::uint16_t sum = checksum(packet);
    putStuffed(wire, static_cast<std::uint8_t>(sum >> 8));
    putStuffed(wire, static_cast<std::uint8_t>(sum & 0xFF));
    return wire;
}

void SosiCodec::decode(const std::uint8_t* data, std::size_t size, std::vector<Decoded>& out) {
    for (std::size_t i = 0; i < size; ++i) {
        take(data[i], out);
    }
    // A trailing run of 0xF9s is not in noise yet; it waits in start_run, since the next byte
    // decides what it was.
    if (!noise.empty()) {
        out.push_back({Decoded::Kind::NOISE, std::move(noise), ""});
        noise.clear();
    }
}

void SosiCodec::take(std::uint8_t b, std::vector<Decoded>& out) {
    if (state == State::HUNT) {
        if (b == SOSI) {
            ++start_run;
            return;
        }
        // An odd run is a start byte followed by stuffed pairs. Three 0xF9s before another byte
        // mean a start and one pair, so the high length byte is F9.
        if (start_run % 2 == 1) {
            openFrame(start_run / 2, out);
            start_run = 0;
            // raw takes the byte before addByte does, because addByte may complete the frame and
            // give raw away.
            raw.push_back(b);
            addByte(b, out);
            return;
        }
        // An even run holds no start byte and is noise as a whole; a run of zero inserts nothing.
        noise.insert(noise.end(), start_run, SOSI);
        noise.push_back(b);
        start_run = 0;
        return;
    }
    if (pending_sosi) {
        pending_sosi = false;
        if (b == SOSI) {
            raw.push_back(b);
            addByte(SOSI, out);
            return;
        }
        // The 0xF9 before this byte was single: a new frame started inside this one.
        raw.pop_back();
        // The single 0xF9 has just been taken off raw, since it belongs to the new frame, where
        // openFrame puts it back as the start byte.
        out.push_back({Decoded::Kind::BAD_FRAME, std::move(raw), "cut short by a start byte"});
        openFrame(0, out);
        raw.push_back(b);
        addByte(b, out);
        return;
    }
    raw.push_back(b);
    if (b == SOSI) {
        pending_sosi = true;
    } else {
        addByte(b, out);
    }
}

void SosiCodec::openFrame(std::size_t stuffed_pairs, std::vector<Decoded>& out) {
    if (!noise.empty()) {
        out.push_back({Decoded::Kind::NOISE, std::move(noise), ""});
        noise.clear();
    }
    state = State::FRAME;
    pending_sosi = false;
    content.clear();
    // Length and checksum alone take four bytes, so the frame cannot end before its length is
    // known.
    expected = 4;
    raw.assign(1 + 2 * stuffed_pairs, SOSI);
    for (std::size_t i = 0; i < stuffed_pairs; ++i) {
        addByte(SOSI, out);
    }
}

void SosiCodec::addByte(std::uint8_t b, std::vector<Decoded>& out) {
    content.push_back(b);
    if (content.size() == 2) {
        // Length bytes 01 02 announce 258 data bytes, 262 with length and checksum.
        expected = 4 + (std::size_t{content[0]} << 8 | content[1]);
    }
    if (content.size() == expected) {
        finishFrame(out);
    }
}

void SosiCodec::finishFrame(std::vector<Decoded>& out) {
    state = State::HUNT;
    std::uint16_t carried =
        static_cast<std::uint16_t>(content[content.size() - 2] << 8 | content.back());
    Bytes packet(content.begin() + 2, content.end() - 2);
    std::uint16_t computed = checksum(packet);
    if (computed != carried) {
        char note[64];
        std::snprintf(note, sizeof note, "checksum %04X, computed %04X", carried, computed);
        out.push_back({Decoded::Kind::BAD_FRAME, std::move(raw), note});
    } else {
        out.push_back({Decoded::Kind::FRAME, std::move(packet), ""});
    }
    raw.clear();
    content.clear();
}
