/*
 * Receives whole messages from a non-blocking socket and sends or queues whole messages, on top of
 * the connection code in SocketConnection. getMessage drives a state machine from start through
 * header to payload; its progress sits in new_msg, hdr_ptr and recv_state, so a call that runs out
 * of bytes returns null and the next one resumes there. Sending checks the message's three lengths
 * and hands its regions to the base class. acceptFd supplies the descriptor, and closeFd puts the
 * object back in its starting state without one.
 */
#include "local/KvInterface.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/ConnectionLiveness.h"
#include "core/DaemonCounters.h"
#include "core/KvException.h"
#include "core/TraceLog.h"

namespace {

constexpr const char* KV_OUT_LABEL = "QKRVKINL: KV_OUT ";

}  // namespace

KvInterface::KvInterface() : KvInterface(-1) {}

KvInterface::KvInterface(int fd)
    : SocketConnection(fd),
      accept_address{},
      accept_len(0),
      hdr_ptr(nullptr),
      recv_state(KV_RECV_START) {}

// A destructor must not let an exception out, so a failing close is dropped here. After an earlier
// closeFd the socket is left alone, because fd is already -1.
KvInterface::~KvInterface() {
    new_msg.reset();
    try {
        closeFd();
    } catch (IoException&) {
    }
}

// ---- Receiving ----

MessagePtr KvInterface::getMessage() {
    xtr_trace("QKRVKINT: -> KvInterface::getMessage()");
    MessagePtr complete;
    try {
        complete = receive();
    } catch (IoException&) {
        xtr_trace("QKRVKINT: <~ KvInterface::getMessage()");
        throw;
    }
    xtr_trace("QKRVKINT: <- KvInterface::getMessage()");
    // The read round ends only when no message could be completed; after a complete one the caller
    // may ask for the next at once.
    if (!complete) endReadRound();
    return complete;
}

// Each pass of the loop takes one step. If 12 of the 30 header bytes arrive, part_remaining is 18
// and the call returns null; a later call reads the other 18, and the pass after that finds 0
// remaining and checks the header.
MessagePtr KvInterface::receive() {
    int got = 0;
    while (true) {
        switch (recv_state) {
            case KV_RECV_START:
                new_msg = std::make_unique<Message>();
                hdr_ptr = new_msg->kvGetHdrPtr();
                new_msg->header_len = KV_HEADER_SIZE;
                startPart(KV_HEADER_SIZE);
                recv_state = KV_RECV_HEADER;
                break;
            case KV_RECV_HEADER:
                // A header found wrong stays wrong: a repeated call fails again here.
                if (part_remaining == 0) {
                    startPayload();
                    break;
                }
                got = readPart(new_msg->header);
                if (got == 0) return nullptr;
                xtr_trace("QKRVKIND: processHeader() got %d bytes", got);
                if (part_remaining > 0) return nullptr;
                break;
            case KV_RECV_PAYLOAD:
                // A header that announces 0 payload bytes skips the read, so such a message
                // completes in the same call.
                if (part_remaining > 0) {
                    got = readPart(new_msg->payload);
                    if (got == 0) return nullptr;
                    xtr_trace("QKRVKIND: processPayload() got %d bytes", got);
                    if (part_remaining > 0) return nullptr;
                }
                recv_state = KV_RECV_START;
                hdr_ptr = nullptr;
                return std::move(new_msg);
            default:
                xtr_trace("QKRVKINF: Logic Error, reached default case in getMessage()");
                throw IoException();
        }
    }
}

// Both checks come before the length is used: the payload region holds PAYLOAD_CAPACITY bytes, so
// a larger length must not reach readPart. A length equal to the capacity is accepted.
void KvInterface::startPayload() {
    if (hdr_ptr->bop != KV_BOP) {
        xtr_trace(
            "QKRVKINF: KvInterface header begins with %08X instead of the begin marker, "
            "the stream has lost its framing",
            hdr_ptr->bop);
        ++DaemonCounters::get().dropped_bad_header;
        throw IoException();
    }
    if (hdr_ptr->length > BaseMessage::PAYLOAD_CAPACITY) {
        xtr_trace(
            "QKRVKINF: KvInterface header announces %d payload bytes, more than the %d "
            "a message holds",
            hdr_ptr->length, BaseMessage::PAYLOAD_CAPACITY);
        ++DaemonCounters::get().dropped_bad_header;
        throw IoException();
    }
    new_msg->payload_len = hdr_ptr->length;
    startPart(new_msg->payload_len);
    recv_state = KV_RECV_PAYLOAD;
}

