#pragma once

class ClientManager;

// The routing table of the CIM side, keyed by a CEC's MTMS. Still a skeleton: it only owns
// the duty of deleting every client when the daemon object is destroyed.
class LcedConfig {
public:
    explicit LcedConfig(ClientManager& client_manager);
    ~LcedConfig();
    LcedConfig(const LcedConfig&) = delete;
    LcedConfig& operator=(const LcedConfig&) = delete;

private:
    ClientManager& client_manager;
};
