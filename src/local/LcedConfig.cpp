#include "local/LcedConfig.h"

#include "core/ClientManager.h"

LcedConfig::LcedConfig(ClientManager& client_manager) : client_manager(client_manager) {}

LcedConfig::~LcedConfig() { client_manager.deleteAllClients(); }
