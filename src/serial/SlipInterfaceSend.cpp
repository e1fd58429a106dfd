// The line of a service processor: writing frames, at once where the line takes them and later,
// in order, where it does not.

#include "core/TraceLog.h"
#include "serial/SlipInterface.h"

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
int SlipInterface::gatherFrame(const unsigned char* data, int length) {
    out_check_sum = 0;
    // The run of plain payload bytes not yet gathered.
    int run_start = 0;
    int run_length = 0;
    addOut(&END, 1);
    out_length = static_cast<unsigned char>(length % LENGTH_BYTE_WRAP);
    addEscaped(out_length, &out_length);
    for (int i = 0; i < length; ++i) {
        ++run_length;
        out_check_sum += static_cast<unsigned char>(0xFF - data[i]);
        if (data[i] != END && data[i] != ESC) continue;
        if (out_index > 16) flushGathered();
        addOut(data + run_start, run_length - 1);
        addEscaped(data[i], nullptr);
        run_start += run_length;
        run_length = 0;
    }
    if (out_index > 14) flushGathered();
    if (run_length > 0) addOut(data + run_start, run_length);
    addEscaped(out_check_sum, &out_check_sum);
    addOut(&END, 1);
    return writeBuffer(true);
}

void SlipInterface::traceSend(CallStage stage) const {
    switch (stage) {
        case CALL_ENTERED:
            xtr_trace("QKRVSINT: -> SlipInterface::sendMessage()");
            break;
        case CALL_FAILED:
            xtr_trace("QKRVSINT: <~ SlipInterface::sendMessage()");
            break;
        case CALL_LEFT:
            xtr_trace("QKRVSINT: <- SlipInterface::sendMessage()");
            break;
    }
}

void SlipInterface::traceGatherListFull() const {
    xtr_trace("QKRVSINF: Logic Error, SlipInterface gather list full");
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
