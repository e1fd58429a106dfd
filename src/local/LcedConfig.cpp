/*
 * Keeps the routing table between LCED connections and CECs. Each path to a CEC has a record in
 * csp_table, found through its vport, with the ids of the clients registered on it; mtms_map lists
 * the vports of each CEC. When a path comes up, its record takes over the registrations of another
 * path of that CEC or those parked in orphan_list; when the last path goes, they are parked there
 * again. Messages are delivered through ClientManager, where a failed send can delete a client and
 * come back into these tables, so the loops work on copies and recheck slots.
 */
#include "local/LcedConfig.h"

#include <algorithm>
#include <utility>

#include "core/ClientManager.h"
#include "core/KvException.h"
#include "core/TraceLog.h"
#include "global/GlobalConfig.h"

LcedConfig::LcedConfig(ClientManager& client_manager)
    : csp_table(TABLE_SIZE), bpa_table(TABLE_SIZE), client_manager(client_manager) {}

// Deleting an LcedClient closes it, and that calls the resign methods here. The clients therefore
// have to go in the destructor body, while the tables still exist.
LcedConfig::~LcedConfig() {
    xtr_trace("QKRVLCCT: -> LcedConfig::~LcedConfig()");
    client_manager.deleteAllClients();
    xtr_trace("QKRVLCCT: <- LcedConfig::~LcedConfig()");
}

// Different vports can share an index, so a record also stores its full vport. The result is used
// as an index without a further check, so both tables need at least GLOBAL_MASK + 1 records.
unsigned int LcedConfig::tableIndex(unsigned int vport) {
    return vport & GlobalConfig::GLOBAL_MASK;
}

// Returns the record only if it belongs to exactly this vport and CEC; null means the slot is free
// or now serves another path. The pointer refers into csp_table and is not the caller's to free.
LcedConfig::CspRecord* LcedConfig::pathRecord(const Mtms& mtms, unsigned int vport) {
    CspRecord& path = csp_table[tableIndex(vport)];
    if (path.vport != vport || path.mtms != mtms) return nullptr;
    return &path;
}

// Returns a copy, so a caller can walk it while path changes edit the original. An unknown CEC
// gives an empty list.
LcedConfig::VportList LcedConfig::pathsOf(const Mtms& mtms) const {
    auto entry = mtms_map.find(mtms);
    return entry == mtms_map.end() ? VportList() : entry->second;
}

// ---- Paths of a CEC ----

void LcedConfig::cspClientUp(const Mtms& mtms, unsigned int csp_client, unsigned int vport) {
    // The record is filled in before the map is touched, since the steps below use its mtms and
    // vport for copying, restoring and tracing.
    CspRecord& path = csp_table[tableIndex(vport)];
    path.vport = vport;
    path.mtms = mtms;
    path.csp_client = csp_client;

    auto entry = mtms_map.find(mtms);
    if (entry == mtms_map.end()) {
        auto [inserted, done] = mtms_map.insert(MtmsMapPair(mtms, VportList()));
        if (!done) {
            xtr_trace("QKRVLCCD: cspClientUp() failed to insert into the mtms_map.");
            return;
        }
        entry = inserted;
    }
    VportList& paths = entry->second;
    bool found_vport = false;
    bool redundant = false;
    unsigned int other_vport = 0;
    // Looks for two things at once: whether this vport is listed already, and whether the CEC has
    // another path. With several others, the last one in the list becomes the source of the copy.
    for (unsigned int listed : paths) {
        if (listed == vport) {
            found_vport = true;
        } else {
            other_vport = listed;
            redundant = true;
        }
    }
    if (!found_vport) {
        // The newest path goes to the front, and sendToCec tries the front first. With vport 1
        // listed and 2 coming up, the list becomes 2, 1. A vport already listed is not added
        // again, so the list holds no duplicates.
        paths.push_front(vport);
        xtr_trace("QKRVLCCD: Associated vport %x from MTMS %s.", vport, mtms.c_str());
    } else {
        xtr_trace("QKRVLCCD: Failed to associate vport %x from MTMS %s.", vport, mtms.c_str());
    }

    // With another path up, the CEC was online before: its registrations are on that path's record
    // and not in orphan_list, and the daemons get no second announcement.
    if (redundant) {
        copyToRedundantPath(csp_table[tableIndex(other_vport)], path);
        return;
    }
    // The parked clients are put back before the announcement goes out, so the record is complete
    // by the time a daemon hears of the CEC.
    restoreFromOrphanList(path);
    MessagePtr announcement = std::make_unique<Message>();
    announcement->lcedNewCecAsync(mtms);
    try {
        sendToCimClientDaemon(std::move(announcement));
    } catch (ClientNotFoundException&) {
        xtr_trace("QKRVLCCD: New CEC Async dropped, no CimClientDaemon, will regenerate.");
    }
}

