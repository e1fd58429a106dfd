#pragma once

#include <vector>

#include "core/Client.h"
#include "global/GlobalConfig.h"
#include "messages/Message.h"
#include "support/DeliveryLog.h"

// A console application or LCED connection that records what it is sent. A registered
// console withdraws its registration when it ends, as the real one does.
class RecordingClient : public Client {
  public:
    RecordingClient(ClientType type, DeliveryLog& log, GlobalConfig& global)
        : Client(type), log(log), global(global) {
        fd = -1;
    }
    ~RecordingClient() override {
        if (registered) global.localRegDown(client_number);
    }
    void sendMessage(MessagePtr msg) override { log.push_back({client_number, *msg}); }
    void processMessages() override {}

    bool registered = false;

  private:
    DeliveryLog& log;
    GlobalConfig& global;
};
