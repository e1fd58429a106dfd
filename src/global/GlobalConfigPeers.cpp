#include "core/ClientManager.h"
#include "core/KvException.h"
#include "core/TraceLog.h"
#include "global/GlobalConfig.h"

// Of every two consoles the one with the higher address opens the connection.
void GlobalConfig::addPeerConnection(GlobalList_t::iterator add_itr) {
    if (add_itr->ip_address == local_peer.ip_address) {
        add_itr->status = LOCAL_PEER;
        return;
    }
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
        for (const GlobalPeerRecord& peer : global_list) {
            if (peer.string_address == configured->string_address) {
                known = true;
                break;
            }
        }
        if (!known) addPeerConnection(configured);
    }
}

void GlobalConfig::removeDefunctPeers(GlobalList_t& config_peer_list) {
    auto peer = global_list.begin();
    while (peer != global_list.end()) {
        bool configured = false;
        for (const GlobalPeerRecord& record : config_peer_list) {
            if (record.string_address == peer->string_address) {
                configured = true;
                break;
            }
        }
        peer = configured ? std::next(peer) : removePeerConnection(peer);
    }
}

GlobalConfig::GlobalList_t::iterator GlobalConfig::removePeerConnection(
    GlobalList_t::iterator remove_itr) {
    if (remove_itr->client_number != 0) {
        try {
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
