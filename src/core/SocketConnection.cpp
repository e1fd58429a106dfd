/*
 * Buffers both directions of one non-blocking socket. On the way in, takeInput refills a buffer
 * through fillInput and hands bytes out in the sizes asked for, until endReadRound allows another
 * read. On the way out, sendRegions writes directly while nothing is queued and otherwise appends
 * to output, with one record of lengths per message; flushOutput later writes those bytes and
 * walks the records to see which messages are complete. Records and output must stay in step, and
 * front_sent applies only to the first unsent message.
 */
#include "core/SocketConnection.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/DaemonCounters.h"
#include "core/KvException.h"
#include "core/TraceLog.h"
#include "messages/BaseMessage.h"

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
            // takeInput calls this only when the buffer is empty, so starting again at 0
            // overwrites nothing still wanted.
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
        // Set before the read, so an attempt that finds nothing also uses up the round.
        read_this_round = true;
        if (!fillInput()) return 0;
    }
    // With 100 bytes buffered, a request for 8 takes 8 and leaves 92; a request for 200 gets the
    // 100, and the rest has to wait for a later round.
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

// The records are charged for the places their list holds, which doubles as it grows.
size_t SocketConnection::heldAfter(size_t more_bytes, size_t more_records) const {
    const size_t needed = records.size() + more_records;
    size_t places = records.capacity();
    // Predicts the growth before it happens: with 4 places all taken, one more record gives max(5,
    // 8) = 8 places, charged as 48 bytes.
    if (needed > places) places = std::max(needed, 2 * places);
    return output.heldBytesAfter(more_bytes) + places * sizeof(Record);
}

void SocketConnection::sendRegions(const Regions& msg) {
    const int total = msg.total();
    // Writing directly now would put these bytes ahead of the queued ones, perhaps in the middle
    // of a half-sent message.
    if (queuedMessages() > 0) {
        // Checked before anything is appended, so a refused message leaves no part of itself in
        // the queue.
        if (heldAfter(static_cast<size_t>(total), 1) > output_limit) {
            traceOutputLimit(queuedBytes(), total);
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

// The message is kept whole, the part already sent included, so that its trace can show it
// once the rest has gone; only a message at the front can have been sent in part.
void SocketConnection::queueRest(const Regions& msg, int sent) {
    output.append(msg.header, static_cast<size_t>(msg.header_len));
    output.append(msg.payload, static_cast<size_t>(msg.payload_len));
    output.append(msg.trailer, static_cast<size_t>(msg.trailer_len));
    records.push_back({static_cast<uint16_t>(msg.header_len),
                       static_cast<uint16_t>(msg.payload_len),
                       static_cast<uint16_t>(msg.trailer_len)});
    // sent is above 0 only when the queue was empty and front_sent was 0; behind other messages 0
    // is added and the front's count stays.
    front_sent += static_cast<size_t>(sent);
}

void SocketConnection::releaseSentMessage() {
    const Record first = records[first_record];
    unsigned char whole[BaseMessage::HEADER_CAPACITY + BaseMessage::PAYLOAD_CAPACITY +
                        BaseMessage::TRAILER_CAPACITY];
    // Copied out before consume removes the bytes, and into one piece so that traceSent gets each
    // region as a plain pointer and length.
    output.copyFront(whole, first.total());
    traceSent({whole, first.header_len, whole + first.header_len, first.payload_len,
               whole + first.header_len + first.payload_len, first.trailer_len});
    output.consume(first.total());
    ++first_record;
    front_sent = 0;
    if (first_record == records.size()) {
        // Swapping with an empty vector gives the memory back, which clear would not do.
        std::vector<Record>().swap(records);
        first_record = 0;
    } else if (first_record * 2 >= records.size()) {
        // Finished records are erased only once they make up half the list, which keeps the moving
        // cheap: of 10 records, the fifth release moves the other 5 to the front.
        records.erase(records.begin(), records.begin() + static_cast<long>(first_record));
        first_record = 0;
    }
}

void SocketConnection::flushOutput() {
    while (queuedMessages() > 0) {
        iovec pieces[MAX_PIECES];
        const int count = output.gather(pieces, MAX_PIECES, front_sent);
        size_t offered = 0;
        for (int i = 0; i < count; ++i) offered += pieces[i].iov_len;
        const size_t written_now = writeSome(pieces, count);
        if (written_now == 0) return;
        size_t written = written_now;
        // Shares the written bytes out over the messages in order. With messages of 100 and 50
        // bytes, 30 of the first already gone and 90 written now, 70 finish the first and 20 count
        // towards the second, which still misses 30.
        while (written > 0) {
            const size_t total = records[first_record].total();
            const size_t rest = total - front_sent;
            const size_t taken = std::min(rest, written);
            front_sent += taken;
            written -= taken;
            if (taken < rest) {
                tracePartialWrite(static_cast<int>(front_sent),
                                  static_cast<int>(total - front_sent));
                break;
            }
            releaseSentMessage();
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
    std::vector<Record>().swap(records);
    first_record = 0;
    front_sent = 0;
}
