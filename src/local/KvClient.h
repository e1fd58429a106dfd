#pragma once

#include "core/AcceptedSocket.h"
#include "core/Client.h"

class ClientManager;
class GlobalConfig;

// One console application's connection. Still a skeleton: it accepts, reads and drops input.
class KvClient : public Client {
public:
    KvClient(ClientManager& client_manager, GlobalConfig& global_config);

    int acceptConnection(int listen_fd);
    void sendMessage(MessagePtr& msg) override;
    void processMessages() override;

private:
    AcceptedSocket connection;
};
