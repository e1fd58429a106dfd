// The line of a service processor: its settings and trace texts, and reading frames.

#include "serial/SlipInterface.h"

#include "core/KvException.h"
#include "core/TraceLog.h"

// Outgoing frames point at these, so they need storage.
const unsigned char SlipInterface::END = 0xC0;
const unsigned char SlipInterface::ESC = 0xDB;
const unsigned char SlipInterface::ESC_END = 0xDC;
const unsigned char SlipInterface::ESC_ESC = 0xDD;

namespace {
// The closing END and the checksum follow the data announced by the length byte.
constexpr int FRAME_TRAILER_BYTES = 2;
// The opening END and the length byte; an escaped length takes a third byte, which processHeader
// asks for separately.
constexpr int HEADER_BYTES = 2;
constexpr const char* SLIP_IN_LABEL = "QKRVSINL: SLIP_IN ";
}  // namespace

SlipInterface::SlipInterface() : SlipInterface(-1) {}

SlipInterface::SlipInterface(int descriptor)
    : SerialLine(descriptor, {CS8 | CREAD | CLOCAL, 0, 0, B19200}),
      recv_state(SLIP_RECV_START),
      index(0),
      bytes_remaining(0),
      message_check_sum(0),
      running_check_sum(0),
      out_check_sum(0),
      out_length(0) {}

// Closing happens here, while the object is still a SlipInterface: once the base destructor runs,
// virtual calls no longer reach the trace overrides of this class.
SlipInterface::~SlipInterface() {
    xtr_trace("QKRVSINT: -> SlipInterface::~SlipInterface()");
    closeOnDestruction();
    xtr_trace("QKRVSINT: <- SlipInterface::~SlipInterface()");
}

// The sum wraps modulo 256: for the bytes 01 02 it is FE + FD = 1FB, kept as FB. An empty payload
// gives 0.
unsigned char SlipInterface::checksum(const unsigned char* bytes, int length) {
    unsigned char sum = 0;
    for (int i = 0; i < length; ++i) sum += static_cast<unsigned char>(0xFF - bytes[i]);
    return sum;
}

void SlipInterface::traceLineError(LineCall call, int error) const {
    switch (call) {
        case OPEN:
            xtr_trace("QKRVSIND: SlipInterface::openFd() open() error = %d", error);
            break;
        case GET_SETTINGS:
            xtr_trace("QKRVSIND: SlipInterface::openFd() tcgetattr() error = %d", error);
            break;
        case SET_SETTINGS:
            xtr_trace("QKRVSIND: SlipInterface::openFd() tcsetattr() error = %d", error);
            break;
        case RESTORE_SETTINGS:
            xtr_trace("QKRVSIND: SlipInterface::closeFd() tcsetattr() error = %d", error);
            break;
        case FLUSH:
            xtr_trace("QKRVSIND: SlipInterface::closeFd() tcflush() error = %d", error);
            break;
        case CLOSE:
            xtr_trace("QKRVSIND: SlipInterface::closeFd() close() error = %d", error);
            break;
    }
}

void SlipInterface::traceClose(CallStage stage, LineCall failed) const {
    switch (stage) {
        case CALL_ENTERED:
            xtr_trace("QKRVSINT: -> SlipInterface::closeFd()");
            break;
        case CALL_FAILED:
            xtr_trace("QKRVSINT: <~ SlipInterface::closeFd()");
            break;
        case CALL_LEFT:
            xtr_trace("QKRVSINT: <- SlipInterface::closeFd()");
            break;
    }
}

void SlipInterface::traceReadError(int error) const {
    xtr_trace("QKRVSIND: SlipInterface read() error = %d", error);
}

SlipInterface::StepResult SlipInterface::receiveStep() {
    switch (recv_state) {
        case SLIP_RECV_START:
            // What the last frame left behind its closing END belongs to no frame.
            markReceived(false);
            new_msg = std::make_unique<Message>();
            recv_state = SLIP_RECV_HEADER;
            index = 0;
            bytes_remaining = HEADER_BYTES;
            return processHeader();
        case SLIP_RECV_HEADER:
            return processHeader();
        case SLIP_RECV_PAYLOAD:
            return processPayload();
    }
    xtr_trace("QKRVSINF: Logic Error, reached default case in getMessage()");
    throw IoException();
}

// Leaves `index` and `bytes_remaining` stale, which is harmless because the start state sets both
// again. The message is gone afterwards, so anything still needed from its header or payload must
// be copied out first.
void SlipInterface::dropFrame() {
    new_msg.reset();
    recv_state = SLIP_RECV_START;
}

