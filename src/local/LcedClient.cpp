#include "local/LcedClient.h"

LcedClient::LcedClient(ClientManager&, GlobalConfig&, LcedConfig&) : Client(LCED_CLIENT) {
    fd = -1;
}

int LcedClient::acceptConnection(int listen_fd) {
    fd = connection.acceptFrom(listen_fd);
    return fd;
}

void LcedClient::sendMessage(MessagePtr& msg) { msg.reset(); }

void LcedClient::processMessages() { connection.discardInput(); }
