#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/SocketConnection.h"
#include "messages/Message.h"

// One non-blocking LCED connection, turned into whole LCED packets and back. The 2-byte header
// alone decides how many bytes follow: a pass-through or command-mode packet announces its
// payload length, a reserved command with parameters announces it in one extra length byte,
// and the other reserved commands have no payload. Sending never waits: what the socket does
// not take is queued on the connection.
class LcedInterface : public SocketConnection {
  public:
    enum LcedRecvState {
        START = 0,
        HEADER = 1,
        PAYLOAD_LENGTH = 2,
        PAYLOAD = 3,
    };

    LcedInterface();
    explicit LcedInterface(int fd);
    ~LcedInterface() override;

    // The next complete packet, owned by the caller from then on, or null when the data so
    // far do not complete one. IoException when the connection is closed or fails, or when a
    // packet announces more than the payload region holds (the connection is then dropped).
    MessagePtr getMessage();
    // Sends header, payload and trailer, or queues what the socket does not take now; the
    // message stays the caller's.
    void sendMessage(const Message& msg);
    int acceptFd(int listen_fd);
    // Drops a half-received packet and what is queued, and closes the socket.
    void closeFd();

    LcedRecvState getRecvState() const { return recv_state; }

  protected:
    void traceClosed() override;
    void traceReadError(int error) override;
    void traceWriteError(int error) override;
    void tracePartialWrite(int bytes_sent, int bytes_remaining) override;
    void traceOutputLimit(size_t bytes_queued, int bytes_refused) override;
    void traceSent(const Regions& msg) override;
    const char* inputDumpLabel() const override;
    // On this link a read interrupted by a signal counts as a read error.
    bool repeatsInterruptedRead() const override { return false; }

  private:
    MessagePtr receive();
    // readPart, except that a part of no bytes ends the link; IoException then.
    int readNonEmptyPart(unsigned char* region);
    MessagePtr processHeader();
    MessagePtr processPayloadLength();
    MessagePtr processPayload();

    sockaddr_in accept_address;
    socklen_t accept_len;
    MessagePtr new_msg;
    LcedRecvState recv_state;
};
