/*
 * Keeps the table of peer consoles in step with the configured list and carries each peer's link
 * through coming up and going down. Adding and removing work on whole records, while globalPeerUp
 * and globalPeerDown change the status and client number of a record that stays listed. A link
 * that comes up is checked for a known address and a vport collision before it displaces an older
 * one, and then receives this console's devices, registrations and MTMS. A link that goes down has
 * its devices and registrations withdrawn while its client number is still in the record, since
 * that number is how the record is found.
 */
#include <vector>

#include "core/ClientManager.h"
#include "core/KvException.h"
#include "core/PeerCounters.h"
#include "core/TraceLog.h"
#include "events/KvSysEvent.h"
#include "global/GlobalConfig.h"

// Of every two consoles the one with the higher address opens the connection.
void GlobalConfig::addPeerConnection(GlobalList_t::iterator add_itr) {
    // This console's own entry is marked in the caller's list only and is not copied into
    // global_list, so the loops over peers do not meet it.
    if (add_itr->ip_address == local_peer.ip_address) {
        add_itr->status = LOCAL_PEER;
        return;
    }
    // With local address 0x0A000005, a peer at 0x0A000009 gets WAITING_FOR_CONNECT and one at
    // 0x0A000002 gets WAITING_TO_CONNECT. While the local address is NO_LOCAL_ADDRESS, the highest
    // unsigned value, no peer compares greater and each one added gets WAITING_TO_CONNECT.
    add_itr->status =
        add_itr->ip_address > local_peer.ip_address ? WAITING_FOR_CONNECT : WAITING_TO_CONNECT;
    xtr_trace("QKRVGLCF: Added %s to global korvan peer configuration.",
              add_itr->string_address.c_str());
    global_list.push_back(*add_itr);
}

void GlobalConfig::addNewPeers(GlobalList_t& config_peer_list) {
    for (auto configured = config_peer_list.begin(); configured != config_peer_list.end();
         ++configured) {
        bool known = false;
        // Searches the live table afresh for each entry, so an address configured twice is added
        // once: the second finds the record the first has just pushed. A known peer keeps its
        // record, link and status untouched.
        for (const GlobalPeerRecord& peer : global_list) {
            if (peer.string_address == configured->string_address) {
                known = true;
                break;
            }
        }
        if (!known) addPeerConnection(configured);
    }
    // A new address of this console may make it collide with a peer already linked.
    letGoOfPeersCollidingWithThisConsole();
}

void GlobalConfig::removeDefunctPeers(GlobalList_t& config_peer_list) {
    auto peer = global_list.begin();
    while (peer != global_list.end()) {
        bool configured = false;
        // Peers are matched by the text of the address, as in addNewPeers. An empty configured
        // list therefore removes all peers.
        for (const GlobalPeerRecord& record : config_peer_list) {
            if (record.string_address == peer->string_address) {
                configured = true;
                break;
            }
        }
        // Erasing invalidates the iterator, so the walk goes on from the one removePeerConnection
        // returns.
        peer = configured ? std::next(peer) : removePeerConnection(peer);
    }
}

GlobalConfig::GlobalList_t::iterator GlobalConfig::removePeerConnection(
    GlobalList_t::iterator remove_itr) {
    if (remove_itr->client_number != 0) {
        try {
            // The client is deleted while the record is still in the list, so a globalPeerDown
            // call for this client can still find what it has to withdraw.
            client_manager.deleteClient(remove_itr->client_number);
        } catch (ClientNotFoundException&) {
            xtr_trace("QKRVGLCD: GlobalConfig caught a Client delete ClientNotFoundException.");
        } catch (ClientDeleteException&) {
            xtr_trace("QKRVGLCD: GlobalConfig caught a Client delete ClientDeleteException.");
        }
        remove_itr->client_number = 0;
    }
    xtr_trace("QKRVGLCF: Removed %s from global korvan peer configuration.",
              remove_itr->string_address.c_str());
    return global_list.erase(remove_itr);
}

