// Peers whose vports collide with this console's or with those of a peer already taken into the
// routing: found, refused and told, so that one vport never names two devices.

#include "core/ClientManager.h"
#include "core/KvException.h"
#include "core/PeerCounters.h"
#include "core/TraceLog.h"
#include "global/GlobalConfig.h"

namespace {

// A peer in CONNECTION_PENDING or a waiting state does not count as up, so a half-made link takes
// no vport range from another peer.
bool isUp(const GlobalConfig::GlobalPeerRecord& peer) {
    return peer.status == GlobalConfig::INBOUND_CONNECTION ||
           peer.status == GlobalConfig::OUTBOUND_CONNECTION;
}

}  // namespace

const GlobalConfig::GlobalPeerRecord* GlobalConfig::vportRival(const GlobalPeerRecord& peer) const {
    // The shift drops the top 9 bits: 0x01000005 and 0x02000005 both give 0xA00, so those two
    // collide.
    const unsigned int base = vportBase(peer.ip_address);
    // This console is tested before the peers, so it wins over a linked peer with the same base.
    // Without the NO_LOCAL_ADDRESS test, the placeholder would shift to 0xFFFFFE00 and falsely
    // match a peer whose low 23 bits are all ones.
    if (local_peer.ip_address != NO_LOCAL_ADDRESS && peer.ip_address != local_peer.ip_address &&
        base == getGlobalVport()) {
        return &local_peer;
    }
    for (const GlobalPeerRecord& other : global_list) {
        // Records with the same address stand for one console, which cannot be its own rival.
        if (&other == &peer || other.ip_address == peer.ip_address) continue;
        if (vportBase(other.ip_address) == base && isUp(other)) return &other;
    }
    return nullptr;
}

std::string GlobalConfig::consoleName(const GlobalPeerRecord& console) const {
    // Compares object identity, which works because vportRival hands back a pointer to local_peer
    // itself.
    if (&console == &local_peer) return "this console (" + local_peer.string_address + ")";
    return console.string_address;
}

void GlobalConfig::noteVportCollision(GlobalPeerRecord& peer, const GlobalPeerRecord& rival) {
    // The stored rival address keeps repeated attempts quiet; a different rival is traced anew.
    if (peer.vport_collision_with == rival.string_address) return;
    peer.vport_collision_with = rival.string_address;
    // clang-format off
    xtr_trace("QKRVGLCF: Peer %s refused: its vports (global part %x) are those of %s, so its link is refused and nothing is routed to it.", peer.string_address.c_str(), vportBase(peer.ip_address), consoleName(rival).c_str());
    // clang-format on
}

void GlobalConfig::clearVportCollision(GlobalPeerRecord& peer) {
    if (peer.vport_collision_with.empty()) return;
    xtr_trace("QKRVGLCF: Peer %s no longer refused: %s, whose vports it shares, is gone.",
              peer.string_address.c_str(), peer.vport_collision_with.c_str());
    peer.vport_collision_with.clear();
}

bool GlobalConfig::mayConnect(GlobalPeerRecord& peer) {
    if (const GlobalPeerRecord* rival = vportRival(peer)) {
        noteVportCollision(peer, *rival);
        return false;
    }
    clearVportCollision(peer);
    return true;
}

// The departure withdraws whatever the link brought, as for any peer that goes down.
void GlobalConfig::refuseLink(GlobalPeerRecord& peer, const GlobalPeerRecord& rival) {
    noteVportCollision(peer, rival);
    xtr_trace("QKRVGLCD: GlobalConfig letting go of the link of %s, client = %d",
              peer.string_address.c_str(), peer.client_number);
    // Runs after the trace above, because globalPeerDown resets client_number to 0.
    endPeerLink(peer);
    PeerCounters::linkRefused(peer.ip_address,
                              "refused: its vports collide with those of " + consoleName(rival));
}

// A link deleted here changes its record's fields only, never the list, so the walk holds.
void GlobalConfig::letGoOfVportRivals(const GlobalPeerRecord& taken) {
    for (GlobalPeerRecord& other : global_list) {
        if (&other == &taken || other.ip_address == taken.ip_address) continue;
        if (vportBase(other.ip_address) != vportBase(taken.ip_address)) continue;
        // Client number 0 means there is no link to end, so the collision is only noted.
        if (other.client_number == 0) {
            noteVportCollision(other, taken);
        } else {
            refuseLink(other, taken);
        }
    }
}

void GlobalConfig::letGoOfPeersCollidingWithThisConsole() {
    for (GlobalPeerRecord& peer : global_list) {
        // Because vportRival tests this console first, a peer that also collides with another peer
        // is still caught here. While the local address is unknown, no peer matches.
        if (vportRival(peer) != &local_peer) continue;
        if (peer.client_number == 0) {
            noteVportCollision(peer, local_peer);
        } else {
            refuseLink(peer, local_peer);
        }
    }
}