// Event handlers and CIM providers pairwise per connection number first, then the windows.
void LcedConfig::copyToRedundantPath(const CspRecord& from, CspRecord& to) {
    // An id of 0 marks an empty slot and is not copied, so it cannot wipe an entry the target
    // already has. Slot numbers stay the same on both records.
    for (int connection = 0; connection < MAX_CIM_CONNECTIONS; ++connection) {
        if (const unsigned int id = from.event_handler[connection]; id != 0) {
            to.event_handler[connection] = id;
            xtr_trace(
                "QKRVLCCD: LcedClient %d, Event Handler for %s, connection = %d, now has "
                "redundant path on vport %x.",
                id, to.mtms.c_str(), connection, to.vport);
        }
        if (const unsigned int id = from.cim_provider[connection]; id != 0) {
            to.cim_provider[connection] = id;
            xtr_trace(
                "QKRVLCCD: LcedClient %d, CIM Provider for %s, connection = %d, now has "
                "redundant path on vport %x.",
                id, to.mtms.c_str(), connection, to.vport);
        }
    }
    for (int lpar = 0; lpar < MAX_VCON_SESSIONS; ++lpar) {
        if (const unsigned int id = from.vcon_session[lpar]; id != 0) {
            to.vcon_session[lpar] = id;
            xtr_trace(
                "QKRVLCCD: LcedClient %d, VCON Window for %s, connection = %d, now has "
                "redundant path on vport %x.",
                id, to.mtms.c_str(), lpar, to.vport);
        }
    }
}

void LcedConfig::restoreFromOrphanList(CspRecord& path) {
    auto orphan =
        std::find_if(orphan_list.begin(), orphan_list.end(),
                     [&path](const CspRecord& record) { return record.mtms == path.mtms; });
    if (orphan == orphan_list.end()) return;
    for (int connection = 0; connection < MAX_CIM_CONNECTIONS; ++connection) {
        if (const unsigned int id = orphan->event_handler[connection]; id != 0) {
            path.event_handler[connection] = id;
            xtr_trace(
                "QKRVLCCD: LcedClient %d, Event Handler for %s, connection = %d, restored from "
                "orphan_list.",
                id, path.mtms.c_str(), connection);
        }
        if (const unsigned int id = orphan->cim_provider[connection]; id != 0) {
            path.cim_provider[connection] = id;
            xtr_trace(
                "QKRVLCCD: LcedClient %d, CIM Provider for %s, connection = %d, restored from "
                "orphan_list.",
                id, path.mtms.c_str(), connection);
        }
    }
    for (int lpar = 0; lpar < MAX_VCON_SESSIONS; ++lpar) {
        if (const unsigned int id = orphan->vcon_session[lpar]; id != 0) {
            path.vcon_session[lpar] = id;
            xtr_trace(
                "QKRVLCCD: LcedClient %d, VCON Window for %s, connection = %d, restored from "
                "orphan_list.",
                id, path.mtms.c_str(), lpar);
        }
    }
    // The record is removed once its ids are back on the path; left in the list, it would bring
    // back clients that have resigned by the next time the CEC returns.
    orphan_list.erase(orphan);
}

