// Receiving frames from a power controller: finding the start byte, decoding the length,
// collecting the doubled payload and checking it.

#include <algorithm>
#include <cstring>

#include "core/KvException.h"
#include "core/TraceLog.h"
#include "serial/SosiInterface.h"

namespace {
// The start byte and the two length bytes when none of them is doubled.
constexpr int HEADER_BYTES = 3;
constexpr int CHECKSUM_BYTES = 2;
}  // namespace

SosiInterface::StepResult SosiInterface::receiveStep() {
    switch (recv_state) {
        case SOSI_RECV_START:
            markReceived(false);
            new_msg = std::make_unique<Message>();
            recv_state = SOSI_RECV_HEADER;
            bytes_remaining = HEADER_BYTES;
            index = 0;
            pending_escape = false;
            return processHeader();
        case SOSI_RECV_HEADER:
            return processHeader();
        case SOSI_RECV_PAYLOAD:
            return processPayload();
    }
    xtr_trace("QKRVOINF: Logic Error, reached default case in getMessage()");
    throw IoException();
}

int SosiInterface::readSome(unsigned char* area, int count) {
    const int n = readLine(area, count);
    if (n > 0) return n;
    if (n == LINE_EMPTY) return 0;
    xtr_trace("QKRVOIND: SosiInterface read() returned 0 (EOF)");
    throw IoException();
}

void SosiInterface::dropFrame() {
    new_msg.reset();
    recv_state = SOSI_RECV_START;
    pending_escape = false;
}

SosiInterface::HeaderByte SosiInterface::decodeHeaderByte(int at, unsigned char& value,
                                                          int& next) const {
    const unsigned char* h = new_msg->header;
    if (index <= at) return HEADER_BYTE_INCOMPLETE;
    if (h[at] != SOSI) {
        value = h[at];
        next = at + 1;
        return HEADER_BYTE_DECODED;
    }
    if (index <= at + 1) return HEADER_BYTE_INCOMPLETE;
    if (h[at + 1] != SOSI) return HEADER_BYTE_INVALID;
    value = SOSI;
    next = at + 2;
    return HEADER_BYTE_DECODED;
}

// The header buffer holds the start byte and the length as received, at most five bytes: both
// length bytes may be doubled.
SosiInterface::StepResult SosiInterface::processHeader() {
    unsigned char* h = new_msg->header;
    while (true) {
        const int n = readSome(h + index, bytes_remaining);
        if (n == 0) return NO_WHOLE_FRAME;
        xtr_dump_bytes("QKRVOINL: SOSI_IN ", h + index, n);
        index += n;
        bytes_remaining -= n;
        if (bytes_remaining > 0) return NO_WHOLE_FRAME;
        if (h[0] != SOSI) {
            // Everything before the next start byte among those read is dropped.
            xtr_trace("QKRVOIND: SOSI violation, invalid start, trying to recover.");
            const unsigned char* start = std::find(h + 1, h + index, SOSI);
            const int kept = static_cast<int>(h + index - start);
            markReceived(false, static_cast<size_t>(kept));
            std::memmove(h, start, kept);
            bytes_remaining = index - kept;
            index = kept;
            return NO_WHOLE_FRAME;
        }
        unsigned char high = 0;
        unsigned char low = 0;
        int low_at = 1;
        int end = 0;
        HeaderByte decoded = decodeHeaderByte(1, high, low_at);
        if (decoded == HEADER_BYTE_DECODED) decoded = decodeHeaderByte(low_at, low, end);
        if (decoded == HEADER_BYTE_INCOMPLETE) {
            bytes_remaining = 1;  // an undecided F9 waits for one byte only
            continue;
        }
        if (decoded == HEADER_BYTE_INVALID) {
            // A single F9 where a length byte belongs: the start byte and a length byte already
            // decoded stay, the rest is read again.
            xtr_trace("QKRVOIND: SOSI violation, invalid escape, trying to recover.");
            index = low_at;
            bytes_remaining = std::max(1, HEADER_BYTES - index);
            return NO_WHOLE_FRAME;
        }
        frame_length = high << 8 | low;
        h[1] = high;
        h[2] = low;
        break;
    }
    recv_state = SOSI_RECV_PAYLOAD;
    bytes_remaining = frame_length + CHECKSUM_BYTES;
    index = 0;
    pending_escape = false;
    return processPayload();
}

