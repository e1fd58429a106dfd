// The registration list, the master candidate lists and the distribution of asynchronous
// messages to local applications and peer daemons.

#include <algorithm>
#include <map>
#include <vector>

#include "core/ClientManager.h"
#include "core/KvException.h"
#include "core/TraceLog.h"
#include "global/GlobalConfig.h"
#include "global/GlobalCorrelator.h"

namespace {

// Keeps reg_list, the registrations of local and peer applications in start_time order, and tells
// both sides when it changes. A local registration is inserted or deleted first, then announced to
// the peer daemons, then followed by the candidate list of each master class it holds; a peer's
// registration only changes the list here. zor_regs and el_regs count the entries with each master
// bit, so entries have to come and go through insertRegistration and deleteRegistration. Messages
// for applications are sent by registration class. A failed local delivery feeds back into this
// path: the registration goes, the peers are told and the lists are sent again.
bool holds(const RegListRecord& record, unsigned int bits) {
    return (record.reg_mask & bits) != 0;
}

// Equal times give false, so insertRegistration puts a new record behind those that started at the
// same moment.
bool startsLater(const RegListRecord& record, const RegListRecord& than) {
    if (record.start_time.tv_sec != than.start_time.tv_sec) {
        return record.start_time.tv_sec > than.start_time.tv_sec;
    }
    return record.start_time.tv_usec > than.start_time.tv_usec;
}

}  // namespace

// Adds a new registration or merges a renewal into the one it repeats. Both exceptions are thrown
// before the list or a counter changes, so a refused record leaves no trace and callers need undo
// nothing.
void GlobalConfig::insertRegistration(const RegListRecord& reg_record) {
    // The class limit is tested first, so even a renewal is refused while the class is full.
    if ((holds(reg_record, KV_ZOR_MASTER) && zor_regs + 1 > MAX_CLIENT_REGS) ||
        (holds(reg_record, KV_EL_MASTER) && el_regs + 1 > MAX_CLIENT_REGS)) {
        xtr_trace("QKRVGLCD: insertRegistration() RegMaxExceededException");
        throw RegMaxExceededException();
    }
    RegListRecord* existing = nullptr;
    for (RegListRecord& record : reg_list) {
        if (record.ip_address != reg_record.ip_address) continue;
        if (record.sameRegistration(reg_record)) {
            existing = &record;
            // The search goes on past the match, because another registration from the same
            // ip_address may still hold the master class that this one claims, and that has to be
            // refused even for a renewal.
            continue;
        }
        if ((holds(record, KV_ZOR_MASTER) && holds(reg_record, KV_ZOR_MASTER)) ||
            (holds(record, KV_EL_MASTER) && holds(reg_record, KV_EL_MASTER))) {
            xtr_trace("QKRVGLCD: insertRegistration() RegDupException");
            throw RegDupException();
        }
    }
    if (existing == nullptr) {
        if (holds(reg_record, KV_ZOR_MASTER)) ++zor_regs;
        if (holds(reg_record, KV_EL_MASTER)) ++el_regs;
        // Finds the first entry that starts later and inserts before it. With entries at 5 s 100
        // us, 5 s 200 us and 6 s, a record of 5 s 200 us goes between the second and the third.
        auto position = reg_list.begin();
        while (position != reg_list.end() && !startsLater(*position, reg_record)) ++position;
        reg_list.insert(position, reg_record);
        return;
    }
    // A renewal counts only for a master bit that the entry lacks so far. Counting a bit it
    // already has would raise the counter twice for an entry that deleteRegistration later counts
    // down once.
    if (holds(reg_record, KV_ZOR_MASTER) && !holds(*existing, KV_ZOR_MASTER)) ++zor_regs;
    if (holds(reg_record, KV_EL_MASTER) && !holds(*existing, KV_EL_MASTER)) ++el_regs;
    // Bits are only added, and the entry keeps its start_time and its place in the order.
    existing->reg_mask |= reg_record.reg_mask;
}

