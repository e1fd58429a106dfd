#pragma once

#include "core/Client.h"
#include "local/KvInterface.h"

class ClientManager;
class GlobalConfig;

enum KvSocket_t { KV_UNASSIGNED = 0, KV_OUTBOUND = 1, KV_INBOUND = 2 };

// One console application's connection: answers queries, registrations and malformed
// requests itself and hands pass-through requests to the vport router.
class KvClient : public Client {
  public:
    KvClient(ClientManager& client_manager, GlobalConfig& global_config);
    KvClient(ClientManager& client_manager, GlobalConfig& global_config, int fd);
    ~KvClient() override;

    int acceptConnection(int listen_fd);
    void processMessages() override;
    void sendMessage(MessagePtr msg) override;
    size_t queuedOutputBytes() const override { return interface.queuedBytes(); }
    size_t heldOutputBytes() const override { return interface.heldOutputBytes(); }
    void processWritable() override;
    void closeFd();

    void processKvQuery(MessagePtr msg);
    void processKvRegister(MessagePtr msg);
    void processCspPassThrough(MessagePtr msg);
    void processBpaPassThrough(MessagePtr msg);
    void badMajorOpcodeHandler(MessagePtr msg);
    void badMinorOpcodeHandler(MessagePtr msg);
    void badVportHandler(MessagePtr msg);

  private:
    // Writes an answer built in place back to the application; the message goes either way.
    void answer(MessagePtr msg);
    void passThrough(MessagePtr msg, ClientType device_type);

    KvSocket_t socket_type = KV_UNASSIGNED;
    KvInterface interface;
    // Held for the life of the connection, as every client holds the registry.
    [[maybe_unused]] ClientManager& client_manager;
    GlobalConfig& global_config;
    bool client_registered = false;
};
