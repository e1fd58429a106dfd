#pragma once

#include <list>
#include <string>
#include <vector>

#include "core/Client.h"

class ClientManager;
class KvSysEvent;

// Knows which vports exist and who serves them, the registrations of every console's
// applications, and the peer consoles. Tables hold client ids, never pointers.
class GlobalConfig {
public:
    static constexpr int NUM_LOCAL_BITS = 9;
    static constexpr int NUM_GLOBAL_BITS = 23;
    static constexpr int MAX_LOCAL_VPORTS = 512;
    // Despite the names, GLOBAL_MASK keeps a vport's local part and LOCAL_MASK its global part.
    static constexpr unsigned int GLOBAL_MASK = 0x1FF;
    static constexpr unsigned int LOCAL_MASK = 0xFFFFFE00;
    static constexpr unsigned int NO_LOCAL_ADDRESS = 0xFFFFFFFF;

    enum GlobalPeerState {
        LOCAL_PEER = 0,
        WAITING_TO_CONNECT = 1,
        OUTBOUND_CONNECTION = 2,
        WAITING_FOR_CONNECT = 3,
        INBOUND_CONNECTION = 4,
        CONNECTION_PENDING = 5,
    };

    struct VportRecord {
        unsigned int vport = 0;
        ClientType client_type = UNASSIGNED_CLIENT;
        unsigned int client_number = 0;
    };
    using VportList_t = std::list<VportRecord>;
    using VportTable_t = std::vector<VportRecord>;

    struct GlobalPeerRecord {
        GlobalPeerState status = WAITING_FOR_CONNECT;
        unsigned int client_number = 0;
        unsigned int ip_address = 0;
        std::string string_address;
        int fd = 0;
        std::string mtms;
        VportList_t vport_list;
    };
    using GlobalList_t = std::list<GlobalPeerRecord>;

    GlobalConfig(ClientManager& client_manager, KvSysEvent& sys_event);
    ~GlobalConfig();
    GlobalConfig(const GlobalConfig&) = delete;
    GlobalConfig& operator=(const GlobalConfig&) = delete;

    unsigned int getGlobalVport() const { return local_peer.ip_address << NUM_LOCAL_BITS; }
    unsigned int getLocalAddress() const { return local_peer.ip_address; }
    void localAddressUpdate(unsigned int ip_address, const std::string& string_address);
    void setLocalTolmMtms(const std::string& new_mtms) { mtms = new_mtms; }
    static const std::string& getLocalTolmMtms() { return mtms; }

    // Peer table.
    GlobalList_t& getGlobalList() { return global_list; }
    void addNewPeers(GlobalList_t& config_peer_list);
    void removeDefunctPeers(GlobalList_t& config_peer_list);
    void addPeerConnection(GlobalList_t::iterator add_itr);
    GlobalList_t::iterator removePeerConnection(GlobalList_t::iterator remove_itr);

private:
    ClientManager& client_manager;
    KvSysEvent& sys_event;
    GlobalList_t global_list;
    GlobalPeerRecord local_peer;
    VportTable_t vport_table;
    static std::string mtms;
};