// The counters are lowered while the record still exists, since erase ends its life. Returns the
// iterator after the erased entry, so a caller can go on walking the list.
GlobalConfig::RegList_t::iterator GlobalConfig::deleteRegistration(RegList_t::iterator reg_itr) {
    if (holds(*reg_itr, KV_ZOR_MASTER)) --zor_regs;
    if (holds(*reg_itr, KV_EL_MASTER)) --el_regs;
    return reg_list.erase(reg_itr);
}

// Finds the entry by owning console and client together, because client_id alone is not compared
// across consoles. Returns a copy, which callers use to announce the removal after the entry is
// gone; throws ClientNotFoundException if no entry matches.
RegListRecord GlobalConfig::deleteRegistration(unsigned int server_address,
                                               unsigned int client_number) {
    for (auto record = reg_list.begin(); record != reg_list.end(); ++record) {
        if (record->kv_address == server_address && record->client_id == client_number) {
            const RegListRecord removed = *record;
            deleteRegistration(record);
            return removed;
        }
    }
    throw ClientNotFoundException();
}

// Registers a local application, announces it to the peers and answers with the candidate list of
// each master class asked for. An exception from insertRegistration passes to the caller before
// anything has been sent.
void GlobalConfig::localRegUp(const Message& request, RegListRecord reg_record) {
    // Marks the record as owned by this console, whatever the caller filled in. localRegDown and
    // sendAsyncToLocalList find local registrations by this address.
    reg_record.kv_address = local_peer.ip_address;
    insertRegistration(reg_record);
    auto announcement = std::make_unique<Message>();
    reg_record.toPayload(*announcement);
    announcement->kvGlobalRegUpAsync();
    // Class mask 0 addresses the peer daemon itself, not the applications registered with it.
    sendAsyncToGlobalPeers(std::move(announcement), 0);
    const struct {
        unsigned int master_class;
        unsigned char response_minor;
    } masters[] = {{KV_ZOR_MASTER, REG_ZOR_RESPONSE}, {KV_EL_MASTER, REG_EL_RESPONSE}};
    // A record with both master bits gets two answers, one per class. Each is built on a fresh
    // copy of the request, because sending gives the message away.
    for (const auto& master : masters) {
        if (!holds(reg_record, master.master_class)) continue;
        auto answer = std::make_unique<Message>(request);
        buildRegListMessage(*answer, master.master_class);
        answer->kvRegisterResponse(master.response_minor);
        // The answer goes to every master of the class, here and on the peers. The new
        // registration is in the list by now, so the applicant is among the receivers.
        sendAsyncToGlobalList(std::move(answer), master.master_class);
    }
    xtr_trace("QKRVGLCD: localRegUp for client_id = %d, reg_mask = %x", reg_record.client_id,
              reg_record.reg_mask);
}

// Withdraws a local application's registration and tells the peers. A client with no registration,
// or one already withdrawn after a failed delivery, ends at the catch without any message.
void GlobalConfig::localRegDown(const unsigned int& source_number) {
    // Copied first: the reference may name a field of the object being torn down.
    const unsigned int client_number = source_number;
    RegListRecord removed;
    try {
        removed = deleteRegistration(local_peer.ip_address, client_number);
    } catch (ClientNotFoundException&) {
        xtr_trace("QKRVGLCD: ClientNotFoundException in localRegDown");
        return;
    }
    auto announcement = std::make_unique<Message>();
    removed.toPayload(*announcement);
    announcement->kvGlobalRegDownAsync();
    sendAsyncToGlobalPeers(std::move(announcement), 0);
    // Comes after the removal, so the lists no longer name the departed application. Only the
    // master bits of the mask matter here; a plain listener's departure sends no list.
    sendRegListUpdate(removed.reg_mask);
    xtr_trace("QKRVGLCD: localRegDown for client_id = %d, reg_mask = %x", client_number,
              removed.reg_mask);
}

