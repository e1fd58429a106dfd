#pragma once

#include <sys/socket.h>

#include "messages/Message.h"

enum KvState {
    KV_RECV_START = 0,    // no message in progress
    KV_RECV_HEADER = 1,   // reading the 30-byte header
    KV_RECV_PAYLOAD = 2,  // reading the payload the header announced
};

// Turns a non-blocking console connection into whole console messages and back. Reading is
// incremental across calls; a half-received message belongs to the interface until it is
// complete, then passes to the caller.
class KvInterface {
  public:
    // A socket write that makes no progress for this long fails the connection, so a console
    // that stops reading cannot hold the daemon for ever.
    static constexpr int WRITE_STALL_LIMIT_MS = 5000;

    KvInterface();
    explicit KvInterface(int fd);
    ~KvInterface();
    KvInterface(const KvInterface&) = delete;
    KvInterface& operator=(const KvInterface&) = delete;

    // The next complete message. EagainException when what has arrived does not complete one;
    // IoException when the connection closed or failed, or the stream is not console framing
    // (a header without the begin marker, or announcing more payload than a message holds).
    MessagePtr getMessage();
    // Writes header_len, payload_len and trailer_len bytes, waiting while the socket is full;
    // IoException on a write error or when nothing goes out for the stall limit. The message
    // stays the caller's.
    void sendMessage(const Message& msg);
    // Accepts a pending connection, makes it non-blocking and keeps it; IoException on failure.
    int acceptFd(int listen_fd);
    // Drops a half-received message and closes the socket; IoException when close fails.
    void closeFd();

    int getFd() const { return fd; }
    const sockaddr& getAcceptAddress() const { return accept_address; }
    void setStallLimitMs(int limit_ms) { stall_limit_ms = limit_ms; }

  private:
    // The next complete message, or null when what has arrived does not complete one.
    MessagePtr receive();
    void writeWhole(const Message& msg);
    void acceptConnection(int listen_fd);
    // Validates a complete header and moves on to its payload; IoException when the stream
    // has lost its framing.
    void startPayload();
    // One read into the current part at `index`: the bytes read, 0 when nothing was there;
    // IoException at the end of the stream or on a read error.
    int readPart(unsigned char* part);

    int fd;
    sockaddr accept_address;
    socklen_t accept_len;
    MessagePtr new_msg;  // set only while a message is being received
    KvHeader* hdr_ptr;
    KvState recv_state;
    int bytes_remaining;
    int index;
    int stall_limit_ms = WRITE_STALL_LIMIT_MS;
};
