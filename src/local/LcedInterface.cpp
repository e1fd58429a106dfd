/*
 * Reads LCED packets from a non-blocking socket piece by piece and writes messages back to it.
 * getMessage() resumes at recv_state on each call: the header comes first, then for some commands
 * a length byte, then the payload, all collected in new_msg until the packet is whole and handed
 * over. part_remaining counts what the current part still lacks, so every stage must set it up
 * before the next one reads. An IoException leaves the half-read state in place; closeFd() is what
 * clears it.
 */
#include "local/LcedInterface.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/ConnectionLiveness.h"
#include "core/DaemonCounters.h"
#include "core/KvException.h"
#include "core/TraceLog.h"
#include "messages/LcedMessage.h"

namespace {
constexpr const char* LCED_OUT_LABEL = "QKRVLINL: LCED_OUT ";
}  // namespace

LcedInterface::LcedInterface() : LcedInterface(-1) {}

LcedInterface::LcedInterface(int descriptor)
    : SocketConnection(descriptor), accept_address{}, accept_len(0), recv_state(START) {}

// closeFd() throws when close() fails, and an exception leaving a destructor would end the
// process, so it is swallowed here. The test for -1 matters because closeFd() on an object without
// a descriptor fails too.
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
    try {
        complete = receive();
    } catch (IoException&) {
        xtr_trace("QKRVLINT: <~ LcedInterface::getMessage()");
        throw;
    }
    xtr_trace("QKRVLINT: <- LcedInterface::getMessage()");
    // Reached only when no packet was completed; neither a finished packet nor an exception ends
    // the read round here.
    if (!complete) endReadRound();
    return complete;
}

