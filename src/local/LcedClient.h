#pragma once

#include "core/AcceptedSocket.h"
#include "core/Client.h"

class ClientManager;
class GlobalConfig;
class LcedConfig;

// One connection of the CIM side. Still a skeleton: it accepts, reads and drops input.
class LcedClient : public Client {
public:
    LcedClient(ClientManager& client_manager, GlobalConfig& global_config,
               LcedConfig& lced_config);

    int acceptConnection(int listen_fd);
    void sendMessage(MessagePtr& msg) override;
    void processMessages() override;

private:
    AcceptedSocket connection;
};