// Each peer has a share of MAX_REMOTE_REGS_PER_PEER registrations of its own. A peer speaks for
// its own applications only (the link drops records naming another console), so the records
// a peer holds are those with its address.
void GlobalConfig::remoteRegUp(const RegListRecord* reg_record_ptr, int number_of_records) {
    // Caches the registrations held per kv_address, so that reg_list is counted once for each
    // address in the batch and not once for each record.
    std::map<unsigned int, size_t> held;
    for (int i = 0; i < number_of_records; ++i) {
        const unsigned int kv_address = reg_record_ptr[i].kv_address;
        auto share = held.find(kv_address);
        if (share == held.end()) {
            size_t count = 0;
            for (const RegListRecord& record : reg_list) {
                if (record.kv_address == kv_address) ++count;
            }
            share = held.emplace(kv_address, count).first;
        }
        // Tested before insertRegistration, so at the limit a record is skipped even if it would
        // only renew an existing entry.
        if (share->second >= MAX_REMOTE_REGS_PER_PEER) {
            // clang-format off
            xtr_trace("QKRVGLCD: remoteRegUp ignored a registration of kv_address = %x, that peer holds %zu already.", kv_address, share->second);
            // clang-format on
            continue;
        }
        const size_t before = reg_list.size();
        // Caught inside the loop, so one refused record does not stop the rest of the batch.
        try {
            insertRegistration(reg_record_ptr[i]);
        } catch (RegDupException&) {
            xtr_trace("QKRVGLCD: RegDupException in remoteRegUp.");
        } catch (RegMaxExceededException&) {
            xtr_trace("QKRVGLCD: RegMaxExceededException in remoteRegUp.");
        }
        // Growth of the list tells the outcome: 1 for a new entry, 0 for a renewal or a refusal.
        // insertRegistration never shrinks the list, so the unsigned subtraction cannot wrap.
        share->second += reg_list.size() - before;
    }
}

// Withdraws the registration named by the first record; the count only guards against an empty
// array. No candidate list is sent from here, since localRegDown sends its lists to the peers as
// well.
void GlobalConfig::remoteRegDown(const RegListRecord* reg_record_ptr, int number_of_records) {
    if (number_of_records < 1) return;
    try {
        const RegListRecord removed =
            deleteRegistration(reg_record_ptr->kv_address, reg_record_ptr->client_id);
        xtr_trace("QKRVGLCD: remoteRegDown for kv_address = %x, client_id = %x, reg_mask = %x",
                  removed.kv_address, removed.client_id, removed.reg_mask);
    } catch (ClientNotFoundException&) {
        xtr_trace("QKRVGLCD: ClientNotFoundException in remoteRegDown");
    }
}

// Writes the candidates of one master class in start_time order. Callers pass exactly one master
// bit: any value other than KV_ZOR_MASTER is measured with el_regs.
void GlobalConfig::buildRegListMessage(Message& msg, unsigned int reg_mask) {
    const unsigned int entries = reg_mask == KV_ZOR_MASTER ? zor_regs : el_regs;
    // The size is worked out from the counter before anything is written, which relies on the
    // counters matching the list. A list that would fill the payload exactly is refused too.
    if (entries * RegListRecord::LIST_ENTRY_SIZE >= BaseMessage::PAYLOAD_CAPACITY) {
        xtr_trace("QKRVGLCD: GlobalConfig::buildRegListMessage list too large for payload.");
        return;
    }
    // localRegUp passes a copy of the request, whose own payload length must not stay in front of
    // the entries.
    msg.payload_len = 0;
    for (const RegListRecord& record : reg_list) {
        if ((record.reg_mask & reg_mask) == reg_mask) record.appendListEntry(msg);
    }
}

void GlobalConfig::sendCandidateList(unsigned int master_class, bool to_peers_too) {
    auto message = std::make_unique<Message>();
    buildRegListMessage(*message, master_class);
    message->kvRegListAsync(master_class == KV_ZOR_MASTER ? ZOR_LIST_ASYNC : EL_LIST_ASYNC);
    if (to_peers_too) {
        sendAsyncToGlobalList(std::move(message), master_class);
    } else {
        sendAsyncToLocalList(std::move(message), master_class);
    }
}

