/*
 * Turns a peer's byte stream into whole messages and writes messages back to it. Reading is a
 * state machine that keeps its place in recv_state and new_msg, so a message may arrive over many
 * calls and getMessage() resumes where the last one stopped. connectFd() and acceptFd() make the
 * socket non-blocking, which this resumable reading relies on. Failures reach the caller as
 * IoException, and closeFd() then discards the half-read message and puts the reader back at its
 * start state.
 */
#include "global/PeerInterface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/ConnectionLiveness.h"
#include "core/DaemonCounters.h"
#include "core/KvException.h"
#include "core/TraceLog.h"
#include "global/GlobalCorrelator.h"

namespace {

constexpr const char* PEER_OUT_LABEL = "QKRVPINL: PEER_OUT ";

}  // namespace

PeerInterface::PeerInterface() : PeerInterface(-1) {}

// An interface built over an existing descriptor counts as connected; only connectFd() sets
// CONNECTING.
PeerInterface::PeerInterface(int fd)
    : SocketConnection(fd),
      accept_address{},
      accept_len(0),
      connect_address{},
      ip_address(0),
      recv_state(PEER_RECV_START),
      connect_status(COMPLETE) {}

// closeFd() throws when close() fails. An exception leaving a destructor would end the process, so
// it stops here.
PeerInterface::~PeerInterface() {
    new_msg.reset();
    try {
        closeFd();
    } catch (IoException&) {
    }
}

// The read round ends only when nothing complete is left. A caller that loops until it gets null
// therefore stays within one round for all the messages it takes.
MessagePtr PeerInterface::getMessage() {
    MessagePtr complete = receive();
    if (!complete) endReadRound();
    return complete;
}

// Each state either completes its part and goes on to the next within the same call, or returns
// null and leaves recv_state where it is. With a payload of 100 bytes of which 60 have arrived,
// the call returns null in PEER_RECV_PAYLOAD, and a later call asks only for the other 40.
MessagePtr PeerInterface::receive() {
    while (true) {
        switch (recv_state) {
            case PEER_RECV_START:
                new_msg = std::make_unique<Message>();
                new_msg->header_len = KV_HEADER_SIZE;
                startPart(KV_HEADER_SIZE);
                recv_state = PEER_RECV_HEADER;
                break;
            case PEER_RECV_HEADER:
                // A header found wrong stays wrong: a repeated call fails again here.
                if (part_remaining > 0) {
                    const int got = readPart(new_msg->header);
                    if (got == 0) return nullptr;
                    xtr_trace("QKRVPIND: processHeader() got %d bytes", got);
                    if (part_remaining > 0) return nullptr;
                }
                startPayload();
                break;
            case PEER_RECV_PAYLOAD:
                // A message with payload length 0 has nothing to read here. Without this test,
                // readPart() could report 0 bytes and the finished message would wait for later
                // traffic.
                if (part_remaining > 0) {
                    const int got = readPart(new_msg->payload);
                    if (got == 0) return nullptr;
                    xtr_trace("QKRVPIND: processPayload() got %d bytes", got);
                    if (part_remaining > 0) return nullptr;
                }
                // The header tells whether a trailer follows, but the trailer comes after the
                // payload on the wire, so the byte is looked at only now.
                if (new_msg->kvGetHdrPtr()->internal_use != GLOBAL_TRAILER) {
                    recv_state = PEER_RECV_START;
                    // The explicit move is needed because new_msg is a member. It leaves new_msg
                    // empty, and the start state set just before makes the next call allocate a
                    // fresh message.
                    return std::move(new_msg);
                }
                new_msg->trailer_len = GLOBAL_TRAILER_SIZE;
                startPart(GLOBAL_TRAILER_SIZE);
                recv_state = PEER_RECV_TRAILER;
                break;
            case PEER_RECV_TRAILER: {
                // No test for remaining bytes is needed first: the trailer size is a fixed 24
                // bytes, and this state is left as soon as the last of them is in.
                const int got = readPart(new_msg->trailer);
                if (got == 0) return nullptr;
                xtr_trace("QKRVPIND: processTrailer() got %d bytes", got);
                if (part_remaining > 0) return nullptr;
                recv_state = PEER_RECV_START;
                return std::move(new_msg);
            }
        }
    }
}

