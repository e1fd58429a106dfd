// The line of a service processor: writing frames, at once where the line takes them and later,
// in order, where it does not.

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "core/KvException.h"
#include "core/TraceLog.h"
#include "serial/SlipInterface.h"

void SlipInterface::addOut(const unsigned char* base, size_t length) {
    if (out_index >= MAX_OUT_VECTOR) {
        xtr_trace("QKRVSINF: Logic Error, SlipInterface gather list full");
        throw IoException();
    }
    out_vector[out_index].iov_base = const_cast<unsigned char*>(base);
    out_vector[out_index].iov_len = length;
    ++out_index;
}

void SlipInterface::addEscaped(unsigned char value, const unsigned char* plain) {
    if (value == END) {
        addOut(&ESC, 1);
        addOut(&ESC_END, 1);
    } else if (value == ESC) {
        addOut(&ESC, 1);
        addOut(&ESC_ESC, 1);
    } else {
        addOut(plain, 1);
    }
}

// The frame is gathered, never copied, while the line takes it: runs of plain payload bytes
// straight from the message, escape pairs and ENDs from the class constants. The flush
// thresholds keep the 20 entries enough: a flush in the loop leaves room for the 3 entries of
// one escape, the one after it for the last run, a two-entry checksum and the END.
int SlipInterface::sendMessage(const Message& msg) {
    xtr_trace("QKRVSINT: -> SlipInterface::sendMessage()");
    const int length = std::clamp(msg.payload_len, 0, BaseMessage::PAYLOAD_CAPACITY);
    const unsigned char* data = msg.payload;
    int written = 0;
    try {
        out_check_sum = 0;
        out_index = 0;
        addOut(&END, 1);
        out_length = static_cast<unsigned char>(length % LENGTH_BYTE_WRAP);
        addEscaped(out_length, &out_length);
        segment_offset = 0;
        segment_length = 0;
        for (int i = 0; i < length; ++i) {
            ++segment_length;
            out_check_sum += static_cast<unsigned char>(0xFF - data[i]);
            if (data[i] != END && data[i] != ESC) continue;
            if (out_index > 16) {
                writeBuffer(false);
                out_index = 0;
            }
            addOut(data + segment_offset, segment_length - 1);
            addEscaped(data[i], nullptr);
            segment_offset += segment_length;
            segment_length = 0;
        }
        if (out_index > 14) {
            writeBuffer(false);
            out_index = 0;
        }
        if (segment_length > 0) addOut(data + segment_offset, segment_length);
        addEscaped(out_check_sum, &out_check_sum);
        addOut(&END, 1);
        written = writeBuffer(true);
    } catch (IoException&) {
        xtr_trace("QKRVSINT: <~ SlipInterface::sendMessage()");
        throw;
    }
    if (output.frameHandedOver()) traceFrameWritten(static_cast<size_t>(written));
    xtr_trace("QKRVSINT: <- SlipInterface::sendMessage()");
    return written;
}

// Bytes are never written past others that wait, so frames stay whole and in order. What the
// line does not take is copied, since the message may be gone before the line takes it.
int SlipInterface::writeBuffer(bool ends_frame) {
    int total = 0;
    for (int i = 0; i < out_index; ++i) total += static_cast<int>(out_vector[i].iov_len);
    int taken = 0;
    if (output.empty()) {
        taken = writeGathered();
        if (taken == total) {
            for (int i = 0; i < out_index; ++i) {
                dumpOut(static_cast<const unsigned char*>(out_vector[i].iov_base),
                        out_vector[i].iov_len);
            }
            return taken;
        }
        if (taken > 0) tracePartialWrite(taken, total - taken);
    }
    output.keep(out_vector, out_index, static_cast<size_t>(taken), ends_frame);
    return taken;
}

int SlipInterface::writeGathered() {
    while (true) {
        const ssize_t n = writev(fd, out_vector, out_index);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        failWrite();
    }
}

// Each gathered part is dumped once the line has all of it, and a frame counts as written once
// its last part has gone: the trace shows only what the line has really taken.
void SlipInterface::writeQueued() {
    while (!output.empty()) {
        const LineOutput::Chunk& chunk = output.head();
        const long n = output.writeHead(fd);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) failWrite();
        if (n <= 0) return;
        if (chunk.written < chunk.bytes.size()) {
            tracePartialWrite(chunk.written, chunk.bytes.size() - chunk.written);
            return;
        }
        size_t at = 0;
        for (size_t piece : chunk.pieces) {
            dumpOut(chunk.bytes.data() + at, piece);
            at += piece;
        }
        if (chunk.ends_frame) traceFrameWritten(chunk.bytes.size());
        output.popHead();
    }
}

bool SlipInterface::writeStalled(const timeval& now) {
    if (!output.stalled(now)) return false;
    xtr_trace("QKRVSIND: sendMessage() IoException no progress for %d ms", WRITE_STALL_LIMIT_MS);
    return true;
}

void SlipInterface::dumpOut(const unsigned char* bytes, size_t length) const {
    xtr_dump_bytes("QKRVSINL: SLIP_OUT ", bytes, static_cast<unsigned int>(length));
}

void SlipInterface::tracePartialWrite(size_t sent, size_t remaining) const {
    // clang-format off
    xtr_trace("QKRVSIND: writeBuffer() partial frame written, bytes_sent = %d, bytes_remaining = %d", static_cast<int>(sent), static_cast<int>(remaining));
    // clang-format on
}

void SlipInterface::traceFrameWritten(size_t last_write) const {
    xtr_trace("QKRVSIND: SlipInterface::sendMessage wrote %d bytes on fd %d",
              static_cast<int>(last_write), fd);
}

void SlipInterface::failWrite() const {
    xtr_trace("QKRVSIND: sendMessage() IoException writev error, errno = %d", errno);
    throw IoException();
}