// Sends the list of each master class in the mask to all consoles; other bits are ignored.
void GlobalConfig::sendRegListUpdate(unsigned int reg_mask) {
    if ((reg_mask & KV_ZOR_MASTER) != 0) {
        xtr_trace("QKRVGLCD: Sending out a KV_ZOR_MASTER reglist update.");
        xtr_trace("QKRVGLCD: reg_mask = %x, zor_mask_check = %x, KV_ZOR_MASTER = %x", reg_mask,
                  reg_mask & KV_ZOR_MASTER, KV_ZOR_MASTER);
        sendCandidateList(KV_ZOR_MASTER, true);
    }
    if ((reg_mask & KV_EL_MASTER) != 0) {
        xtr_trace("QKRVGLCD: Sending out a KV_EL_MASTER reglist update.");
        xtr_trace("QKRVGLCD: reg_mask = %x, el_mask_check = %x, KV_EL_MASTER = %x", reg_mask,
                  reg_mask & KV_EL_MASTER, KV_EL_MASTER);
        sendCandidateList(KV_EL_MASTER, true);
    }
}

// Does the same as sendRegListUpdate for this console's applications only; the peers get nothing.
void GlobalConfig::sendLocalRegListUpdate(unsigned int reg_mask) {
    if ((reg_mask & KV_ZOR_MASTER) != 0) {
        xtr_trace("QKRVGLCD: Sending out a local KV_ZOR_MASTER reglist update.");
        xtr_trace("QKRVGLCD: reg_mask = %x, zor_mask_check = %x, KV_ZOR_MASTER = %x", reg_mask,
                  reg_mask & KV_ZOR_MASTER, KV_ZOR_MASTER);
        sendCandidateList(KV_ZOR_MASTER, false);
    }
    if ((reg_mask & KV_EL_MASTER) != 0) {
        xtr_trace("QKRVGLCD: Sending out a local KV_EL_MASTER reglist update.");
        xtr_trace("QKRVGLCD: reg_mask = %x, el_mask_check = %x, KV_EL_MASTER = %x", reg_mask,
                  reg_mask & KV_EL_MASTER, KV_EL_MASTER);
        sendCandidateList(KV_EL_MASTER, false);
    }
}

// Of two daemons that have just exchanged their registrations, the lower-addressed one
// re-sends both candidate lists to every console.
void GlobalConfig::peerConnectionRegBroadcast(unsigned int peer_address) {
    // The strict comparison makes exactly one of the two daemons send: with 0x0A000001 and
    // 0x0A000002 the first does, and the second stays quiet.
    if (local_peer.ip_address < peer_address) sendRegListUpdate(KV_ZOR_MASTER + KV_EL_MASTER);
}

void GlobalConfig::sendAsyncToGlobalList(MessagePtr msg_ptr, unsigned int reg_mask) {
    // Copied before the peers' turn, because that call takes the message and gives it a peer
    // trailer and the type KV_ASYNC_MSG, neither of which belongs in the local copy.
    auto local_copy = std::make_unique<Message>(*msg_ptr);
    sendAsyncToGlobalPeers(std::move(msg_ptr), reg_mask);
    sendAsyncToLocalList(std::move(local_copy), reg_mask);
}

void GlobalConfig::prepareAsyncTrailer(Message& msg, unsigned int reg_mask) const {
    msg.setMessageType(KV_ASYNC_MSG);
    std::fill(msg.trailer, msg.trailer + GLOBAL_TRAILER_SIZE, 0);
    GlobalCorrelator::forAsync(reg_mask).toTrailer(msg);
}

