// Vport numbering, routing to a vport or a client, device up and down, and the query answers.

#include <cstring>

#include "core/ClientManager.h"
#include "core/KvException.h"
#include "core/TraceLog.h"
#include "events/KvSysEvent.h"
#include "global/GlobalConfig.h"

namespace {

// Tracks the vports of this console and its peers, routes messages by vport or client number, and
// writes query answers into the payload of the query itself. The bits of a vport under LOCAL_MASK
// tell which console owns it, and those under GLOBAL_MASK index vport_table, which serves this
// console's own vports. Device changes update the records first and are then announced, local ones
// to all consoles and remote ones to local applications only. Routing reads vport_table or the
// peer's status, while the query answers read the vport lists, so the table and the local list
// have to change together.
void putWord(Message& msg, int index, unsigned int value) {
    std::memcpy(msg.payload + index * 4, &value, 4);
}

}  // namespace

// Returns the first match whatever its status, or end(), which callers must test before using the
// result.
GlobalConfig::GlobalList_t::iterator GlobalConfig::findPeerByAddress(unsigned int ip_address) {
    for (auto peer = global_list.begin(); peer != global_list.end(); ++peer) {
        if (peer->ip_address == ip_address) return peer;
    }
    return global_list.end();
}

GlobalConfig::GlobalList_t::iterator GlobalConfig::findPeerByClient(unsigned int client_number) {
    for (auto peer = global_list.begin(); peer != global_list.end(); ++peer) {
        if (peer->client_number == client_number) return peer;
    }
    return global_list.end();
}

// Records a local device and announces it to KV_SERVER registrations on every console. Any type
// other than BPA_CLIENT is announced as a CSP.
void GlobalConfig::localVportUp(unsigned int client_number, unsigned int vport_number,
                                ClientType client_type, const std::string& port_name) {
    VportRecord& entry = vport_table[vport_number & GLOBAL_MASK];
    // The slot serves sendToVport, and the list entry below serves the query answers;
    // localVportDown clears both.
    entry = {vport_number, client_type, client_number};
    local_peer.vport_list.push_back(entry);
    auto message = std::make_unique<Message>();
    if (client_type == BPA_CLIENT) {
        message->kvVportAsync(BPA_UP_ASYNC, vport_number);
        sys_event.logLocalBpaUpEvent(port_name, vport_number);
        xtr_trace("QKRVGLCD: LOCAL_VPORT_UP_BPA client = %d, vport = %x", client_number,
                  vport_number);
    } else {
        message->kvVportAsync(CSP_UP_ASYNC, vport_number);
        sys_event.logLocalCspUpEvent(port_name, vport_number);
        xtr_trace("QKRVGLCD: LOCAL_VPORT_UP_CSP client = %d, vport = %x", client_number,
                  vport_number);
    }
    sendAsyncToGlobalList(std::move(message), KV_SERVER);
}

void GlobalConfig::localVportDown(unsigned int client_number, unsigned int vport_number,
                                  ClientType client_type, const std::string& port_name) {
    vport_table[vport_number & GLOBAL_MASK] = VportRecord{};
    for (auto record = local_peer.vport_list.begin(); record != local_peer.vport_list.end();
         ++record) {
        if (record->vport == vport_number) {
            local_peer.vport_list.erase(record);
            // Leaving at once is needed as well as quick: erase has made the iterator invalid, so
            // the loop must not advance it.
            break;
        }
    }
    auto message = std::make_unique<Message>();
    if (client_type == BPA_CLIENT) {
        message->kvVportAsync(BPA_DOWN_ASYNC, vport_number);
        sys_event.logLocalBpaDownEvent(port_name, vport_number);
        xtr_trace("QKRVGLCD: LOCAL_VPORT_DOWN_BPA client = %d, vport = %x", client_number,
                  vport_number);
    } else {
        message->kvVportAsync(CSP_DOWN_ASYNC, vport_number);
        sys_event.logLocalCspDownEvent(port_name, vport_number);
        xtr_trace("QKRVGLCD: LOCAL_VPORT_DOWN_CSP client = %d, vport = %x", client_number,
                  vport_number);
    }
    sendAsyncToGlobalList(std::move(message), KV_SERVER);
}

