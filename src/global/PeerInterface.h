#pragma once

#include <netinet/in.h>

#include "core/SocketConnection.h"
#include "messages/Message.h"

// The socket of one peer connection, read as whole console messages followed, when the
// header's internal-use byte says so, by the 24-byte peer trailer. Sending never waits: what
// the socket does not take is queued on the connection.
class PeerInterface : public SocketConnection {
  public:
    enum PeerState {
        PEER_RECV_START = 0,
        PEER_RECV_HEADER = 1,
        PEER_RECV_PAYLOAD = 2,
        PEER_RECV_TRAILER = 3,
    };
    enum ConnectState { COMPLETE = 0, CONNECTING = 1 };

    PeerInterface();
    explicit PeerInterface(int fd);
    ~PeerInterface() override;

    // The next complete message, or null when what has arrived does not complete one;
    // IoException when the connection is closed or broken.
    MessagePtr getMessage();
    // Sends the message or queues what the socket does not take now; the message stays the
    // caller's.
    void sendMessage(const Message& msg);
    int connectFd(unsigned int ip_address, int port_number);
    int acceptFd(int server_fd);
    void closeFd();

    unsigned int getIpAddress() const { return ip_address; }
    unsigned int getConnectState() const { return connect_status; }
    void setFd(int new_fd) { fd = new_fd; }

  protected:
    void traceClosed() override;
    void traceReadError(int error) override;
    void traceWriteError(int error) override;
    void tracePartialWrite(int bytes_sent, int bytes_remaining) override;
    void traceOutputLimit(size_t bytes_queued, int bytes_refused) override;
    void traceSent(const Regions& msg) override;
    const char* inputDumpLabel() const override;

  private:
    MessagePtr receive();
    void startPayload();
    void writeWhole(const Message& msg);

    sockaddr_in accept_address;
    socklen_t accept_len;
    sockaddr_in connect_address;
    unsigned int ip_address;
    MessagePtr new_msg;  // set only while a message is being received
    PeerState recv_state;
    ConnectState connect_status;
};
