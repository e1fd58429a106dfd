#pragma once

#include <string>
#include <vector>

#include "core/Client.h"
#include "local/LcedInterface.h"

class ClientManager;
class GlobalConfig;
class LcedConfig;

// What an LCED connection has registered as, last.
enum TolmSocket_t {
    UNASSIGNED = 0,
    VCON_SESSION = 1,
    EVENT_HANDLER = 2,
    CIM_CLIENT_DAEMON = 3,
    CIM_PROVIDER = 4,
};

// One connection of the CIM side: a CIM client daemon, an event handler or CIM provider of a
// CEC, or the VCON window of a partition. It answers registrations and CEC queries itself,
// records registrations in the LCED routing table and passes service-processor packets on to
// its CEC through it. Its close withdraws every registration it made.
class LcedClient : public Client {
  public:
    LcedClient(ClientManager& client_manager, GlobalConfig& global_config, LcedConfig& lced_config);
    LcedClient(ClientManager& client_manager, GlobalConfig& global_config, LcedConfig& lced_config,
               int fd);
    ~LcedClient() override;

    int acceptConnection(int listen_fd);
    // Takes the message over; the IoException of a failed write carries it back.
    void sendMessage(MessagePtr msg) override;
    void processMessages() override;
    size_t queuedOutputBytes() const override { return interface.queuedBytes(); }
    size_t heldOutputBytes() const override { return interface.heldOutputBytes(); }
    void processWritable() override;
    // Closes the connection and withdraws every registration it made.
    void closeFd();

    void processPassThrough(MessagePtr msg);
    void processRegDaemon(MessagePtr msg);
    void processRegEvent(MessagePtr msg);
    void processRegProvider(MessagePtr msg);
    void processRegVcon(MessagePtr msg);
    void processQueryCsps(MessagePtr msg);
    void processDetectCsps(MessagePtr msg);

    TolmSocket_t getSocketType() const { return socket_type; }
    const std::string& getCecMtms() const { return cec_mtms; }

  private:
    // One registration that succeeded, to be withdrawn when the connection closes.
    struct Registration {
        TolmSocket_t kind = UNASSIGNED;
        std::string mtms;
        unsigned char lpar_id = 0;
        unsigned char session_number = 0;
        bool operator==(const Registration&) const = default;
    };
    void remember(Registration made);
    void resignAll();

    TolmSocket_t socket_type = UNASSIGNED;
    LcedInterface interface;
    ClientManager& client_manager;
    // Held for the life of the connection; its operations do not need it.
    [[maybe_unused]] GlobalConfig& global_config;
    LcedConfig& lced_config;
    unsigned int csp_query_index = 0;
    unsigned char lpar_id = 0;
    unsigned char session_number = 0;
    // The CEC of the last registration that succeeded; pass-through packets go there.
    std::string cec_mtms;
    std::vector<Registration> registrations;
};