// A peer's device is announced to local applications only: every peer hears of it from its
// owner.
void GlobalConfig::remoteVportUp(unsigned int client_number, unsigned int vport_number,
                                 ClientType client_type) {
    // All checks come before the first change, so an announcement that is refused leaves no
    // record, no event and no message. The type is tested here because the code below treats
    // everything that is not a BPA as a CSP.
    if (client_type != CSP_CLIENT && client_type != BPA_CLIENT) {
        xtr_trace("QKRVGLCD: remoteVportUp unknown client_type = %d", client_type);
        return;
    }
    auto peer = global_list.begin();
    for (; peer != global_list.end(); ++peer) {
        xtr_trace("QKRVGLCD: remoteVportUp current client = %d, target client = %d.",
                  peer->client_number, client_number);
        if (peer->client_number == client_number) break;
    }
    if (peer == global_list.end()) {
        xtr_trace("QKRVGLCD: remoteVportUp could not find matching global peer for client = %d.",
                  client_number);
        return;
    }
    // While another console has the same vport base, a vport number would not tell which of the
    // two is meant, so this peer's devices are not recorded.
    if (const GlobalPeerRecord* rival = vportRival(*peer)) {
        xtr_trace("QKRVGLCD: remoteVportUp ignored vport %x of %s, whose vports are those of %s.",
                  vport_number, peer->string_address.c_str(), consoleName(*rival).c_str());
        return;
    }
    // A console numbers its devices from its own address only; a vport from another would
    // name a device of some other console, or of this one.
    if ((vport_number & LOCAL_MASK) != vportBase(peer->ip_address)) {
        // clang-format off
        xtr_trace("QKRVGLCF: remoteVportUp ignored vport %x of %s: a console announces the vports of its own address only (%x).", vport_number, peer->string_address.c_str(), vportBase(peer->ip_address));
        // clang-format on
        return;
    }
    // A console has at most MAX_LOCAL_VPORTS lines; a peer that announces more is not believed.
    if (peer->vport_list.size() >= static_cast<size_t>(MAX_LOCAL_VPORTS)) {
        xtr_trace(
            "QKRVGLCD: remoteVportUp ignored vport %x, peer client = %d has %d vports already.",
            vport_number, client_number, MAX_LOCAL_VPORTS);
        return;
    }
    // Kept with the peer and not in vport_table, whose slots are indexed without the console part:
    // a peer's vport could otherwise overwrite a local one with the same low bits.
    peer->vport_list.push_back({vport_number, client_type, client_number});
    auto message = std::make_unique<Message>();
    if (client_type == BPA_CLIENT) {
        message->kvVportAsync(BPA_UP_ASYNC, vport_number);
        sys_event.logRemoteBpaUpEvent(peer->string_address, vport_number);
        xtr_trace("QKRVGLCD: REMOTE_VPORT_UP_BPA client = %x, vport = %x", client_number,
                  vport_number);
    } else {
        message->kvVportAsync(CSP_UP_ASYNC, vport_number);
        sys_event.logRemoteCspUpEvent(peer->string_address, vport_number);
        xtr_trace("QKRVGLCD: REMOTE_VPORT_UP_CSP client = %x, vport = %x", client_number,
                  vport_number);
    }
    sendAsyncToLocalList(std::move(message), KV_SERVER);
}

void GlobalConfig::remoteVportDown(unsigned int client_number, unsigned int vport_number,
                                   ClientType client_type) {
    if (client_type != CSP_CLIENT && client_type != BPA_CLIENT) {
        xtr_trace("QKRVGLCD: remoteVportDown unknown client_type = %d", client_type);
        return;
    }
    auto peer = findPeerByClient(client_number);
    if (peer == global_list.end()) {
        xtr_trace("QKRVGLCD: remoteVportDown could not find matching global peer.");
        return;
    }
    auto record = peer->vport_list.begin();
    while (record != peer->vport_list.end() && record->vport != vport_number) ++record;
    // A vport that remoteVportUp refused was never listed, so its down message ends here and
    // applications do not hear of a device going down that they never saw come up.
    if (record == peer->vport_list.end()) {
        xtr_trace("QKRVGLCD: remoteVportDown could not find vport.");
        return;
    }
    // Erased before the announcement, so an application that queries in reply no longer finds the
    // vport.
    peer->vport_list.erase(record);
    auto message = std::make_unique<Message>();
    if (client_type == BPA_CLIENT) {
        message->kvVportAsync(BPA_DOWN_ASYNC, vport_number);
        sys_event.logRemoteBpaDownEvent(peer->string_address, vport_number);
        xtr_trace("QKRVGLCD: REMOTE_VPORT_DOWN_BPA client = %x, vport = %x", client_number,
                  vport_number);
    } else {
        message->kvVportAsync(CSP_DOWN_ASYNC, vport_number);
        sys_event.logRemoteCspDownEvent(peer->string_address, vport_number);
        xtr_trace("QKRVGLCD: REMOTE_VPORT_DOWN_CSP client = %x, vport = %x", client_number,
                  vport_number);
    }
    sendAsyncToLocalList(std::move(message), KV_SERVER);
}