void LcedConfig::cspClientDown(const Mtms& mtms, unsigned int csp_client, unsigned int vport) {
    // A CEC counts as offline unless the map still lists another path for it, so one missing from
    // the map is treated as offline too. With vports 2 and 1 listed, losing 2 leaves it online,
    // and losing 1 after that takes it offline.
    bool cec_offline = true;
    auto entry = mtms_map.find(mtms);
    if (entry != mtms_map.end()) {
        VportList& paths = entry->second;
        auto listed = std::find(paths.begin(), paths.end(), vport);
        if (listed != paths.end()) {
            paths.erase(listed);
            xtr_trace("QKRVLCCD: Disassociated vport %x from MTMS %s.", vport, mtms.c_str());
        } else {
            xtr_trace("QKRVLCCD: Failed to disassociate vport %x from MTMS %s.", vport,
                      mtms.c_str());
        }
        if (paths.empty()) {
            mtms_map.erase(entry);
        } else {
            cec_offline = false;
        }
    }

    CspRecord& path = csp_table[tableIndex(vport)];
    if (!cec_offline) {
        // The CEC can still be reached, so nothing is parked and no handler is told; this record's
        // ids are cleared while those on the other path's record stay.
        clearLostRedundantPath(path);
    } else {
        MessagePtr no_connection = std::make_unique<Message>();
        no_connection->lcedNoConnectionAsync();
        // The handlers have to be told before parking, because the recipients are read from this
        // record and parkInOrphanList empties its slots.
        sendToEventHandler(std::move(no_connection), vport);
        parkInOrphanList(path);
    }
    // The identity is cleared last, since the steps above still need the record's mtms. A
    // csp_client of 0 then marks the slot as free, and registerCimClientDaemon skips it.
    path.vport = 0;
    path.mtms.clear();
    path.csp_client = 0;
    forgetPendingVconCloses(csp_client);
}

void LcedConfig::clearLostRedundantPath(CspRecord& path) {
    for (int connection = 0; connection < MAX_CIM_CONNECTIONS; ++connection) {
        // id is a reference to the slot, so setting it to 0 clears the record. The trace comes
        // first because it prints the id.
        if (unsigned int& id = path.event_handler[connection]; id != 0) {
            xtr_trace(
                "QKRVLCCD: LcedClient %d, Event Handler for %s, connection = %d, has lost a "
                "redundant path on vport %x.",
                id, path.mtms.c_str(), connection, path.vport);
            id = 0;
        }
        if (unsigned int& id = path.cim_provider[connection]; id != 0) {
            xtr_trace(
                "QKRVLCCD: LcedClient %d, CIM Provider for %s, connection = %d, has lost a "
                "redundant path on vport %x.",
                id, path.mtms.c_str(), connection, path.vport);
            id = 0;
        }
    }
    for (int lpar = 0; lpar < MAX_VCON_SESSIONS; ++lpar) {
        if (unsigned int& id = path.vcon_session[lpar]; id != 0) {
            xtr_trace(
                "QKRVLCCD: LcedClient %d, VCON Window for %s, connection = %d, has lost a "
                "redundant path on vport %x.",
                id, path.mtms.c_str(), lpar, path.vport);
            id = 0;
        }
    }
}

// A connection that went while the CEC's event handlers were told (its delivery failed) has
// withdrawn what it could already; what is left of it on this record is not parked.
void LcedConfig::parkInOrphanList(CspRecord& path) {
    CspRecord orphan;
    orphan.mtms = path.mtms;
    bool moved = false;
    // Empties the source slot in every case, but copies the id only if its client is still alive.
    // With live client 7 and deleted client 9 in two slots, the orphan gets 7 and the path record
    // ends with 0 in both.
    auto take = [this, &moved](unsigned int& from, unsigned int& to) {
        const unsigned int id = std::exchange(from, 0);
        if (id == 0 || !client_manager.isClientAlive(id)) return false;
        to = id;
        moved = true;
        return true;
    };
    for (int connection = 0; connection < MAX_CIM_CONNECTIONS; ++connection) {
        if (take(path.event_handler[connection], orphan.event_handler[connection])) {
            xtr_trace(
                "QKRVLCCD: LcedClient %d, Event Handler for %s, connection = %d, added to "
                "orphan_list.",
                orphan.event_handler[connection], orphan.mtms.c_str(), connection);
        }
        if (take(path.cim_provider[connection], orphan.cim_provider[connection])) {
            xtr_trace(
                "QKRVLCCD: LcedClient %d, Cim Provider for %s, connection = %d, added to "
                "orphan_list.",
                orphan.cim_provider[connection], orphan.mtms.c_str(), connection);
        }
    }
    for (int lpar = 0; lpar < MAX_VCON_SESSIONS; ++lpar) {
        if (take(path.vcon_session[lpar], orphan.vcon_session[lpar])) {
            xtr_trace(
                "QKRVLCCD: LcedClient %d, VCON window for %s, connection = %d, added to "
                "orphan_list.",
                orphan.vcon_session[lpar], orphan.mtms.c_str(), lpar);
        }
    }
    // A record without clients is not stored, so orphan_list holds only CECs for which there is
    // something to restore.
    if (moved) {
        xtr_trace("QKRVLCCD: cspClientDown() adding record to orphan_list.");
        orphan_list.push_back(std::move(orphan));
    } else {
        xtr_trace("QKRVLCCD: cspClientDown() no orphans to add to orphan_list.");
    }
}