// A peer whose header announces more than a message holds has lost its framing or is broken:
// the connection is dropped and re-made, and everything learned from the peer re-learned.
void PeerInterface::startPayload() {
    const KvHeader* header = new_msg->kvGetHdrPtr();
    // A length equal to PAYLOAD_CAPACITY still passes. The check comes before recv_state changes,
    // so after the throw the state is still PEER_RECV_HEADER with no header bytes outstanding, and
    // another call comes straight back to this check.
    if (header->length > BaseMessage::PAYLOAD_CAPACITY) {
        xtr_trace(
            "QKRVPINF: PeerInterface header announces %d payload bytes, more than the %d a "
            "message holds",
            header->length, BaseMessage::PAYLOAD_CAPACITY);
        ++DaemonCounters::get().dropped_bad_header;
        throw IoException();
    }
    new_msg->payload_len = header->length;
    startPart(new_msg->payload_len);
    recv_state = PEER_RECV_PAYLOAD;
}

const char* PeerInterface::inputDumpLabel() const {
    return "QKRVPINL: PEER_IN ";
}

void PeerInterface::traceClosed() {
    xtr_trace("QKRVPIND: PeerInterface IoException the socket has closed.");
}

void PeerInterface::traceReadError(int error) {
    xtr_trace("QKRVPIND: PeerInterface IoException read error = %d", error);
}

// Traces the exit on both paths and passes the IoException on, so the caller still learns that the
// send failed.
void PeerInterface::sendMessage(const Message& msg) {
    xtr_trace("QKRVPINT: -> PeerInterface::sendMessage()");
    try {
        writeWhole(msg);
    } catch (IoException&) {
        xtr_trace("QKRVPINT: <~ PeerInterface::sendMessage()");
        throw;
    }
    xtr_trace("QKRVPINT: <- PeerInterface::sendMessage()");
}

void PeerInterface::writeWhole(const Message& msg) {
    // The lengths are checked before any byte goes out, so a refused message does not leave a
    // partial one in the peer's stream. The caller sees the same IoException as for a broken
    // socket.
    if (!msg.lengthsFit()) {
        xtr_trace("QKRVPINF: sendMessage() refused, lengths %d / %d / %d do not fit the message",
                  msg.header_len, msg.payload_len, msg.trailer_len);
        throw IoException();
    }
    // Header, payload, trailer is also the order in which receive() expects the parts.
    sendRegions(
        {msg.header, msg.header_len, msg.payload, msg.payload_len, msg.trailer, msg.trailer_len});
}

void PeerInterface::traceWriteError(int error) {
    xtr_trace("QKRVPIND: sendMessage() IoException writev error, errno = %d", error);
}

void PeerInterface::tracePartialWrite(int bytes_sent, int bytes_remaining) {
    xtr_trace("QKRVPIND: sendMessage() partial packet sent, bytes_sent = %d, bytes_remaining = %d",
              bytes_sent, bytes_remaining);
}

void PeerInterface::traceOutputLimit(size_t bytes_queued, int bytes_refused) {
    xtr_trace(
        "QKRVPIND: sendMessage() IoException output queue full, bytes_queued = %zu, "
        "bytes_refused = %d",
        bytes_queued, bytes_refused);
}

void PeerInterface::traceSent(const Regions& msg) {
    xtr_dump_bytes(PEER_OUT_LABEL, msg.header, static_cast<unsigned int>(msg.header_len));
    xtr_dump_bytes(PEER_OUT_LABEL, msg.payload, static_cast<unsigned int>(msg.payload_len));
    xtr_dump_bytes(PEER_OUT_LABEL, msg.trailer, static_cast<unsigned int>(msg.trailer_len));
    xtr_trace("QKRVPIND: PeerInterface::sendMessage() sent %d bytes", msg.total());
}