// A peer that restarted behind a cut link connects again while its old connection still
// stands here. The old one goes down first, as any departed peer does (its requests fail with
// 1011, its devices and registrations are withdrawn), so that nothing is listed twice and the
// new incarnation's registrations are not taken for duplicates of the old one's.
void GlobalConfig::replaceStandingConnection(GlobalPeerRecord& peer) {
    xtr_trace("QKRVGLCD: globalPeerUp() replacing the standing connection to %s, client = %d",
              peer.string_address.c_str(), peer.client_number);
    endPeerLink(peer);
}

void GlobalConfig::endPeerLink(GlobalPeerRecord& peer) {
    // Held in a local because globalPeerDown zeroes the field. If the deletion had got that far
    // before throwing, reading the field again would give 0, the number of peers without a link. A
    // second globalPeerDown with the old number finds no record and returns.
    const unsigned int standing = peer.client_number;
    try {
        client_manager.deleteClient(standing);
    } catch (ClientNotFoundException&) {
        // Its client is gone already; what the record still holds of it is withdrawn here.
        globalPeerDown(standing);
    } catch (ClientDeleteException&) {
        globalPeerDown(standing);
    }
}

void GlobalConfig::globalPeerUp(unsigned int client_number, unsigned int ip_address,
                                GlobalPeerState status) {
    auto peer = global_list.begin();
    for (; peer != global_list.end(); ++peer) {
        xtr_trace("QKRVGLCD: globalPeerUp() current_address = %x, target_address = %x",
                  peer->ip_address, ip_address);
        if (peer->ip_address == ip_address) break;
    }
    if (peer == global_list.end()) {
        xtr_trace(
            "QKRVGLCD: globalPeerUp() Peer Connection from Invalid Peer denied, ip_address = %x",
            ip_address);
        // Thrown before any record has changed, so an unknown address leaves the table as it was.
        throw IoException();
    }
    // Checked ahead of the replacement below, so a refused connection does not disturb the link
    // already recorded. The peer's own standing link is no rival, since vportRival skips equal
    // addresses.
    if (const GlobalPeerRecord* rival = vportRival(*peer)) {
        noteVportCollision(*peer, *rival);
        PeerCounters::linkRefused(
            ip_address, "refused: its vports collide with those of " + consoleName(*rival));
        // clang-format off
        xtr_trace("QKRVGLCD: globalPeerUp() Peer Connection from %s refused, its vports collide with those of %s", peer->string_address.c_str(), consoleName(*rival).c_str());
        // clang-format on
        throw IoException();
    }
    clearVportCollision(*peer);
    // If the record already holds this client number, it is the same connection coming up and must
    // not be torn down.
    if (peer->client_number != 0 && peer->client_number != client_number) {
        replaceStandingConnection(*peer);
    }
    // Set only after the old link is gone: its departure finds the record by the old number and
    // then clears it, which would wipe the new one.
    peer->client_number = client_number;
    peer->status = status;
    xtr_trace("QKRVGLCD: globalPeerUp() Peer Connection from ip_address = %s (%x) came up.",
              peer->string_address.c_str(), ip_address);
    sys_event.logTolmUpEvent(peer->string_address);
    // Needs the up status set above. No rival was up when vportRival was asked, so the links ended
    // here are ones still being made.
    letGoOfVportRivals(*peer);

    // The peer hears everything local over this connection only; the MTMS closes the burst.
    for (const VportRecord& record : local_peer.vport_list) {
        auto message = std::make_unique<Message>();
        // Any type other than BPA_CLIENT is announced as a CSP.
        message->kvVportAsync(record.client_type == BPA_CLIENT ? BPA_UP_ASYNC : CSP_UP_ASYNC,
                              record.vport);
        sendAsyncToGlobalPeer(std::move(message), KV_SERVER, client_number);
    }
    // Copied first: a failed send drops the connection, and what its departure withdraws may
    // take local registrations out of the list under this walk.
    std::vector<RegListRecord> local_registrations;
    for (const RegListRecord& record : reg_list) {
        // Only registrations made at this console are sent; those learned from other peers are
        // left out.
        if (record.kv_address == local_peer.ip_address) local_registrations.push_back(record);
    }
    for (const RegListRecord& record : local_registrations) {
        auto message = std::make_unique<Message>();
        record.toPayload(*message);
        message->kvGlobalRegUpAsync();
        sendAsyncToGlobalPeer(std::move(message), KV_SERVER, client_number);
    }
    auto message = std::make_unique<Message>();
    message->kvMtmsAsync(mtms);
    sendAsyncToGlobalPeer(std::move(message), KV_SERVER, client_number);
}