// Delivers to the local client that owns the vport, or forwards to the console that does. When no
// route exists, the exception carries the message back, so the caller still has it to answer with.
void GlobalConfig::sendToVport(MessagePtr msg_ptr, unsigned int source_number, unsigned int vport,
                               ClientType client_type) {
    const unsigned int local = vport & GLOBAL_MASK;
    const unsigned int global = vport & LOCAL_MASK;
    const unsigned int own = getGlobalVport();
    // This slot means something only if the vport is this console's own. For a peer's vport it is
    // merely traced, and may describe an unrelated local device with the same low bits.
    const VportRecord& entry = vport_table[local];
    xtr_trace(
        "QKRVGLCD: sendToVport local = %x, global = %x, peer_global = %x, vport = %x, type = %x",
        local, global, own, vport, client_type);
    xtr_trace("QKRVGLCD: sendToVport .client_number = %x, .vport = %x, .client_type = %x",
              entry.client_number, entry.vport, entry.client_type);
    if (global == own) {
        // Besides an empty slot, this refuses a slot that was filled for another full vport number
        // and a device of the wrong type, so a request meant for a BPA never reaches a CSP.
        if (entry.client_number == 0 || entry.vport != vport || entry.client_type != client_type) {
            throw ClientNotFoundException(std::move(msg_ptr));
        }
        client_manager.sendToClient(std::move(msg_ptr), source_number, entry.client_number);
        return;
    }
    // Of the peers that share this global part, at most one is up: that one is meant.
    auto peer = global_list.end();
    for (auto candidate = global_list.begin(); candidate != global_list.end(); ++candidate) {
        if (vportBase(candidate->ip_address) != global) continue;
        // The first match is only a fallback, replaced as soon as one that is up turns up. With a
        // first match that is down and a second that is up, the second is taken; if both are down,
        // the first stays and the status test below refuses the request.
        if (peer == global_list.end()) peer = candidate;
        if (candidate->status == INBOUND_CONNECTION || candidate->status == OUTBOUND_CONNECTION) {
            peer = candidate;
            break;
        }
    }
    if (peer == global_list.end()) throw ClientNotFoundException(std::move(msg_ptr));
    if (peer->status == LOCAL_PEER) {
        xtr_trace("QKRVGLCD: sendToVport() unexpected case.");
        return;  // dropped with msg_ptr
    }
    // Refused even if the link is up, since the vport could equally mean a device of the colliding
    // console.
    if (const GlobalPeerRecord* rival = vportRival(*peer)) {
        xtr_trace("QKRVGLCD: sendToVport() refused vport %x: peer %s collides with %s", vport,
                  peer->string_address.c_str(), consoleName(*rival).c_str());
        throw ClientNotFoundException(std::move(msg_ptr));
    }
    // A connection still being made, or still waiting for the peer's connection-up message,
    // cannot carry a request yet: it is refused at once, as for a peer that is down.
    if (peer->status != INBOUND_CONNECTION && peer->status != OUTBOUND_CONNECTION) {
        xtr_trace("QKRVGLCD: sendToVport() peer %s is not up, status = %d",
                  peer->string_address.c_str(), peer->status);
        throw ClientNotFoundException(std::move(msg_ptr));
    }
    // Only a forwarded message is given the peer link's type and header length; one for a local
    // client keeps what it came with.
    msg_ptr->setMessageType(KV_REQUEST_MSG);
    msg_ptr->header_len = KV_HEADER_SIZE;
    client_manager.sendToClient(std::move(msg_ptr), source_number, peer->client_number);
}