const char* KvInterface::inputDumpLabel() const {
    return "QKRVKINL: KV_IN ";
}

void KvInterface::traceClosed() {
    xtr_trace("QKRVKIND: KvInterface IoException the socket has closed.");
}

void KvInterface::traceReadError(int error) {
    xtr_trace("QKRVKIND: KvInterface IoException read error = %d", error);
}

// ---- Sending ----

void KvInterface::sendMessage(const Message& msg) {
    xtr_trace("QKRVKINT: -> KvInterface::sendMessage()");
    try {
        writeWhole(msg);
    } catch (IoException&) {
        xtr_trace("QKRVKINT: <~ KvInterface::sendMessage()");
        throw;
    }
    xtr_trace("QKRVKINT: <- KvInterface::sendMessage()");
}

// The lengths are checked before the first byte goes out, so a refused message leaves the stream's
// framing intact.
void KvInterface::writeWhole(const Message& msg) {
    if (!msg.lengthsFit()) {
        xtr_trace("QKRVKINF: sendMessage() refused, lengths %d / %d / %d do not fit the message",
                  msg.header_len, msg.payload_len, msg.trailer_len);
        throw IoException();
    }
    sendRegions(
        {msg.header, msg.header_len, msg.payload, msg.payload_len, msg.trailer, msg.trailer_len});
}

void KvInterface::traceWriteError(int error) {
    xtr_trace("QKRVKIND: sendMessage() IoException writev error, errno = %d", error);
}

void KvInterface::tracePartialWrite(int bytes_sent, int bytes_remaining) {
    xtr_trace("QKRVKIND: sendMessage() partial packet sent, bytes_sent = %d, bytes_remaining = %d",
              bytes_sent, bytes_remaining);
}

void KvInterface::traceOutputLimit(size_t bytes_queued, int bytes_refused) {
    xtr_trace(
        "QKRVKIND: sendMessage() IoException output queue full, bytes_queued = %zu, "
        "bytes_refused = %d",
        bytes_queued, bytes_refused);
}

void KvInterface::traceSent(const Regions& msg) {
    xtr_dump_bytes(KV_OUT_LABEL, msg.header, static_cast<unsigned int>(msg.header_len));
    xtr_dump_bytes(KV_OUT_LABEL, msg.payload, static_cast<unsigned int>(msg.payload_len));
    xtr_trace("QKRVKIND: KvInterface::sendMessage() sent %d bytes", msg.total());
}

// ---- Connection ----

int KvInterface::acceptFd(int listen_fd) {
    xtr_trace("QKRVKIND: -> KvInterface::acceptFd()");
    try {
        acceptConnection(listen_fd);
    } catch (IoException&) {
        xtr_trace("QKRVKINT: <~ KvInterface::acceptFd()");
        throw;
    }
    xtr_trace("QKRVKINT: <- KvInterface::acceptFd()");
    return fd;
}

void KvInterface::acceptConnection(int listen_fd) {
    // accept() reads this as the size of the buffer and overwrites it with the length of the
    // address, so it has to be set again before each call.
    accept_len = sizeof(accept_address);
    const int accepted = accept(listen_fd, &accept_address, &accept_len);
    if (accepted < 0) {
        xtr_trace("QKRVKIND: acceptFd() IoException accept() error = %d", errno);
        throw IoException();
    }
    fd = accepted;
    // On failure the descriptor stays in `fd` for closeFd to release.
    const int flags = fcntl(fd, F_GETFL);
    // F_SETFL replaces the status flags, so O_NONBLOCK is added to those read before. Without it a
    // read with no data pending would block.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        xtr_trace("QKRVKIND: acceptFd() IoException fcntl() error = %d", errno);
        throw IoException();
    }
    ConnectionLiveness::current().applyTo(fd);
}

void KvInterface::closeFd() {
    xtr_trace("QKRVKINT: -> KvInterface::closeFd()");
    // Message, buffers and state are reset together: input of a later connection must start at a
    // header, and hdr_ptr must not outlive the message it points into.
    new_msg.reset();
    dropBuffers();
    hdr_ptr = nullptr;
    recv_state = KV_RECV_START;
    if (fd >= 0) {
        // fd is cleared before close() runs, so a failing close cannot lead to a second one on a
        // number the system may have handed out again.
        const int closing = fd;
        fd = -1;
        if (close(closing) != 0) {
            xtr_trace("QKRVKIND: closeFd() IoException close() error = %d", errno);
            xtr_trace("QKRVKINT: <~ KvInterface::closeFd()");
            throw IoException();
        }
    }
    xtr_trace("QKRVKINT: <- KvInterface::closeFd()");
}
