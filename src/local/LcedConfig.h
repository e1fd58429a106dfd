#pragma once

#include <array>
#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "messages/Message.h"

class ClientManager;

// The routing table of the CIM side: which LCED connections are attached to which CEC, and
// the router between them and the serial paths to each CEC. A CEC is known by its MTMS and
// may be reached over several lines at once; registrations survive path changes, and when the
// last path goes they are parked in the orphan list until the CEC returns.
class LcedConfig {
  public:
    static constexpr int MAX_CIM_CONNECTIONS = 2;
    static constexpr int MAX_VCON_SESSIONS = 256;
    static constexpr int TABLE_SIZE = 512;

    using Mtms = std::string;
    using VportList = std::list<unsigned int>;
    using MtmsMap = std::map<Mtms, VportList>;
    using MtmsMapPair = std::pair<Mtms, VportList>;

    struct CspRecord {
        Mtms mtms;
        unsigned int vport = 0;
        unsigned int csp_client = 0;
        std::array<unsigned int, 2> event_handler{};
        std::array<unsigned int, 2> cim_provider{};
        std::array<unsigned int, MAX_VCON_SESSIONS> vcon_session{};
    };
    struct BpaRecord {
        bool online = false;
        unsigned int vport = 0;
    };
    using CspTable = std::vector<CspRecord>;
    using BpaTable = std::vector<BpaRecord>;
    using OrphanList = std::list<CspRecord>;

    explicit LcedConfig(ClientManager& client_manager);
    ~LcedConfig();
    LcedConfig(const LcedConfig&) = delete;
    LcedConfig& operator=(const LcedConfig&) = delete;

    // Notifications of the device clients; none throws.
    void cspClientUp(const Mtms& mtms, unsigned int csp_client, unsigned int vport);
    void cspClientDown(const Mtms& mtms, unsigned int csp_client, unsigned int vport);
    void cspClientVportUpdate(unsigned int old_vport, unsigned int new_vport);
    void bpaClientUp(const unsigned int& vport);
    void bpaClientDown(const unsigned int& vport);

    // Registrations of LCED connections: refused with ClientNotFoundException or
    // RegFailException; the resign operations never throw.
    void registerCimClientDaemon(const unsigned int& client_number);
    void resignCimClientDaemon(const unsigned int& client_number);
    void registerEventHandler(const Mtms& mtms, const unsigned int& client_number);
    void resignEventHandler(const Mtms& mtms, const unsigned int& client_number);
    void registerCimProvider(const Mtms& mtms, const unsigned int& client_number);
    void resignCimProvider(const Mtms& mtms, const unsigned int& client_number);
    void registerVconWindow(const Mtms& mtms, const unsigned int& client_number,
                            const unsigned char& lpar_id, const unsigned char& session_number);
    void resignVconWindow(const Mtms& mtms, const unsigned int& client_number,
                          const unsigned char& lpar_id, const unsigned char& session_number);

    // Traffic. Each takes the message over; sendToCec hands it back inside the
    // ClientNotFoundException it throws when no path of the CEC took it.
    void sendToCec(MessagePtr msg_ptr, unsigned int source_number, const Mtms& mtms);
    void sendToEventHandler(MessagePtr msg_ptr, unsigned int vport);
    void upstreamVconData(MessagePtr msg_ptr, unsigned int vport, unsigned int client_number);
    void vconSessionClosed(const Mtms& mtms, const unsigned char& lpar_id,
                           const unsigned char& session_number);
    void closeVconSession(const Mtms& mtms, const unsigned char& lpar_id,
                          const unsigned char& session_number);
    // A close request this table sent for the partition to `csp_client` ended without its
    // answer (timed out, or answered with something else): one answer fewer is due.
    void vconCloseUnanswered(const Mtms& mtms, unsigned char lpar_id, unsigned int csp_client);
    // Takes the message over; when no daemon took a copy, ClientNotFoundException carries it
    // back.
    void sendToCimClientDaemon(MessagePtr msg_ptr);
    void removeFromOrphanList(const unsigned int& client_number, const Mtms& mtms);

    // Read access for tests.
    const CspRecord& cspRecord(unsigned int vport) const { return csp_table[vport & 0x1FF]; }
    const BpaRecord& bpaRecord(unsigned int vport) const { return bpa_table[vport & 0x1FF]; }
    const OrphanList& orphans() const { return orphan_list; }
    const MtmsMap& mtmsMap() const { return mtms_map; }
    const std::array<unsigned int, MAX_CIM_CONNECTIONS>& cimClientDaemons() const {
        return cim_client_daemon;
    }

  private:
    // A close request the daemon sent for a partition's session, its answer still due: the
    // path it went to and the window it closed. A window registered since is not closed by
    // that answer.
    struct PendingVconClose {
        unsigned int csp_client = 0;
        unsigned int window = 0;
    };
    using VconKey = std::pair<Mtms, unsigned char>;
    using PendingVconCloses = std::map<VconKey, std::list<PendingVconClose>>;
    // Answers that never come (a request that timed out) must not pile up.
    static constexpr size_t MAX_PENDING_VCON_CLOSES = 8;

    enum SlotKind { EVENT_HANDLER_SLOTS, CIM_PROVIDER_SLOTS };

    static unsigned int tableIndex(unsigned int vport);
    // The record of `vport` while it still serves `mtms` there, else null: a send may have
    // deleted the path's client, whose down notification freed the record.
    CspRecord* pathRecord(const Mtms& mtms, unsigned int vport);
    // The paths of `mtms`, copied, for walks whose sends may edit the map; empty when none.
    VportList pathsOf(const Mtms& mtms) const;
    void copyToRedundantPath(const CspRecord& from, CspRecord& to);
    void restoreFromOrphanList(CspRecord& path);
    void clearLostRedundantPath(CspRecord& path);
    void parkInOrphanList(CspRecord& path);
    void registerInSlots(SlotKind kind, const Mtms& mtms, unsigned int client_number);
    void resignFromSlots(SlotKind kind, const Mtms& mtms, unsigned int client_number);
    // Deletes a window's client; false when the registry no longer had it.
    bool deleteWindow(unsigned int window);
    // The window that holds the partition on one of the CEC's paths, 0 when none.
    unsigned int currentWindow(const Mtms& mtms, unsigned char lpar_id) const;
    void forgetPendingVconCloses(unsigned int csp_client);
    void removeEmptyOrphans(const Mtms& mtms);

    CspTable csp_table;
    BpaTable bpa_table;
    OrphanList orphan_list;
    MtmsMap mtms_map;
    std::array<unsigned int, MAX_CIM_CONNECTIONS> cim_client_daemon{};
    ClientManager& client_manager;
    PendingVconCloses pending_vcon_closes;
};