// Whatever would reach a local master application is shared with every master and listener
// of its class on every console, the master included.
void GlobalConfig::sendToClient(MessagePtr msg_ptr, unsigned int source_number,
                                unsigned int target_number) {
    // Set before the routes part, so the message names its source and target on each of the three
    // ways out: peer link, shared list and single client.
    msg_ptr->setSourceClient(source_number);
    msg_ptr->setTargetClient(target_number);
    // Peers are looked up first, and their messages are not shared. Zero is kept out of the
    // search, so a peer record with client_number 0 cannot match it by accident.
    if (target_number != 0 && findPeerByClient(target_number) != global_list.end()) {
        msg_ptr->setMessageType(msg_ptr->kvIsRequest() ? KV_REQUEST_MSG : KV_RESPONSE_MSG);
        client_manager.sendToClient(std::move(msg_ptr), source_number, target_number);
        return;
    }
    const RegListRecord* master = nullptr;
    // The classes are tried in this order and the first hit ends the search, so for a client that
    // is master of both, the message is shared within the ZOR class only.
    for (unsigned int master_class : {KV_ZOR_MASTER, KV_EL_MASTER}) {
        for (const RegListRecord& record : reg_list) {
            if (record.kv_address == local_peer.ip_address && record.client_id == target_number &&
                (record.reg_mask & master_class) != 0) {
                master = &record;
                break;
            }
        }
        if (master == nullptr) continue;
        // sendAsyncToLocalList accepts any shared bit, so the pair reaches masters and listeners
        // alike.
        const unsigned int share_mask = master_class == KV_ZOR_MASTER
                                            ? KV_ZOR_MASTER | KV_ZOR_LISTEN
                                            : KV_EL_MASTER | KV_EL_LISTEN;
        sendAsyncToGlobalList(std::move(msg_ptr), share_mask);
        return;
    }
    // Reached by targets that are neither a peer nor a local master; they alone get the message.
    client_manager.sendToClient(std::move(msg_ptr), source_number, target_number);
}

// Stores what buildQueryTolmMTMSResponse later answers for this peer. An address without a record
// changes nothing.
void GlobalConfig::setPeerMtms(unsigned int ip_address, const std::string& peer_mtms) {
    for (GlobalPeerRecord& peer : global_list) {
        xtr_trace("QKRVGLCD: globalPeerUp() current_address = %x, target_address = %x",
                  peer.ip_address, ip_address);
        if (peer.ip_address == ip_address) {
            peer.mtms = peer_mtms;
            return;
        }
    }
}

// Appends the vports of one type, starting at word `count`, which runs on across calls so that
// several lists can fill one payload. Returns false only if a matching vport found no room: with a
// limit of 500, exactly 500 matches return true, while a 501st returns false and leaves count at
// 500.
bool GlobalConfig::appendVports(Message& msg, const VportList_t& records, ClientType type,
                                int& count) {
    for (const VportRecord& record : records) {
        // The type is tested before the room, so records of the other type cannot make a full but
        // complete list look cut.
        if (record.client_type != type) continue;
        if (count == MAX_VPORTS_IN_PAYLOAD) return false;
        putWord(msg, count++, record.vport);
    }
    return true;
}

// A list longer than the payload holds is cut after the first 500 vports.
void GlobalConfig::buildVportListResponse(Message& msg, ClientType type, bool with_peers,
                                          unsigned char minor) {
    int count = 0;
    // This console's own vports come first, so they are the last to be lost when the list is cut.
    bool whole = appendVports(msg, local_peer.vport_list, type, count);
    if (with_peers) {
        for (const GlobalPeerRecord& peer : global_list) {
            if (!whole) break;
            // A refused peer's vports would be listed twice, under two consoles.
            if (peer.status != LOCAL_PEER && vportRival(peer) == nullptr) {
                whole = appendVports(msg, peer.vport_list, type, count);
            }
        }
    }
    if (!whole) {
        xtr_trace("QKRVGLCF: vport list cut to the first %d vports that fit the payload", count);
    }
    // Four bytes for each vport: three give a length of 12. No match gives 0, which is still a
    // normal response and not a failure.
    msg.payload_len = count * 4;
    msg.kvQueryVportResponse(minor);
}

void GlobalConfig::buildQueryBpaResponse(Message& msg) {
    buildVportListResponse(msg, BPA_CLIENT, false, QUERY_BPAS_RESPONSE);
}

void GlobalConfig::buildQueryCspResponse(Message& msg) {
    buildVportListResponse(msg, CSP_CLIENT, false, QUERY_CSPS_RESPONSE);
}

