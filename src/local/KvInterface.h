#pragma once

#include <sys/socket.h>

#include "core/SocketConnection.h"
#include "messages/Message.h"

enum KvState {
    KV_RECV_START = 0,    // no message in progress
    KV_RECV_HEADER = 1,   // reading the 30-byte header
    KV_RECV_PAYLOAD = 2,  // reading the payload the header announced
};

// Turns a non-blocking console connection into whole console messages and back. Reading is
// incremental across calls; a half-received message belongs to the interface until it is
// complete, then passes to the caller. Sending never waits: what the socket does not take
// is queued on the connection.
class KvInterface : public SocketConnection {
  public:
    KvInterface();
    explicit KvInterface(int fd);
    ~KvInterface() override;

    // The next complete message, or null when what has arrived does not complete one (the
    // caller's read loop then ends; the empty read is the common case, so it is no
    // exception). IoException when the connection closed or failed, or the stream is not
    // console framing (a header without the begin marker, or announcing more payload than a
    // message holds).
    MessagePtr getMessage();
    // Sends header_len, payload_len and trailer_len bytes, or queues what the socket does not
    // take now; IoException on a write error or when the queue is full. The message stays
    // the caller's.
    void sendMessage(const Message& msg);
    // Accepts a pending connection, makes it non-blocking and keeps it; IoException on failure.
    int acceptFd(int listen_fd);
    // Drops a half-received message and what is queued, and closes the socket; IoException
    // when close fails.
    void closeFd();

    const sockaddr& getAcceptAddress() const { return accept_address; }

  protected:
    void traceClosed() override;
    void traceReadError(int error) override;
    void traceWriteError(int error) override;
    void tracePartialWrite(int bytes_sent, int bytes_remaining) override;
    void traceOutputLimit(size_t bytes_queued, int bytes_refused) override;
    void traceSent(const Regions& msg) override;
    const char* inputDumpLabel() const override;

  private:
    // The next complete message, or null when what has arrived does not complete one.
    MessagePtr receive();
    void writeWhole(const Message& msg);
    void acceptConnection(int listen_fd);
    // Validates a complete header and moves on to its payload; IoException when the stream
    // has lost its framing.
    void startPayload();

    sockaddr accept_address;
    socklen_t accept_len;
    MessagePtr new_msg;  // set only while a message is being received
    KvHeader* hdr_ptr;
    KvState recv_state;
};