// While hunting for a frame the line is consumed two bytes at a time, so an END in either
// position is caught; `index` never passes 3, well inside the header region.
SlipInterface::StepResult SlipInterface::processHeader() {
    unsigned char* h = new_msg->header;
    while (true) {
        const int n = readLine(h + index, bytes_remaining);
        if (n == LINE_EMPTY) return NO_WHOLE_FRAME;
        if (n == 0) {
            xtr_trace("QKRVSIND: SlipInterface read() returned 0 (EOF)");
            throw IoException();
        }
        xtr_dump_bytes(SLIP_IN_LABEL, h + index, n);
        index += n;
        bytes_remaining -= n;
        if (bytes_remaining > 0) return NO_WHOLE_FRAME;
        if (h[0] != END) {
            if (h[1] == END) {
                markReceived(false, 1);
                h[0] = END;
                index = 1;
                bytes_remaining = 1;
            } else {
                markReceived(false);
                index = 0;
                bytes_remaining = HEADER_BYTES;
            }
            return NO_WHOLE_FRAME;
        }
        if (h[1] == END) {
            markReceived(false, 1);
            xtr_trace("QKRVSIND: SLIP violation, unescaped END, trying to recover");
            index = 1;
            bytes_remaining = 1;
            return NO_WHOLE_FRAME;
        }
        if (h[1] != ESC) break;
        if (index == HEADER_BYTES) {
            bytes_remaining = 1;  // the second byte of the escaped length
            continue;
        }
        if (h[2] == ESC_END) {
            h[1] = END;
        } else if (h[2] == ESC_ESC) {
            h[1] = ESC;
        } else {
            dropFrame();
            markReceived(false);
            xtr_trace("QKRVSIND: SLIP violation, invalid escape, trying to recover");
            return NO_WHOLE_FRAME;
        }
        break;
    }
    recv_state = SLIP_RECV_PAYLOAD;
    bytes_remaining = h[1] + FRAME_TRAILER_BYTES;
    index = 0;
    return processPayload();
}

// Every read asks for at most `bytes_remaining` bytes at `index`, and the two never add up to
// more than the payload region: a frame that would need more is dropped before the next read.
SlipInterface::StepResult SlipInterface::processPayload() {
    unsigned char* p = new_msg->payload;
    const int n = readLine(p + index, bytes_remaining);
    if (n == LINE_EMPTY) return NO_WHOLE_FRAME;
    if (n == 0) {
        xtr_trace("QKRVSIND: SlipInterface read() returned 0");
        throw IoException();
    }
    xtr_dump_bytes(SLIP_IN_LABEL, p + index, n);
    for (int i = index; i < index + n; ++i) {
        if (p[i] == ESC) {
            ++bytes_remaining;  // an escaped byte costs one more byte on the line
        } else if (p[i] == END) {
            frame_tail = static_cast<size_t>(index + n - i - 1);
            index = i;  // bytes behind the closing END in this read are discarded
            return verifyMessage();
        }
    }
    index += n;
    bytes_remaining -= n;
    if (bytes_remaining == 0) bytes_remaining = LENGTH_BYTE_WRAP;
    if (index + bytes_remaining > BaseMessage::PAYLOAD_CAPACITY) {
        dropFrame();
        markReceived(false);
        xtr_trace("QKRVSIND: SLIP violation, IoException the message is too large");
        throw IoException();
    }
    return NO_WHOLE_FRAME;
}

SlipInterface::StepResult SlipInterface::verifyMessage() {
    if (index < 2) {
        xtr_trace("QKRVSIND: SLIP midget packet, trying to recover");
        dropFrame();
        markReceived(false);
        return MIDGET_DROPPED;
    }
    unsigned char* p = new_msg->payload;
    running_check_sum = 0;
    int data_end = index - 1;
    message_check_sum = p[data_end];
    if (p[index - 2] == ESC && (p[index - 1] == ESC_ESC || p[index - 1] == ESC_END)) {
        data_end = index - 2;
        message_check_sum = p[index - 1] == ESC_ESC ? ESC : END;
    }
    // Unescape in place; an ESC followed by anything else stays in the data as it is.
    int data_len = 0;
    for (int i = 0; i < data_end; ++i) {
        unsigned char byte = p[i];
        if (byte == ESC && i + 1 < data_end && (p[i + 1] == ESC_ESC || p[i + 1] == ESC_END)) {
            byte = p[i + 1] == ESC_ESC ? ESC : END;
            ++i;
        }
        p[data_len++] = byte;
        running_check_sum += static_cast<unsigned char>(0xFF - byte);
    }
    const int length_byte = new_msg->header[1];
    if (running_check_sum == message_check_sum && data_len % LENGTH_BYTE_WRAP == length_byte) {
        xtr_trace("QKRVSIND: SlipInterface read %d bytes on fd %d, checksum(%d %d)", data_len, fd,
                  running_check_sum, message_check_sum);
        recv_state = SLIP_RECV_START;
        markReceived(true, frame_tail);
        new_msg->payload_len = data_len;
        new_msg->header_len = 0;
        return FRAME_RECEIVED;
    }
    dropFrame();
    markReceived(false);
    if (running_check_sum != message_check_sum) {
        xtr_trace("QKRVSIND: SlipInterface SLIP violation, checksum error %d != %d",
                  running_check_sum, message_check_sum);
    } else {
        xtr_trace("QKRVSIND: SlipInterface SLIP violation, length error %d != %d",
                  data_len % LENGTH_BYTE_WRAP, length_byte);
    }
    throw IoException();
}
