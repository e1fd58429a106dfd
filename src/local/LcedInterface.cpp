#include "local/LcedInterface.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/GatheredWrite.h"
#include "core/KvException.h"
#include "core/TraceLog.h"
#include "messages/LcedMessage.h"

namespace {
constexpr const char* LCED_IN_LABEL = "QKRVLINL: LCED_IN ";
constexpr const char* LCED_OUT_LABEL = "QKRVLINL: LCED_OUT ";
}  // namespace

LcedInterface::LcedInterface() : LcedInterface(-1) {}

LcedInterface::LcedInterface(int descriptor)
    : fd(descriptor),
      accept_address{},
      accept_len(0),
      recv_state(START),
      bytes_remaining(0),
      index(0) {}

LcedInterface::~LcedInterface() {
    new_msg.reset();
    if (fd == -1) return;
    try {
        closeFd();
    } catch (IoException&) {
    }
}

MessagePtr LcedInterface::getMessage() {
    xtr_trace("QKRVLINT: -> LcedInterface::getMessage()");
    MessagePtr complete;
    bool incomplete = false;
    try {
        complete = receive();
    } catch (EagainException&) {
        incomplete = true;
    } catch (IoException&) {
        xtr_trace("QKRVLINT: <~ LcedInterface::getMessage()");
        throw;
    }
    xtr_trace("QKRVLINT: <- LcedInterface::getMessage()");
    if (incomplete) throw EagainException();
    return complete;
}

MessagePtr LcedInterface::receive() {
    switch (recv_state) {
        case START:
            new_msg = std::make_unique<Message>();
            new_msg->header_len = LCED_HEADER_LEN;
            bytes_remaining = LCED_HEADER_LEN;
            index = 0;
            recv_state = HEADER;
            return processHeader();
        case HEADER:
            return processHeader();
        case PAYLOAD_LENGTH:
            return processPayloadLength();
        case PAYLOAD:
            return processPayload();
        default:
            xtr_trace("QKRVLINF: Logic Error, reached default case in getMessage()");
            throw IoException();
    }
}

// A read of 0 bytes (a reserved command whose length byte is 0, a header of 00 00) returns 0
// and so counts as the end of the stream, as any other.
int LcedInterface::readSome(unsigned char* area) {
    const ssize_t n = ::read(fd, area, bytes_remaining);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
        xtr_trace("QKRVLIND: LcedInterface IoException the socket has closed.");
        throw IoException();
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) throw EagainException();
    xtr_trace("QKRVLIND: LcedInterface IoException read error = %d", errno);
    throw IoException();
}

MessagePtr LcedInterface::processHeader() {
    unsigned char* h = new_msg->header;
    const int n = readSome(h + index);
    xtr_dump_bytes(LCED_IN_LABEL, h + index, n);
    index += n;
    bytes_remaining -= n;
    xtr_trace("QKRVLIND: processHeader() got %d bytes", n);
    if (bytes_remaining > 0) throw EagainException();

    new_msg->payload_len = (h[0] << 8) | h[1];
    xtr_trace("QKRVLIND: Header = %x", new_msg->payload_len);
    const short value = new_msg->lcedGetHeader();
    switch (static_cast<unsigned short>(value)) {
        case LCED_QUERY_CSP:
        case LCED_REG_DAEMON:
        case LCED_DETECT_CSP:
            new_msg->payload_len = 0;
            recv_state = START;
            xtr_trace("QKRVLIND: returning a new message");
            return std::move(new_msg);
        case LCED_REG_VCON:
        case LCED_REG_EVENT:
            index = 0;
            bytes_remaining = 1;
            recv_state = PAYLOAD_LENGTH;
            xtr_trace("QKRVLIND: trying to get the payload length byte");
            return processPayloadLength();
        default:
            break;
    }
    if (value > 0) {
        index = 0;
        bytes_remaining = value;
        recv_state = PAYLOAD;
        xtr_trace("QKRVLIND: pass through packet, length = %d", value);
    } else {
        new_msg->payload_len = -value;
        index = 0;
        bytes_remaining = new_msg->payload_len;
        recv_state = PAYLOAD;
        xtr_trace(
            "QKRVLIND: got a register proivder packet, trying to get the payload, length = %d",
            new_msg->payload_len);
    }
    // The header may announce up to 32768 bytes; the region holds 2000.
    if (bytes_remaining > BaseMessage::PAYLOAD_CAPACITY) {
        xtr_trace(
            "QKRVLINF: LcedInterface IoException announced payload of %d bytes exceeds "
            "the %d-byte region, dropping the connection",
            bytes_remaining, BaseMessage::PAYLOAD_CAPACITY);
        throw IoException();
    }
    return processPayload();
}

