#include "core/SocketConnection.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/DaemonCounters.h"
#include "core/KvException.h"
#include "core/TraceLog.h"

namespace {

// How many queued messages one gathered write takes at most.
constexpr int MAX_PIECES = 64;

}  // namespace

SocketConnection::SocketConnection(int fd) : fd(fd) {}

SocketConnection::~SocketConnection() = default;

// ---- Input ----

bool SocketConnection::fillInput() {
    if (!input) input = std::make_unique_for_overwrite<unsigned char[]>(READ_CHUNK_BYTES);
    while (true) {
        const ssize_t n = read(fd, input.get(), READ_CHUNK_BYTES);
        if (n > 0) {
            input_begin = 0;
            input_end = static_cast<size_t>(n);
            return true;
        }
        if (n == 0) {
            traceClosed();
            throw IoException();
        }
        if (errno == EINTR && repeatsInterruptedRead()) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        traceReadError(errno);
        throw IoException();
    }
}

int SocketConnection::takeInput(unsigned char* destination, int wanted) {
    if (wanted <= 0) return 0;
    if (input_begin == input_end) {
        if (read_this_round) return 0;
        read_this_round = true;
        if (!fillInput()) return 0;
    }
    const size_t taken = std::min(static_cast<size_t>(wanted), input_end - input_begin);
    std::memcpy(destination, input.get() + input_begin, taken);
    input_begin += taken;
    return static_cast<int>(taken);
}

int SocketConnection::readPart(unsigned char* region) {
    const int n = takeInput(region + part_index, part_remaining);
    if (n > 0) {
        xtr_dump_bytes(inputDumpLabel(), region + part_index, static_cast<unsigned int>(n));
        part_index += n;
        part_remaining -= n;
    }
    return n;
}

void SocketConnection::endReadRound() {
    read_this_round = false;
    // An idle connection holds no input buffer.
    if (input_begin == input_end) {
        input.reset();
        input_begin = input_end = 0;
    }
}

// ---- Output ----

size_t SocketConnection::writeSome(iovec* pieces, int count) {
    while (true) {
        const ssize_t n = writev(fd, pieces, count);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        traceWriteError(errno);
        throw IoException();
    }
}

void SocketConnection::sendRegions(const Regions& msg) {
    const int total = msg.total();
    if (!output.empty()) {
        if (queued_bytes + static_cast<size_t>(total) > output_limit) {
            traceOutputLimit(queued_bytes, total);
            ++DaemonCounters::get().dropped_full_queue;
            throw IoException();
        }
        queueRest(msg, 0);
        return;
    }
    iovec pieces[3] = {
        {const_cast<unsigned char*>(msg.header), static_cast<size_t>(msg.header_len)},
        {const_cast<unsigned char*>(msg.payload), static_cast<size_t>(msg.payload_len)},
        {const_cast<unsigned char*>(msg.trailer), static_cast<size_t>(msg.trailer_len)},
    };
    const int sent = static_cast<int>(writeSome(pieces, 3));
    if (sent == total) {
        traceSent(msg);
        return;
    }
    if (sent > 0) tracePartialWrite(sent, total - sent);
    // One message fits any limit a connection is given, so the first one is always queued.
    queueRest(msg, sent);
}

void SocketConnection::queueRest(const Regions& msg, int sent) {
    QueuedMessage queued{{}, msg.header_len, msg.payload_len, msg.trailer_len, sent};
    queued.bytes.reserve(static_cast<size_t>(msg.total()));
    queued.bytes.insert(queued.bytes.end(), msg.header, msg.header + msg.header_len);
    queued.bytes.insert(queued.bytes.end(), msg.payload, msg.payload + msg.payload_len);
    queued.bytes.insert(queued.bytes.end(), msg.trailer, msg.trailer + msg.trailer_len);
    queued_bytes += static_cast<size_t>(msg.total() - sent);
    output.push_back(std::move(queued));
}

SocketConnection::Regions SocketConnection::QueuedMessage::regions() const {
    const unsigned char* start = bytes.data();
    return {
        start,      header_len, start + header_len, payload_len, start + header_len + payload_len,
        trailer_len};
}

void SocketConnection::flushOutput() {
    while (!output.empty()) {
        iovec pieces[MAX_PIECES];
        int count = 0;
        size_t offered = 0;
        for (auto queued = output.begin(); queued != output.end() && count < MAX_PIECES;
             ++queued, ++count) {
            const size_t rest = queued->bytes.size() - static_cast<size_t>(queued->sent);
            pieces[count] = {queued->bytes.data() + queued->sent, rest};
            offered += rest;
        }
        const size_t written_now = writeSome(pieces, count);
        if (written_now == 0) return;
        queued_bytes -= written_now;
        size_t written = written_now;
        while (written > 0) {
            QueuedMessage& first = output.front();
            const size_t rest = first.bytes.size() - static_cast<size_t>(first.sent);
            const size_t taken = std::min(rest, written);
            first.sent += static_cast<int>(taken);
            written -= taken;
            if (taken < rest) {
                tracePartialWrite(first.sent, static_cast<int>(first.bytes.size()) - first.sent);
                break;
            }
            traceSent(first.regions());
            output.pop_front();
        }
        // The socket took less than it was offered: it is full for now.
        if (written_now < offered) return;
    }
}

void SocketConnection::dropBuffers() {
    input.reset();
    input_begin = input_end = 0;
    read_this_round = false;
    output.clear();
    queued_bytes = 0;
}