// The local part, and with it the index, stays; only the global part of the vport changes.
void LcedConfig::cspClientVportUpdate(unsigned int old_vport, unsigned int new_vport) {
    // The vport is held in two places, this record and the list in mtms_map, and both have to
    // change. cspClientDown looks for the full vport in the list, so an entry left at the old
    // value would not be found and the CEC would seem to keep that path.
    CspRecord& path = csp_table[tableIndex(old_vport)];
    if (path.vport == old_vport) {
        path.vport = new_vport;
    } else {
        xtr_trace(
            "QKRVLCCD: cspClientVportUpdate() did not find expected vport number in csp_table "
            "%x != %x",
            path.vport, old_vport);
    }
    auto entry = mtms_map.find(path.mtms);
    if (entry == mtms_map.end()) {
        xtr_trace("QKRVLCCD: cspClientVportUpdate() could not find mtms %s in mtms_map.",
                  path.mtms.c_str());
        return;
    }
    bool replaced = false;
    for (unsigned int& listed : entry->second) {
        if (listed == old_vport) {
            listed = new_vport;
            replaced = true;
        }
    }
    if (!replaced) {
        xtr_trace(
            "QKRVLCCD: cspClientVportUpdate() could not find vport %x in mtms_map vport_list.",
            old_vport);
    }
}

// ---- Power controllers ----

void LcedConfig::bpaClientUp(const unsigned int& vport) {
    // The record is updated before the announcement, so a daemon that registers later still learns
    // of this controller from the table when nobody can be told now.
    BpaRecord& record = bpa_table[tableIndex(vport)];
    record.online = true;
    record.vport = vport;
    MessagePtr announcement = std::make_unique<Message>();
    announcement->lcedNewBpaAsync(vport);
    try {
        sendToCimClientDaemon(std::move(announcement));
    } catch (ClientNotFoundException&) {
        xtr_trace("QKRVLCCD: New BPA Async dropped, no CimClientDaemon, will be regenerated");
    }
}

void LcedConfig::bpaClientDown(const unsigned int& vport) {
    BpaRecord& record = bpa_table[tableIndex(vport)];
    // A dropped down notice need not be repeated: a daemon that registers later is told only of
    // records marked online.
    record.online = false;
    record.vport = vport;
    MessagePtr announcement = std::make_unique<Message>();
    announcement->lcedBpaDownAsync(vport);
    try {
        sendToCimClientDaemon(std::move(announcement));
    } catch (ClientNotFoundException&) {
        xtr_trace("QKRVLCCD: BPA Down Async dropped, no CimClientDaemon.");
    }
}

// ---- CIM client daemons ----

void LcedConfig::registerCimClientDaemon(const unsigned int& client_number) {
    // Both refusals, for a client that is gone and for a full table, are thrown before a slot is
    // written, so a failed registration changes nothing.
    if (!client_manager.isClientAlive(client_number)) {
        xtr_trace(
            "QKRVLCCD: LcedClient %d, could not register asCimClientDaemon, "
            "ClientNotFoundException.",
            client_number);
        throw ClientNotFoundException();
    }
    // A daemon registering again keeps its slot rather than taking the second one.
    auto free_slot = std::find(cim_client_daemon.begin(), cim_client_daemon.end(), client_number);
    if (free_slot == cim_client_daemon.end()) {
        // With 7 and 0 in the slots, client 7 registering again finds its own slot above and
        // client 9 takes the free one here. With 7 and 9 in them, client 12 finds neither and is
        // refused.
        free_slot = std::find(cim_client_daemon.begin(), cim_client_daemon.end(), 0u);
    }
    if (free_slot == cim_client_daemon.end()) {
        xtr_trace(
            "QKRVLCCD: LcedClient %d, could not register asCimClientDaemon, all connections "
            "used.",
            client_number);
        throw RegFailException();
    }
    *free_slot = client_number;
    xtr_trace("QKRVLCCD: LcedClient %d, registered as CimClientDaemon, connection = %d",
              client_number, static_cast<int>(free_slot - cim_client_daemon.begin()));

    // The new daemon hears of everything that is up now; a CEC with two paths twice.
    for (const CspRecord& path : csp_table) {
        // A csp_client of 0 marks a slot without a path; its MTMS was cleared when the path went
        // down.
        if (path.csp_client == 0) continue;
        MessagePtr announcement = std::make_unique<Message>();
        announcement->lcedNewCecAsync(path.mtms);
        try {
            // Sent to the new daemon alone, since the others have had their announcements. A
            // failure here is swallowed and the registration is not undone.
            client_manager.sendToClient(std::move(announcement), 0, client_number);
        } catch (ClientNotFoundException&) {
        }
    }
    for (const BpaRecord& record : bpa_table) {
        if (!record.online) continue;
        MessagePtr announcement = std::make_unique<Message>();
        announcement->lcedNewBpaAsync(record.vport);
        try {
            client_manager.sendToClient(std::move(announcement), 0, client_number);
        } catch (ClientNotFoundException&) {
        }
    }
}