// Every read asks for at most `bytes_remaining` bytes at `index`, and the two never add up to
// more than the payload region: a frame that would need more is dropped before the next read.
// The bytes are only looked at here, to learn how many more the doubled F9s cost; they are
// decoded in verifyMessage.
SosiInterface::StepResult SosiInterface::processPayload() {
    if (index + bytes_remaining > BaseMessage::PAYLOAD_CAPACITY) {
        dropFrame();
        markReceived(false);
        xtr_trace("QKRVOIND: Buffer overflow");
        throw IoException();
    }
    unsigned char* p = new_msg->payload;
    const int n = readSome(p + index, bytes_remaining);
    if (n == 0) return NO_WHOLE_FRAME;
    xtr_dump_bytes("QKRVOINL: SOSI_IN ", p + index, n);
    const int end = index + n;
    int at = index;
    int singles = 0;
    if (pending_escape) {
        pending_escape = false;
        if (p[at] == SOSI) {
            ++at;  // the second half of the pair the last read ended with
        } else {
            // The F9 before stands for itself, as it would had both come in one read.
            ++singles;
            --bytes_remaining;
        }
    }
    for (; at < end; ++at) {
        if (p[at] != SOSI) continue;
        if (at + 1 == end) {
            pending_escape = true;
            ++bytes_remaining;
        } else if (p[at + 1] == SOSI) {
            ++at;
            ++bytes_remaining;
        } else {
            ++singles;  // kept as it is: the checksum decides
        }
    }
    for (; singles > 0; --singles) xtr_trace("QKRVOIND: Invalid SOSI escape, trying to recover.");
    index = end;
    bytes_remaining -= n;
    if (bytes_remaining > 0) return NO_WHOLE_FRAME;
    return verifyMessage();
}

// `index` bytes are in the payload buffer, as the line carried them. The doubled F9s are undone
// in place from the front, the same way processPayload paired them; the last two bytes so
// decoded are the checksum, which covers the length and everything before it.
SosiInterface::StepResult SosiInterface::verifyMessage() {
    unsigned char* p = new_msg->payload;
    int decoded = 0;
    uint16_t sum = 0;
    uint16_t sum_before_last = 0;
    uint16_t sum_before_second_last = 0;
    for (int at = 0; at < index;) {
        sum_before_second_last = sum_before_last;
        sum_before_last = sum;
        const unsigned char byte = p[at];
        if (byte == SOSI && at + 1 < index && p[at + 1] == SOSI) {
            sum = static_cast<uint16_t>(sum + 2 * SOSI);
            at += 2;
        } else {
            if (byte == SOSI) xtr_trace("QKRVOIND: SOSI escape error, trying to recover.");
            sum = static_cast<uint16_t>(sum + byte);
            ++at;
        }
        p[decoded++] = byte;
    }
    if (decoded < CHECKSUM_BYTES) {
        xtr_trace("QKRVOIND: SOSI midget error, trying to recover.");
        dropFrame();
        markReceived(false);
        return MIDGET_DROPPED;
    }
    const unsigned char* h = new_msg->header;
    running_check_sum = sum_before_second_last;
    for (int at = 1; at <= 2; ++at) {
        running_check_sum = static_cast<uint16_t>(running_check_sum + h[at]);
        if (h[at] == SOSI) running_check_sum = static_cast<uint16_t>(running_check_sum + SOSI);
    }
    const int data_length = decoded - CHECKSUM_BYTES;
    message_check_sum = static_cast<uint16_t>(p[data_length] << 8 | p[data_length + 1]);
    if (running_check_sum == message_check_sum && data_length == frame_length) {
        recv_state = SOSI_RECV_START;
        markReceived(true);
        new_msg->header_len = 0;
        new_msg->payload_len = data_length;
        xtr_trace("QKRVOIND: SosiInterface read %d bytes on fd %d", data_length, fd);
        return FRAME_RECEIVED;
    }
    dropFrame();
    markReceived(false);
    if (running_check_sum != message_check_sum) {
        xtr_trace("QKRVOIND: SOSI checksum error, %d != %d", running_check_sum, message_check_sum);
    } else {
        xtr_trace("QKRVOIND: SOSI length error, %d != %d", data_length, frame_length);
    }
    throw IoException();
}