MessagePtr LcedInterface::receive() {
    switch (recv_state) {
        case START:
            // A fresh message for each packet, since the previous one was moved out to the caller.
            // The state becomes HEADER before the first read, so a call that gets only one of the
            // two bytes continues with the second next time instead of starting over.
            new_msg = std::make_unique<Message>();
            new_msg->header_len = LCED_HEADER_LEN;
            startPart(LCED_HEADER_LEN);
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

// A part of no bytes (a reserved command whose length byte is 0, a header of 00 00) has always
// ended this link as the end of the stream does, since reading no bytes returns what the end
// of the stream returns; clients that send one see their connection dropped, as ever.
int LcedInterface::readNonEmptyPart(unsigned char* region) {
    // The test comes before the read, so an empty part is never mistaken for "nothing available
    // yet", which is how the callers take a result of 0.
    if (part_remaining == 0) {
        traceClosed();
        throw IoException();
    }
    return readPart(region);
}

const char* LcedInterface::inputDumpLabel() const {
    return "QKRVLINL: LCED_IN ";
}

// Also called directly by readNonEmptyPart(), so an empty part leaves the same trace as a closed
// socket.
void LcedInterface::traceClosed() {
    xtr_trace("QKRVLIND: LcedInterface IoException the socket has closed.");
}

void LcedInterface::traceReadError(int error) {
    xtr_trace("QKRVLIND: LcedInterface IoException read error = %d", error);
}

MessagePtr LcedInterface::processHeader() {
    unsigned char* h = new_msg->header;
    const int n = readNonEmptyPart(h);
    if (n == 0) return nullptr;
    xtr_trace("QKRVLIND: processHeader() got %d bytes", n);
    if (part_remaining > 0) return nullptr;

    // Provisional: taken as a plain length, header bytes 01 2C give 300. The branches below
    // replace it where the header is a command or a negative value.
    new_msg->payload_len = (h[0] << 8) | h[1];
    xtr_trace("QKRVLIND: Header = %x", new_msg->payload_len);
    const short value = new_msg->lcedGetHeader();
    // The reserved commands must be picked out before the sign is looked at, or they would be read
    // as payload lengths. The cast is needed because a short with its top bit set would become a
    // negative int in the switch.
    switch (static_cast<unsigned short>(value)) {
        case LCED_QUERY_CSP:
        case LCED_REG_DAEMON:
        case LCED_DETECT_CSP:
            // The header was a command and not a length, so the provisional value is cleared; the
            // packet is complete with its two header bytes.
            new_msg->payload_len = 0;
            recv_state = START;
            xtr_trace("QKRVLIND: returning a new message");
            // new_msg is a member, so it has to be moved explicitly; it is left null, and the next
            // call starts a new message.
            return std::move(new_msg);
        case LCED_REG_VCON:
        case LCED_REG_EVENT:
            startPart(1);
            recv_state = PAYLOAD_LENGTH;
            xtr_trace("QKRVLIND: trying to get the payload length byte");
            return processPayloadLength();
        default:
            break;
    }
    if (value > 0) {
        startPart(value);
        recv_state = PAYLOAD;
        xtr_trace("QKRVLIND: pass through packet, length = %d", value);
    } else {
        // A negative value carries the length with its sign turned: -20 announces 20 bytes. The
        // negation is done in int, so -32768 gives 32768 without overflow. Zero also comes this
        // way and ends in the IoException for an empty part.
        new_msg->payload_len = -value;
        startPart(new_msg->payload_len);
        recv_state = PAYLOAD;
        xtr_trace(
            "QKRVLIND: got a register proivder packet, trying to get the payload, length = %d",
            new_msg->payload_len);
    }
    // The header may announce up to 32768 bytes; the region holds 2000.
    if (part_remaining > BaseMessage::PAYLOAD_CAPACITY) {
        // This has to happen before the first payload read, which writes straight into the region.
        // Exactly 2000 bytes still pass; 2001 do not.
        xtr_trace(
            "QKRVLINF: LcedInterface IoException announced payload of %d bytes exceeds "
            "the %d-byte region, dropping the connection",
            part_remaining, BaseMessage::PAYLOAD_CAPACITY);
        ++DaemonCounters::get().dropped_bad_header;
        throw IoException();
    }
    return processPayload();
}

// The length byte lands at payload byte 0 and the part's index is not reset, so the parameters
// follow from byte 1 on; the byte counts at most 255, so they end well inside the region.
MessagePtr LcedInterface::processPayloadLength() {
    unsigned char* p = new_msg->payload;
    const int n = readNonEmptyPart(p);
    if (n == 0) return nullptr;
    xtr_trace("QKRVLIND: processPayloadLength() got %d bytes", n);
    new_msg->payload_len = p[0];
    // The length does not count the length byte itself: a byte of 5 gives payload_len 5, with the
    // parameters in payload bytes 1 to 5. A byte of 0 makes processPayload() throw.
    part_remaining = new_msg->payload_len;
    recv_state = PAYLOAD;
    return processPayload();
}

MessagePtr LcedInterface::processPayload() {
    unsigned char* p = new_msg->payload;
    const int n = readNonEmptyPart(p);
    if (n == 0) return nullptr;
    xtr_trace("QKRVLIND: processPayload() got %d bytes", n);
    if (part_remaining > 0) return nullptr;
    // The state goes back to START before the packet leaves, because new_msg is null afterwards
    // and no other stage may run without it.
    recv_state = START;
    return std::move(new_msg);
}

void LcedInterface::sendMessage(const Message& msg) {
    xtr_trace("QKRVLINT: -> LcedInterface::sendMessage()");
    // Lengths outside their regions would send bytes that are not the message's.
    const int header_len = std::clamp(msg.header_len, 0, BaseMessage::HEADER_CAPACITY);
    // For example, a payload_len of 2500 is sent as 2000 bytes and one of -1 as none; msg itself
    // is not changed.
    const int payload_len = std::clamp(msg.payload_len, 0, BaseMessage::PAYLOAD_CAPACITY);
    const int trailer_len = std::clamp(msg.trailer_len, 0, BaseMessage::TRAILER_CAPACITY);
    try {
        sendRegions({msg.header, header_len, msg.payload, payload_len, msg.trailer, trailer_len});
    } catch (IoException&) {
        xtr_trace("QKRVLINT: <~ LcedInterface::sendMessage()");
        throw;
    }
    xtr_trace("QKRVLINT: <- LcedInterface::sendMessage()");
}

void LcedInterface::traceWriteError(int error) {
    xtr_trace("QKRVLIND: sendMessage() IoException writev error, errno = %d", error);
}

void LcedInterface::tracePartialWrite(int bytes_sent, int bytes_remaining) {
    xtr_trace("QKRVLIND: sendMessage() partial packet sent, bytes_sent = %d, bytes_remaining = %d",
              bytes_sent, bytes_remaining);
}

void LcedInterface::traceOutputLimit(size_t bytes_queued, int bytes_refused) {
    xtr_trace(
        "QKRVLIND: sendMessage() IoException output queue full, bytes_queued = %zu, "
        "bytes_refused = %d",
        bytes_queued, bytes_refused);
}

// Dumps header and payload only; trailer bytes do not appear in the dump.
void LcedInterface::traceSent(const Regions& msg) {
    xtr_dump_bytes(LCED_OUT_LABEL, msg.header, static_cast<unsigned int>(msg.header_len));
    xtr_dump_bytes(LCED_OUT_LABEL, msg.payload, static_cast<unsigned int>(msg.payload_len));
    xtr_trace("QKRVLIND: LcedInterface::sendMessage() sent %d bytes on fd %d", msg.total(), fd);
}

int LcedInterface::acceptFd(int listen_fd) {
    xtr_trace("QKRVLIND: -> LcedInterface::acceptFd()");
    // accept() reads this as the size of the buffer and overwrites it with the size of the
    // address, so it must be set again before each call.
    accept_len = sizeof(accept_address);
    const int accepted =
        ::accept(listen_fd, reinterpret_cast<sockaddr*>(&accept_address), &accept_len);
    if (accepted < 0) {
        xtr_trace("QKRVLIND: acceptFd() IoException accept() error = %d", errno);
        throw IoException();
    }
    // Stored before the fcntl() calls, so that when one of them fails the descriptor still belongs
    // to this object and closeFd() or the destructor closes it. An earlier descriptor is not
    // closed here; the object should have none.
    fd = accepted;
    // The current flags are read first so that adding O_NONBLOCK keeps the others.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        xtr_trace("QKRVLIND: acceptFd() IoException fcntl() error = %d", errno);
        throw IoException();
    }
    ConnectionLiveness::current().applyTo(fd);
    return fd;
}

void LcedInterface::closeFd() {
    xtr_trace("QKRVLINT: -> LcedInterface::closeFd()");
    // All per-connection state is cleared before close(), so the object is ready for another
    // acceptFd() even when close() fails.
    new_msg.reset();
    dropBuffers();
    recv_state = START;
    const int closed = ::close(fd);
    // Forgotten whatever close() returned: the number may soon belong to another descriptor, and a
    // second close would hit that one. Calling closeFd() again without a new descriptor closes -1,
    // which fails and throws.
    fd = -1;
    if (closed != 0) {
        xtr_trace("QKRVLIND: LcedInterface::closeFd() close() error = %d", errno);
        xtr_trace("QKRVLINT: <~ LcedInterface::closeFd()");
        throw IoException();
    }
    xtr_trace("QKRVLINT: <- LcedInterface::closeFd()");
}