void LcedConfig::resignCimClientDaemon(const unsigned int& client_number) {
    // A client that holds no slot changes nothing here, so a late or repeated resign does no harm
    // to the other daemons.
    for (int connection = 0; connection < MAX_CIM_CONNECTIONS; ++connection) {
        if (cim_client_daemon[connection] != client_number) continue;
        cim_client_daemon[connection] = 0;
        xtr_trace("QKRVLCCD: LcedClient %d, deregistered as CimClientDaemon, connection = %d",
                  client_number, connection);
    }
}

void LcedConfig::sendToCimClientDaemon(MessagePtr msg_ptr) {
    xtr_trace("QKRVLCCT: -> LcedConfig::sendToCimClientDaemon()");
    bool delivered = false;
    for (int connection = 0; connection < MAX_CIM_CONNECTIONS; ++connection) {
        const unsigned int daemon = cim_client_daemon[connection];
        if (daemon == 0) continue;
        // Each daemon gets a copy, because sending gives the message away. The original stays here
        // and can go back to the caller if nobody takes it.
        MessagePtr copy = std::make_unique<Message>(*msg_ptr);
        copy->lcedPassThroughHeader();
        try {
            client_manager.sendToClient(std::move(copy), 0, daemon);
            xtr_trace("QKRVLCCD: Sent Async to LcedClient %d, CimClientDaemon.", daemon);
            delivered = true;
        } catch (ClientNotFoundException&) {
            xtr_trace("QKRVLCCD: LcedClient %d, CimClientDaemon , gone offline, message dropped.",
                      daemon);
            // The failed send can already have removed the daemon and cleared or changed this
            // slot, so it is set to 0 only if it still names the daemon that failed.
            if (cim_client_daemon[connection] == daemon) cim_client_daemon[connection] = 0;
        }
    }
    // One successful delivery is enough. The exception means that no daemon took the message, and
    // it carries the original back.
    if (!delivered) {
        xtr_trace("QKRVLCCT: <-~ LcedConfig::sendToCimClientDaemon()");
        throw ClientNotFoundException(std::move(msg_ptr));
    }
    xtr_trace("QKRVLCCT: <- LcedConfig::sendToCimClientDaemon()");
}

// ---- Traffic between the LCED connections and the CECs ----

// The walk goes over a copy of the path list: a failed send deletes that path's client, whose
// down notification edits the list.
void LcedConfig::sendToCec(MessagePtr msg_ptr, unsigned int source_number, const Mtms& mtms) {
    // An unknown CEC is refused at once, with the message handed back in the exception.
    if (mtms_map.find(mtms) == mtms_map.end()) throw ClientNotFoundException(std::move(msg_ptr));
    for (unsigned int vport : pathsOf(mtms)) {
        try {
            // The client is read from the table just before each send and not collected
            // beforehand, because the failure of one path can change the records.
            client_manager.sendToClient(std::move(msg_ptr), source_number,
                                        csp_table[tableIndex(vport)].csp_client);
            return;
        } catch (ClientNotFoundException& failure) {
            xtr_trace(
                "QKRVLCCD: sendToCec() caught ClientNotFoundException for mtms = %s, "
                "vport = %x",
                mtms.c_str(), vport);
            // The pointer was moved into the failed send, so it has to be taken back from the
            // exception before the next path can be tried. With vports 2 and 1 listed, a message
            // that fails on 2 goes out on 1 this way.
            msg_ptr = failure.takeMessage();
            // A path's client that took the request before failing keeps it; it reached no CEC.
            if (!msg_ptr) throw ClientNotFoundException();
        }
    }
    xtr_trace(
        "QKRVLCCD: sendToCec() throwing ClientNotFoundException for mtms = %s, no vports "
        "available to CEC.",
        mtms.c_str());
    throw ClientNotFoundException(std::move(msg_ptr));
}

