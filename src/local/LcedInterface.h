#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "messages/Message.h"

// One non-blocking LCED connection, turned into whole LCED packets and back. The 2-byte header
// alone decides how many bytes follow: a pass-through or command-mode packet announces its
// payload length, a reserved command with parameters announces it in one extra length byte,
// and the other reserved commands have no payload.
class LcedInterface {
  public:
    enum LcedRecvState {
        START = 0,
        HEADER = 1,
        PAYLOAD_LENGTH = 2,
        PAYLOAD = 3,
    };

    // A socket that takes nothing for this long is given up.
    static constexpr int WRITE_STALL_LIMIT_MS = 5000;

    LcedInterface();
    explicit LcedInterface(int fd);
    ~LcedInterface();
    LcedInterface(const LcedInterface&) = delete;
    LcedInterface& operator=(const LcedInterface&) = delete;

    // The next complete packet, owned by the caller from then on. EagainException when the data
    // so far do not complete one; IoException when the connection is closed or fails, or when a
    // packet announces more than the payload region holds (the connection is then dropped).
    MessagePtr getMessage();
    // Writes header, payload and trailer completely; the message stays the caller's.
    void sendMessage(const Message& msg);
    int acceptFd(int listen_fd);
    // Drops a half-received packet and closes the socket.
    void closeFd();

    int getFd() const { return fd; }
    void setStallLimitMs(int limit_ms) { stall_limit_ms = limit_ms; }
    LcedRecvState getRecvState() const { return recv_state; }

  private:
    MessagePtr receive();
    // One read into the receive area: the count, > 0; end of stream and errors (EINTR
    // included) leave as IoException, EAGAIN as EagainException.
    int readSome(unsigned char* area);
    MessagePtr processHeader();
    MessagePtr processPayloadLength();
    MessagePtr processPayload();

    int fd;
    sockaddr_in accept_address;
    socklen_t accept_len;
    MessagePtr new_msg;
    LcedRecvState recv_state;
    int bytes_remaining;
    int index;
    int stall_limit_ms = WRITE_STALL_LIMIT_MS;
};