// Expects the interface to be closed: fd is overwritten without closing an earlier descriptor.
int PeerInterface::connectFd(unsigned int peer_address, int port_number) {
    xtr_trace("QKRVPINT: -> PeerInterface::connectFd()");
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        xtr_trace("QKRVPIND: connectFd() IoException socket() error = %d", errno);
        xtr_trace("QKRVPINT: <~ PeerInterface::connectFd()");
        throw IoException();
    }
    // On a later failure the descriptor stays in `fd` for closeFd to release.
    const int flags = fcntl(fd, F_GETFL);
    // Must come before connect(), which would otherwise block the calling thread until the peer
    // answers or the attempt times out. The flags already set are kept.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        xtr_trace("QKRVPIND: connectFd() IoException fcntl() error = %d", errno);
        xtr_trace("QKRVPINT: <~ PeerInterface::connectFd()");
        throw IoException();
    }
    ConnectionLiveness::current().applyTo(fd);
    connect_address = {};
    connect_address.sin_family = AF_INET;
    // Port and address arrive in host order and are stored in network order: port 8080 (0x1F90)
    // goes out as the bytes 1F 90. The cast keeps the low 16 bits, so 70000 would become 4464.
    connect_address.sin_port = htons(static_cast<uint16_t>(port_number));
    connect_address.sin_addr.s_addr = htonl(peer_address);
    if (connect(fd, reinterpret_cast<sockaddr*>(&connect_address), sizeof(connect_address)) == 0) {
        connect_status = COMPLETE;
    } else if (errno == EINPROGRESS) {
        // The usual result of a non-blocking connect: the handshake goes on in the background, and
        // its outcome is not known when this method returns.
        connect_status = CONNECTING;
    } else {
        xtr_trace("QKRVPIND: connectFd() IoException connect() error = %d", errno);
        xtr_trace("QKRVPINT: <~ PeerInterface::connectFd()");
        throw IoException();
    }
    // Reached only when the connection is made or under way; a failed attempt leaves the previous
    // address in place.
    ip_address = peer_address;
    xtr_trace("QKRVPINT: <- PeerInterface::connectFd()");
    return fd;
}

int PeerInterface::acceptFd(int server_fd) {
    xtr_trace("QKRVPIND: -> PeerInterface::acceptFd()");
    // accept() reads this as the size of the buffer and overwrites it with the size of the
    // address, so it is set afresh for each call.
    accept_len = sizeof(accept_address);
    const int accepted =
        accept(server_fd, reinterpret_cast<sockaddr*>(&accept_address), &accept_len);
    if (accepted < 0) {
        xtr_trace("QKRVPIND: acceptFd() IoException accept() error = %d", errno);
        xtr_trace("QKRVPINT: <~ PeerInterface::acceptFd()");
        throw IoException();
    }
    // Stored only once accept() has succeeded, so a failed accept leaves fd as it was. If a later
    // step fails, closeFd() can release the descriptor from here.
    fd = accepted;
    // Kept in host order, as connectFd() keeps it, so getIpAddress() gives the same form for both
    // directions.
    ip_address = ntohl(accept_address.sin_addr.s_addr);
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listening one, so it is set
    // here.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        xtr_trace("QKRVPIND: acceptFd() IoException fcntl() error = %d", errno);
        xtr_trace("QKRVPINT: <~ PeerInterface::acceptFd()");
        throw IoException();
    }
    ConnectionLiveness::current().applyTo(fd);
    xtr_trace("QKRVPINT: <- PeerInterface::acceptFd()");
    return fd;
}

// Closing an interface that is already closed does nothing.
void PeerInterface::closeFd() {
    xtr_trace("QKRVPINT: -> PeerInterface::closeFd()");
    // Input left from the old connection must go, or a new connection on this interface would
    // continue a message in the middle instead of starting with a header.
    new_msg.reset();
    dropBuffers();
    recv_state = PEER_RECV_START;
    if (fd >= 0) {
        const int closing = fd;
        // Cleared before close(), so a failing close is not tried again. On Linux the descriptor
        // is released even then, and a second close could hit a number already reused elsewhere.
        fd = -1;
        if (close(closing) != 0) {
            xtr_trace("QKRVPINT: <~ PeerInterface::closeFd()");
            throw IoException();
        }
    }
    xtr_trace("QKRVPINT: <- PeerInterface::closeFd()");
}