// Only the path the event came from is consulted; CIM providers never receive events.
void LcedConfig::sendToEventHandler(MessagePtr msg_ptr, unsigned int vport) {
    CspRecord& path = csp_table[tableIndex(vport)];
    // Copied because a failing delivery can lead to changes in the record while the loop runs, and
    // the traces below still need the name.
    const Mtms mtms = path.mtms;
    bool delivered = false;
    for (int connection = 0; connection < MAX_CIM_CONNECTIONS; ++connection) {
        const unsigned int handler = path.event_handler[connection];
        if (handler == 0) continue;
        MessagePtr copy = std::make_unique<Message>(*msg_ptr);
        copy->lcedPassThroughHeader();
        try {
            client_manager.sendToClient(std::move(copy), 0, handler);
            xtr_trace("QKRVLCCD: Sent Async to LcedClient %d, Event Handler for %s.", handler,
                      mtms.c_str());
            delivered = true;
        } catch (ClientNotFoundException&) {
            xtr_trace("QKRVLCCD: Event Handler for CEC %s, gone offline, message dropped.",
                      mtms.c_str());
            // As with the daemons, the slot is cleared only if the failed delivery has not changed
            // it already.
            if (path.event_handler[connection] == handler) path.event_handler[connection] = 0;
        }
    }
    // Unlike sendToCimClientDaemon, this does not throw when nobody takes the message, so
    // cspClientDown can call it and go on with its cleanup.
    if (!delivered) {
        xtr_trace("QKRVLCCD: No Event Handler for CEC %s, message dropped.", mtms.c_str());
    }
}

// Console output names its partition and session in bytes 6 and 7; a refused write towards a
// partition (passed on like console output) names them in bytes 8 and 9.
void LcedConfig::upstreamVconData(MessagePtr msg_ptr, unsigned int vport, unsigned int) {
    // Upstream data takes precedence: a packet counts as a refused write only if it is not
    // upstream data and is downstream data. Everything else is read as console output, with offset
    // 6.
    const bool refused_write = !msg_ptr->cspIsUpStreamData() && msg_ptr->cspIsDownStreamData();
    const int partition_offset = refused_write ? 8 : 6;
    // Two bytes are read from the offset on, so console output needs at least 8 payload bytes and
    // a refused write 10. A refused write of 9 bytes is dropped here, before a byte past its end
    // could be read.
    if (msg_ptr->payload_len < partition_offset + 2) {
        xtr_trace(
            "QKRVLCCD: upstreamVconData() dropped a console packet of %d bytes from vport %x, "
            "too short to name its partition.",
            msg_ptr->payload_len, vport);
        return;
    }
    // Both values are read now because the message is moved away below, and the failure path still
    // needs them.
    const unsigned char lpar_id = msg_ptr->payload[partition_offset];
    const unsigned char session_number = msg_ptr->payload[partition_offset + 1];
    CspRecord& path = csp_table[tableIndex(vport)];
    const Mtms mtms = path.mtms;
    msg_ptr->lcedPassThroughHeader();
    try {
        // The window is chosen by partition alone; the session number takes no part in the lookup
        // and serves the failure path.
        client_manager.sendToClient(std::move(msg_ptr), 0, path.vcon_session[lpar_id]);
        return;
    } catch (ClientNotFoundException&) {
        xtr_trace("QKRVLCCD: No VCON window for CEC = %s, lpar = %d, session = %d, vport = %x",
                  mtms.c_str(), lpar_id, session_number, vport);
    }
    // Reached only when the delivery failed. It works with the copied MTMS, as the record can have
    // changed during the failed send.
    closeVconSession(mtms, lpar_id, session_number);
}
