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
    if (frameHandedOver()) traceFrameWritten(static_cast<size_t>(written));
    xtr_trace("QKRVSINT: <- SlipInterface::sendMessage()");
    return written;
}

void SlipInterface::traceStall() const {
    xtr_trace("QKRVSIND: sendMessage() IoException no progress for %d ms", WRITE_STALL_LIMIT_MS);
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

void SlipInterface::traceWriteError(int error) const {
    xtr_trace("QKRVSIND: sendMessage() IoException writev error, errno = %d", error);
}
