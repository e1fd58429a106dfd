#pragma once

#include "core/AcceptedSocket.h"
#include "core/Client.h"

class ClientManager;
class GlobalConfig;
class KvSysEvent;

// The connection to one peer console. Still a skeleton: it accepts or connects, reads and
// drops input.
class GlobalPeer : public Client {
public:
    GlobalPeer(ClientManager& client_manager, GlobalConfig& global_config, KvSysEvent& sys_event);
    ~GlobalPeer() override;

    int acceptConnection(int listen_fd);
    void startAcceptPeer() {}
    int connectToPeer(unsigned int ip_address, int port);
    void sendMessage(MessagePtr& msg) override;
    void processMessages() override;

private:
    AcceptedSocket connection;
    int outbound_fd = -1;
};
