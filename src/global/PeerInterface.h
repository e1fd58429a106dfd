#pragma once

#include <netinet/in.h>

#include "messages/Message.h"

// The socket of one peer connection, read as whole console messages followed, when the
// header's internal-use byte says so, by the 24-byte peer trailer; written with gathered
// writes resumed until everything is out.
class PeerInterface {
public:
    enum PeerState {
        PEER_RECV_START = 0,
        PEER_RECV_HEADER = 1,
        PEER_RECV_PAYLOAD = 2,
        PEER_RECV_TRAILER = 3,
    };
    enum ConnectState { COMPLETE = 0, CONNECTING = 1 };

    static constexpr int WRITE_STALL_LIMIT_MS = 5000;

    PeerInterface();
    explicit PeerInterface(int fd);
    ~PeerInterface();
    PeerInterface(const PeerInterface&) = delete;
    PeerInterface& operator=(const PeerInterface&) = delete;

    MessagePtr getMessage();
    // The message stays the caller's.
    void sendMessage(const Message& msg);
    int connectFd(unsigned int ip_address, int port_number);
    int acceptFd(int server_fd);
    void closeFd();

    unsigned int getIpAddress() const { return ip_address; }
    unsigned int getConnectState() const { return connect_status; }
    void setFd(int new_fd) { fd = new_fd; }
    int getFd() const { return fd; }
    void setStallLimitMs(int limit_ms) { stall_limit_ms = limit_ms; }

private:
    MessagePtr receive();
    // One read into `region` at `index`; the number of bytes read.
    int readPart(unsigned char* region);
    void startPayload();
    void writeWhole(const Message& msg);

    int fd;
    sockaddr_in accept_address;
    socklen_t accept_len;
    sockaddr_in connect_address;
    unsigned int ip_address;
    MessagePtr new_msg;  // set only while a message is being received
    PeerState recv_state;
    int bytes_remaining;
    int index;
    ConnectState connect_status;
    int stall_limit_ms = WRITE_STALL_LIMIT_MS;
};