void GlobalConfig::buildQueryGlobalBpaResponse(Message& msg) {
    buildVportListResponse(msg, BPA_CLIENT, true, QUERY_GLOBAL_BPAS_RESPONSE);
}

void GlobalConfig::buildQueryGlobalCspResponse(Message& msg) {
    buildVportListResponse(msg, CSP_CLIENT, true, QUERY_GLOBAL_CSPS_RESPONSE);
}

// Lists this console's address first and then every entry of global_list, whether its link is up
// or not.
void GlobalConfig::buildQueryGlobalIPResponse(Message& msg) {
    int count = 0;
    putWord(msg, count++, local_peer.ip_address);
    for (const GlobalPeerRecord& peer : global_list) {
        // The count includes this console's own address, so one place fewer is left for the peers.
        // A longer list is cut without a trace message.
        if (count == MAX_VPORTS_IN_PAYLOAD) break;
        putWord(msg, count++, peer.ip_address);
    }
    msg.payload_len = count * 4;
    msg.kvQueryIPResponse();
}

// Answers for the one console whose address the query carries. The same message is query and
// answer, so the address has to be copied out before the first vport overwrites it.
void GlobalConfig::buildRemoteVportResponse(Message& msg, ClientType type,
                                            unsigned char response_minor,
                                            unsigned char failure_minor) {
    if (msg.payload_len > 4) {
        msg.kvRegisterFail(failure_minor, KV_INVALID_PAYLOAD);
        return;
    }
    unsigned int address = 0;
    std::memcpy(&address, msg.payload, 4);
    // This console's vports are kept in local_peer, so its own address is answered from there
    // before global_list is searched.
    if (address == local_peer.ip_address) {
        buildVportListResponse(msg, type, false, response_minor);
        return;
    }
    auto peer = findPeerByAddress(address);
    // An unknown address gets the failure minor, whereas a known peer without devices of this type
    // gets an empty list.
    if (peer == global_list.end()) {
        msg.kvRegisterFail(failure_minor, KV_INVALID_PAYLOAD);
        return;
    }
    int count = 0;
    if (!appendVports(msg, peer->vport_list, type, count)) {
        xtr_trace("QKRVGLCF: vport list cut to the first %d vports that fit the payload", count);
    }
    msg.payload_len = count * 4;
    msg.kvQueryVportResponse(response_minor);
}

void GlobalConfig::buildQueryRemoteBpaResponse(Message& msg) {
    buildRemoteVportResponse(msg, BPA_CLIENT, QUERY_REMOTE_BPAS_RESPONSE,
                             QUERY_REMOTE_BPAS_FAILURE);
}

void GlobalConfig::buildQueryRemoteCspResponse(Message& msg) {
    buildRemoteVportResponse(msg, CSP_CLIENT, QUERY_REMOTE_CSPS_RESPONSE,
                             QUERY_REMOTE_CSPS_FAILURE);
}

void GlobalConfig::buildQueryTolmMTMSResponse(Message& msg) {
    if (msg.payload_len > 4) {
        msg.kvRegisterFail(QUERY_TOLM_MTMS_FAILURE, KV_INVALID_PAYLOAD);
        return;
    }
    unsigned int address = 0;
    std::memcpy(&address, msg.payload, 4);
    // Points at the stored string, which is copied only once, into the payload below. It starts at
    // this console's own value and moves to the peer's if another address was asked for.
    const std::string* answer = &mtms;
    if (address != local_peer.ip_address) {
        auto peer = findPeerByAddress(address);
        if (peer == global_list.end()) {
            msg.kvRegisterFail(QUERY_TOLM_MTMS_FAILURE, KV_INVALID_PAYLOAD);
            return;
        }
        answer = &peer->mtms;
    }
    // One byte is held back for the terminator, so a longer text is cut and still ends in a zero
    // byte.
    const size_t length = std::min(answer->size(), size_t{BaseMessage::PAYLOAD_CAPACITY - 1});
    std::memcpy(msg.payload, answer->data(), length);
    msg.payload[length] = '\0';
    // The terminator counts towards the length: a text of 7 characters is copied to bytes 0 to 6,
    // byte 7 becomes zero, and payload_len is 8.
    msg.payload_len = static_cast<int>(length + 1);
    msg.kvQueryMtmsResponse();
}
