#include "local/KvClient.h"

KvClient::KvClient(ClientManager&, GlobalConfig&) : Client(KV_CLIENT) { fd = -1; }

int KvClient::acceptConnection(int listen_fd) {
    fd = connection.acceptFrom(listen_fd);
    return fd;
}

void KvClient::sendMessage(MessagePtr& msg) { msg.reset(); }

void KvClient::processMessages() { connection.discardInput(); }