// The length byte lands at payload byte 0 and `index` is not reset, so the parameters follow
// from byte 1 on; the byte counts at most 255, so they end well inside the region.
MessagePtr LcedInterface::processPayloadLength() {
    unsigned char* p = new_msg->payload;
    const int n = readSome(p + index);
    xtr_dump_bytes(LCED_IN_LABEL, p + index, n);
    index += n;
    bytes_remaining -= n;
    xtr_trace("QKRVLIND: processPayloadLength() got %d bytes", n);
    new_msg->payload_len = p[0];
    bytes_remaining = new_msg->payload_len;
    recv_state = PAYLOAD;
    return processPayload();
}

MessagePtr LcedInterface::processPayload() {
    unsigned char* p = new_msg->payload;
    const int n = readSome(p + index);
    xtr_dump_bytes(LCED_IN_LABEL, p + index, n);
    index += n;
    bytes_remaining -= n;
    xtr_trace("QKRVLIND: processPayload() got %d bytes", n);
    if (bytes_remaining > 0) throw EagainException();
    recv_state = START;
    return std::move(new_msg);
}

void LcedInterface::sendMessage(const Message& msg) {
    xtr_trace("QKRVLINT: -> LcedInterface::sendMessage()");
    // Lengths outside their regions would send bytes that are not the message's.
    const int header_len = std::clamp(msg.header_len, 0, BaseMessage::HEADER_CAPACITY);
    const int payload_len = std::clamp(msg.payload_len, 0, BaseMessage::PAYLOAD_CAPACITY);
    const int trailer_len = std::clamp(msg.trailer_len, 0, BaseMessage::TRAILER_CAPACITY);
    GatheredWrite writer({
        {const_cast<unsigned char*>(msg.header), static_cast<size_t>(header_len)},
        {const_cast<unsigned char*>(msg.payload), static_cast<size_t>(payload_len)},
        {const_cast<unsigned char*>(msg.trailer), static_cast<size_t>(trailer_len)},
    });
    const GatheredWrite::Result result =
        writer.writeAll(fd, stall_limit_ms, [](int sent, int remaining) {
            xtr_trace(
                "QKRVLIND: sendMessage() partial packet sent, bytes_sent = %d, "
                "bytes_remaining = %d",
                sent, remaining);
        });
    if (result != GatheredWrite::DONE) {
        if (result == GatheredWrite::FAILED) {
            xtr_trace("QKRVLIND: sendMessage() IoException writev error, errno = %d", errno);
        } else {
            xtr_trace("QKRVLIND: sendMessage() IoException no progress for %d ms", stall_limit_ms);
        }
        xtr_trace("QKRVLINT: <~ LcedInterface::sendMessage()");
        throw IoException();
    }
    xtr_dump_bytes(LCED_OUT_LABEL, msg.header, header_len);
    xtr_dump_bytes(LCED_OUT_LABEL, msg.payload, payload_len);
    xtr_trace("QKRVLIND: LcedInterface::sendMessage() sent %d bytes on fd %d", writer.sent(), fd);
    xtr_trace("QKRVLINT: <- LcedInterface::sendMessage()");
}

int LcedInterface::acceptFd(int listen_fd) {
    xtr_trace("QKRVLIND: -> LcedInterface::acceptFd()");
    accept_len = sizeof(accept_address);
    const int accepted =
        ::accept(listen_fd, reinterpret_cast<sockaddr*>(&accept_address), &accept_len);
    if (accepted < 0) {
        xtr_trace("QKRVLIND: acceptFd() IoException accept() error = %d", errno);
        throw IoException();
    }
    fd = accepted;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        xtr_trace("QKRVLIND: acceptFd() IoException fcntl() error = %d", errno);
        throw IoException();
    }
    return fd;
}

void LcedInterface::closeFd() {
    xtr_trace("QKRVLINT: -> LcedInterface::closeFd()");
    new_msg.reset();
    recv_state = START;
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) {
        xtr_trace("QKRVLIND: LcedInterface::closeFd() close() error = %d", errno);
        xtr_trace("QKRVLINT: <~ LcedInterface::closeFd()");
        throw IoException();
    }
    xtr_trace("QKRVLINT: <- LcedInterface::closeFd()");
}
