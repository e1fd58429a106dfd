#pragma once

// Frames as the serial lines carry them, built here independently of the code under test, and
// the byte helpers the line tests share.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/KvException.h"
#include "messages/Message.h"
#include "support/SerialFrames.h"
#include "support/Wire.h"

inline Bytes repeated(size_t count, uint8_t byte) {
    return Bytes(count, byte);
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline Bytes textBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

inline Bytes payloadOf(const Message& msg) {
    return Bytes(msg.payload, msg.payload + msg.payload_len);
}

// Printable bytes that need no escaping on either line.
inline Bytes plainPayload(size_t length) {
    Bytes payload(length);
    for (size_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(0x20 + i % 0x60);
    return payload;
}

// 1000 bytes with every byte that either framing escapes or doubles, so that each frame is
// gathered in many parts; the first byte tells the frames apart.
inline Bytes manyPartsPayload(int index) {
    static const uint8_t special[] = {0xC0, 0xDB, 0xF9};
    Bytes bytes(1000);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = i % 10 == 9 ? special[(i / 10) % 3] : static_cast<uint8_t>(0x20 + i % 0x50);
    }
    bytes[0] = static_cast<uint8_t>(index);
    return bytes;
}

// Calls getMessage as the client does, once per readable pass, until a message comes or
// nothing is left to read.
template <typename Framing>
MessagePtr receive(Framing& framing) {
    while (true) {
        MessagePtr msg = framing.getMessage();
        if (msg || pendingBytes(framing.getFd()) == 0) return msg;
    }
}

// Writes `wire` to the line `chunk` bytes at a time, each chunk read before the next is sent,
// and collects every message received.
template <typename Framing>
std::vector<Bytes> receiveInChunks(Framing& framing, int far_fd, const Bytes& wire, size_t chunk) {
    std::vector<Bytes> payloads;
    for (size_t at = 0; at < wire.size(); at += chunk) {
        const size_t end = std::min(wire.size(), at + chunk);
        writeBytes(far_fd, Bytes(wire.begin() + at, wire.begin() + end));
        while (MessagePtr msg = receive(framing)) payloads.push_back(payloadOf(*msg));
    }
    return payloads;
}

// Writes what the framing holds back whenever the line is writable, as the daemon's loop does:
// once when `wait_ms` is 0, else until nothing waits or `wait_ms` have passed.
template <typename Framing>
void writeWhenWritable(Framing& framing, int wait_ms = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    do {
        pollfd writable = {framing.getFd(), POLLOUT, 0};
        if (framing.queuedBytes() > 0 && poll(&writable, 1, wait_ms > 0 ? 20 : 0) > 0) {
            framing.writeQueued();
        }
    } while (framing.queuedBytes() > 0 && std::chrono::steady_clock::now() < deadline);
}
