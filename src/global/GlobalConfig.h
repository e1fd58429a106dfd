#pragma once

#include <list>
#include <string>
#include <vector>

#include "core/Client.h"
#include "global/RegListRecord.h"
#include "messages/Message.h"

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
        // The console whose vports this peer's collide with, as last traced; empty while none.
        std::string vport_collision_with;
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

    static constexpr unsigned int MAX_CLIENT_REGS = 32;
    // Registrations one peer may announce: a console has at most one registration for each of
    // its connections, and it cannot hold more connections than this. Each peer has a share of
    // its own, so one peer at its bound takes nothing from another.
    static constexpr size_t MAX_REMOTE_REGS_PER_PEER = 512;
    // The most vports one answer carries: 500 fill the payload.
    static constexpr int MAX_VPORTS_IN_PAYLOAD = BaseMessage::PAYLOAD_CAPACITY / 4;

    using RegList_t = std::list<RegListRecord>;

    // Vport table and routing. A routed message is the callee's; ClientNotFoundException carries
    // it back when it could not be delivered.
    void localVportUp(unsigned int client_number, unsigned int vport_number, ClientType client_type,
                      const std::string& port_name);
    void localVportDown(unsigned int client_number, unsigned int vport_number,
                        ClientType client_type, const std::string& port_name);
    void remoteVportUp(unsigned int client_number, unsigned int vport_number,
                       ClientType client_type);
    void remoteVportDown(unsigned int client_number, unsigned int vport_number,
                         ClientType client_type);
    void sendToVport(MessagePtr msg_ptr, unsigned int source_number, unsigned int vport,
                     ClientType client_type);
    void sendToClient(MessagePtr msg_ptr, unsigned int source_number, unsigned int target_number);
    void setPeerMtms(unsigned int ip_address, const std::string& peer_mtms);

    // Query answers, built in place over the request.
    void buildQueryBpaResponse(Message& msg);
    void buildQueryCspResponse(Message& msg);
    void buildQueryGlobalBpaResponse(Message& msg);
    void buildQueryGlobalCspResponse(Message& msg);
    void buildQueryGlobalIPResponse(Message& msg);
    void buildQueryRemoteBpaResponse(Message& msg);
    void buildQueryRemoteCspResponse(Message& msg);
    void buildQueryTolmMTMSResponse(Message& msg);

    // Registration list.
    void insertRegistration(const RegListRecord& reg_record);
    RegListRecord deleteRegistration(unsigned int server_address, unsigned int client_number);
    RegList_t::iterator deleteRegistration(RegList_t::iterator reg_itr);
    void localRegUp(const Message& request, RegListRecord reg_record);
    void localRegDown(const unsigned int& source_number);
    void remoteRegUp(const RegListRecord* reg_record_ptr, int number_of_records);
    void remoteRegDown(const RegListRecord* reg_record_ptr, int number_of_records);
    void sendRegListUpdate(unsigned int reg_mask);
    void sendLocalRegListUpdate(unsigned int reg_mask);
    void buildRegListMessage(Message& msg, unsigned int reg_mask);
    void peerConnectionRegBroadcast(unsigned int peer_address);
    const RegList_t& getRegList() const { return reg_list; }
    unsigned int getZorRegs() const { return zor_regs; }
    unsigned int getElRegs() const { return el_regs; }

    // Distribution: each takes the message over and releases what it does not hand on.
    void sendAsyncToGlobalList(MessagePtr msg_ptr, unsigned int reg_mask);
    void sendAsyncToGlobalPeers(MessagePtr msg_ptr, unsigned int reg_mask);
    void sendAsyncToGlobalPeer(MessagePtr msg_ptr, unsigned int reg_mask,
                               unsigned int client_number);
    void sendAsyncToLocalList(MessagePtr msg_ptr, unsigned int reg_mask);

    // Peer table.
    GlobalList_t& getGlobalList() { return global_list; }
    void addNewPeers(GlobalList_t& config_peer_list);
    void removeDefunctPeers(GlobalList_t& config_peer_list);
    void addPeerConnection(GlobalList_t::iterator add_itr);
    GlobalList_t::iterator removePeerConnection(GlobalList_t::iterator remove_itr);
    void globalPeerUp(unsigned int client_number, unsigned int ip_address, GlobalPeerState status);
    void globalPeerDown(unsigned int client_number);
    const GlobalPeerRecord& getLocalPeer() const { return local_peer; }
    const VportTable_t& getVportTable() const { return vport_table; }

    // Vport collisions. Only the low 23 bits of an address survive in a vport, so consoles whose
    // addresses differ in their top 9 bits alone number their devices alike. Of such consoles
    // one is taken into the routing: this console itself, or the peer whose link came up first.
    // Any other is refused: its link is refused, none is opened to it, nothing it announces is
    // listed and no request is routed to it, while the console it collides with is there.
    static unsigned int vportBase(unsigned int ip_address) { return ip_address << NUM_LOCAL_BITS; }
    // The console `peer` collides with: this console, or a peer whose link is up; nullptr when
    // there is none.
    const GlobalPeerRecord* vportRival(const GlobalPeerRecord& peer) const;
    // Whether a link to `peer` may be opened now; the trace is told when a collision forbids it.
    bool mayConnect(GlobalPeerRecord& peer);

  private:
    // Writes the vports of `type` from `records` after `count` already written; false once
    // the payload is full.
    static bool appendVports(Message& msg, const VportList_t& records, ClientType type, int& count);
    void buildVportListResponse(Message& msg, ClientType type, bool with_peers,
                                unsigned char minor);
    void buildRemoteVportResponse(Message& msg, ClientType type, unsigned char response_minor,
                                  unsigned char failure_minor);
    GlobalList_t::iterator findPeerByAddress(unsigned int ip_address);
    GlobalList_t::iterator findPeerByClient(unsigned int client_number);
    void prepareAsyncTrailer(Message& msg, unsigned int reg_mask) const;
    void replaceStandingConnection(GlobalPeerRecord& peer);
    // Deletes the client of the peer's link, which goes down as any departed peer does.
    void endPeerLink(GlobalPeerRecord& peer);
    // Says at the F level, once while the same collision stands, that `peer` is refused.
    void noteVportCollision(GlobalPeerRecord& peer, const GlobalPeerRecord& rival);
    void clearVportCollision(GlobalPeerRecord& peer);
    // Ends the link of a peer refused for a collision with `rival`.
    void refuseLink(GlobalPeerRecord& peer, const GlobalPeerRecord& rival);
    // The links of every other peer that numbers its devices as `taken` does are let go.
    void letGoOfVportRivals(const GlobalPeerRecord& taken);
    // After a change of this console's address: links of peers that now collide with it go.
    void letGoOfPeersCollidingWithThisConsole();
    std::string consoleName(const GlobalPeerRecord& console) const;
    void sendCandidateList(unsigned int master_class, bool to_peers_too);

    ClientManager& client_manager;
    KvSysEvent& sys_event;
    RegList_t reg_list;
    unsigned int zor_regs = 0;
    unsigned int el_regs = 0;
    GlobalList_t global_list;
    GlobalPeerRecord local_peer;
    VportTable_t vport_table;
    static std::string mtms;
};
