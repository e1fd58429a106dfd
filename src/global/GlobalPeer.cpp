#include "global/GlobalPeer.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/KvException.h"

GlobalPeer::GlobalPeer(ClientManager&, GlobalConfig&, KvSysEvent&) : Client(GLOBAL_PEER) {
    fd = -1;
}

GlobalPeer::~GlobalPeer() {
    if (outbound_fd >= 0) close(outbound_fd);
}

int GlobalPeer::acceptConnection(int listen_fd) {
    fd = connection.acceptFrom(listen_fd);
    return fd;
}

int GlobalPeer::connectToPeer(unsigned int ip_address, int port) {
    outbound_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (outbound_fd < 0) throw IoException();
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr.s_addr = htonl(ip_address);
    if (connect(outbound_fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0 &&
        errno != EINPROGRESS) {
        throw IoException();
    }
    fd = outbound_fd;
    return fd;
}

void GlobalPeer::sendMessage(MessagePtr& msg) { msg.reset(); }

void GlobalPeer::processMessages() {
    char scratch[4096];
    const int source = outbound_fd >= 0 ? outbound_fd : connection.getFd();
    const ssize_t n = read(source, scratch, sizeof(scratch));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) throw IoException();
}