void GlobalConfig::globalPeerDown(unsigned int client_number) {
    auto peer = findPeerByClient(client_number);
    if (peer == global_list.end()) {
        xtr_trace("QKRVGLCD: GlobalConfig::globalPeerDown() could not find client = %d",
                  client_number);
        return;
    }
    // Must read the status before the switch below overwrites it. A link that was up counts as
    // lost, a pending one as a failed attempt, and a waiting peer as neither.
    if (peer->status == INBOUND_CONNECTION || peer->status == OUTBOUND_CONNECTION) {
        sys_event.logTolmDownEvent(peer->string_address);
        PeerCounters::connectionLost(peer->ip_address);
    } else if (peer->status == CONNECTION_PENDING) {
        PeerCounters::connectFailed(peer->ip_address, "closed before it was up");
    }
    // Falls back to the waiting state of the same direction, so the side that opens the connection
    // stays the one chosen in addPeerConnection. A pending connection belongs to the opening side.
    switch (peer->status) {
        case OUTBOUND_CONNECTION:
        case WAITING_TO_CONNECT:
        case CONNECTION_PENDING:
            peer->status = WAITING_TO_CONNECT;
            break;
        case INBOUND_CONNECTION:
        case WAITING_FOR_CONNECT:
            peer->status = WAITING_FOR_CONNECT;
            break;
        default:
            xtr_trace("QKRVGLCD: GlobalConfig::globalPeerDown() invalid peer status = %d",
                      peer->status);
    }
    xtr_trace("QKRVGLCD: globalPeerDown() Peer Connection from ip_address = %s (%x) went down.",
              peer->string_address.c_str(), peer->ip_address);
    while (!peer->vport_list.empty()) {
        // Copied because the withdrawal may remove the very entry it was read from.
        const VportRecord record = peer->vport_list.front();
        const size_t before = peer->vport_list.size();
        remoteVportDown(client_number, record.vport, record.client_type);
        // A record withdrawal refused (an unknown type) must not stall the loop.
        if (peer->vport_list.size() == before) peer->vport_list.pop_front();
    }
    // The flags collect what the loop finds, so each master class gets at most one update, sent
    // once the withdrawals are done. Two lost records with KV_ZOR_MASTER lead to a single ZOR
    // update.
    bool zor_master_lost = false;
    bool el_master_lost = false;
    for (auto record = reg_list.begin(); record != reg_list.end();) {
        if (record->kv_address != peer->ip_address) {
            ++record;
            continue;
        }
        xtr_trace("QKRVGLCD: globalPeerDown ZOR_MASTER %x, %x, %x ", record->reg_mask,
                  record->reg_mask & KV_ZOR_MASTER, KV_ZOR_MASTER);
        xtr_trace("QKRVGLCD: globalPeerDown EL_MASTER %x, %x, %x ", record->reg_mask,
                  record->reg_mask & KV_EL_MASTER, KV_EL_MASTER);
        zor_master_lost |= (record->reg_mask & KV_ZOR_MASTER) != 0;
        el_master_lost |= (record->reg_mask & KV_EL_MASTER) != 0;
        // The copy and the step forward both come before the withdrawal, which may erase this
        // element. Erasing from a std::list leaves iterators to other elements valid.
        const RegListRecord doomed = *record;
        ++record;
        remoteRegDown(&doomed, 1);
    }
    if (zor_master_lost) sendLocalRegListUpdate(KV_ZOR_MASTER);
    if (el_master_lost) sendLocalRegListUpdate(KV_EL_MASTER);
    // Cleared last, because the withdrawals above are made under this number. Afterwards 0 marks
    // the peer as having no link.
    peer->client_number = 0;
}
