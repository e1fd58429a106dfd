#include "global/GlobalConfig.h"

#include "core/ClientManager.h"
#include "core/TraceLog.h"

std::string GlobalConfig::mtms = "undefined";

GlobalConfig::GlobalConfig(ClientManager& client_manager, KvSysEvent& sys_event)
    : client_manager(client_manager), sys_event(sys_event), vport_table(MAX_LOCAL_VPORTS) {
    local_peer.ip_address = NO_LOCAL_ADDRESS;
}

GlobalConfig::~GlobalConfig() {
    xtr_trace("QKRVGLCT: -> GlobalConfig::~GlobalConfig()");
    client_manager.deleteAllClients();
    xtr_trace("QKRVGLCT: <- GlobalConfig::~GlobalConfig()");
}

// The console connections dropped by the update withdraw their registrations under the old
// address, so the address changes only after them.
void GlobalConfig::localAddressUpdate(unsigned int ip_address, const std::string& string_address) {
    if (ip_address == local_peer.ip_address) return;
    client_manager.globalVportUpdate(ip_address << NUM_LOCAL_BITS, GLOBAL_MASK);
    local_peer.ip_address = ip_address;
    local_peer.string_address = string_address;
}