void GlobalConfig::sendAsyncToGlobalPeers(MessagePtr msg_ptr, unsigned int reg_mask) {
    prepareAsyncTrailer(*msg_ptr, reg_mask);
    bool taken = false;
    // A failed send only changes a record's fields (through the peer's departure), never the
    // list itself, so the walk stays valid.
    for (GlobalPeerRecord& peer : global_list) {
        // Only these two states mean an established link; the other entries are passed over.
        if (peer.status != INBOUND_CONNECTION && peer.status != OUTBOUND_CONNECTION) continue;
        try {
            // Each peer gets its own copy, since sendToClient takes ownership. The original is
            // freed on return.
            client_manager.sendToClient(std::make_unique<Message>(*msg_ptr), 0, peer.client_number);
            taken = true;
        } catch (ClientNotFoundException&) {
            xtr_trace("QKRVGLCD: Unexpected missing GlobalPeer in sendAsyncToGlobalPeers()");
        }
    }
    if (!taken) {
        xtr_trace(
            "QKRVCLMD: ClientManager::sendAsyncToGlobalPeers() empty Remote list, dropped "
            "async.");
    }
}

// Sends to one peer link chosen by the caller, without looking at its status. The message is used
// up even if the client is missing.
void GlobalConfig::sendAsyncToGlobalPeer(MessagePtr msg_ptr, unsigned int reg_mask,
                                         unsigned int client_number) {
    prepareAsyncTrailer(*msg_ptr, reg_mask);
    try {
        client_manager.sendToClient(std::move(msg_ptr), 0, client_number);
    } catch (ClientNotFoundException&) {
        xtr_trace("QKRVGLCD: Unexpected missing GlobalPeer in sendAsyncToGlobalPeer()");
    }
}

// The receivers are chosen before the first delivery: a failed delivery deletes its client,
// whose registration may leave the list (and candidate lists may be re-sent) under this walk.
// A receiver whose registration has gone meanwhile is skipped; none is visited twice.
void GlobalConfig::sendAsyncToLocalList(MessagePtr msg_ptr, unsigned int reg_mask) {
    struct Receiver {
        // The mask is kept along with the id, because the registration may already be gone when a
        // failed delivery has to name the classes it affects.
        unsigned int client_id;
        unsigned int reg_mask;
    };
    std::vector<Receiver> receivers;
    for (const RegListRecord& record : reg_list) {
        // One shared bit is enough, so a mask of master and listen bits reaches both kinds of
        // registration. An empty mask reaches nobody.
        if (record.kv_address == local_peer.ip_address && (record.reg_mask & reg_mask) != 0) {
            receivers.push_back({record.client_id, record.reg_mask});
        }
    }
    auto stillRegistered = [this](unsigned int client_id) {
        for (const RegListRecord& record : reg_list) {
            if (record.kv_address == local_peer.ip_address && record.client_id == client_id) {
                return true;
            }
        }
        return false;
    };
    bool delivered = false;
    unsigned int lost_classes = 0;
    for (const Receiver& receiver : receivers) {
        if (!stillRegistered(receiver.client_id)) continue;
        try {
            client_manager.sendToClient(std::make_unique<Message>(*msg_ptr), 0, receiver.client_id);
            delivered = true;
        } catch (ClientNotFoundException&) {
            xtr_trace(
                "QKRVGLCD: GlobalConfig::sendAsyncToLocalList() ClientNotFoundException, "
                "client_id = %d",
                receiver.client_id);
            // Collected over the whole walk, so several lost clients lead to one update per class
            // and not one each.
            lost_classes |= receiver.reg_mask;
            // A registration whose client is gone must not be tried again by the candidate
            // list update below, or the update would fail on it for ever. The peers hold a
            // copy of it and are told, as localRegDown would have told them: a client whose
            // deletion waits for the end of its own input finds nothing left to withdraw.
            if (stillRegistered(receiver.client_id)) {
                const RegListRecord removed =
                    deleteRegistration(local_peer.ip_address, receiver.client_id);
                auto announcement = std::make_unique<Message>();
                removed.toPayload(*announcement);
                announcement->kvGlobalRegDownAsync();
                sendAsyncToGlobalPeers(std::move(announcement), 0);
            }
        }
    }
    if (!delivered) {
        xtr_trace(
            "QKRVGLCD: GlobalConfig::sendAsyncToLocalList() empty Local list, dropped async.");
    }
    // This can lead back into this method through the candidate list. It comes to an end because
    // each round that fails has taken at least one registration off the list.
    if (lost_classes != 0) sendRegListUpdate(lost_classes);
}
