/*
 * Records in csp_table which connection handles events, acts as CIM provider or holds a VCON
 * window on each path of a CEC, and takes those entries out again. Registering and resigning walk
 * the CEC's vports in mtms_map, and resigning also sweeps orphan_list. Closing a window clears its
 * slot, asks the CEC to close the session, deletes the window's client and notifies the CIM client
 * daemons. Each close request that was sent is queued by partition in pending_vcon_closes, so that
 * a close reported later can be told apart from the close of a window registered in the meantime.
 */
#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "core/ClientManager.h"
#include "core/KvException.h"
#include "core/TraceLog.h"
#include "local/LcedConfig.h"

// Registrations of event handlers, CIM providers and VCON windows, and the orphan list.
//
// Deleting a window's client runs its close, which comes back here to resign it; every
// operation therefore clears or fills its slots before it deletes anyone, walks the paths of a
// CEC over a copy of the list, and looks each path's record up again after a send or a
// deletion, since a failed send to a path's client frees that path's record.

// ---- Event handlers and CIM providers ----

void LcedConfig::registerEventHandler(const Mtms& mtms, const unsigned int& client_number) {
    registerInSlots(EVENT_HANDLER_SLOTS, mtms, client_number);
}

void LcedConfig::registerCimProvider(const Mtms& mtms, const unsigned int& client_number) {
    registerInSlots(CIM_PROVIDER_SLOTS, mtms, client_number);
}

void LcedConfig::resignEventHandler(const Mtms& mtms, const unsigned int& client_number) {
    resignFromSlots(EVENT_HANDLER_SLOTS, mtms, client_number);
}

void LcedConfig::resignCimProvider(const Mtms& mtms, const unsigned int& client_number) {
    resignFromSlots(CIM_PROVIDER_SLOTS, mtms, client_number);
}

// A connection already registered on a path keeps its slot there rather than taking the
// second one. A path without a free slot refuses the registration as a whole: the paths that
// took it before are rolled back.
void LcedConfig::registerInSlots(SlotKind kind, const Mtms& mtms, unsigned int client_number) {
    // The kind only selects the slot array and the trace wording; the rules for taking and
    // refusing slots are the same for both.
    const bool events = kind == EVENT_HANDLER_SLOTS;
    auto entry = mtms_map.find(mtms);
    if (entry == mtms_map.end()) {
        if (events) {
            xtr_trace("QKRVLCCD: registerEventHandler() could not find mtms %s in mtms_map.",
                      mtms.c_str());
        } else {
            xtr_trace("QKRVLCCD: registerCimProvider() could not find mtms %s in mtms_map.",
                      mtms.c_str());
        }
        throw ClientNotFoundException();
    }
    // Without this check an entry with no vports would skip the loop below and return as if the
    // registration had succeeded.
    if (entry->second.empty()) {
        if (events) {
            xtr_trace(
                "QKRVLCCD: LcedClient %d, could not register as Event Handler for %s, "
                "ClientNotFoundException.",
                client_number, mtms.c_str());
        } else {
            xtr_trace(
                "QKRVLCCD: LcedClient %d, could not register as CIM Provider for %s, "
                "ClientNotFoundException.",
                client_number, mtms.c_str());
        }
        throw ClientNotFoundException();
    }

    // Slots filled by this call, kept for the rollback. Slots the connection already held are not
    // listed, so a refusal leaves an earlier registration alone. The pointers stay valid because
    // nothing in the loop resizes csp_table.
    std::vector<unsigned int*> taken;
    for (unsigned int vport : entry->second) {
        CspRecord& path = csp_table[tableIndex(vport)];
        auto& slots = events ? path.event_handler : path.cim_provider;
        // This has to come before the search for a free slot: with slots {0, 7}, connection 7
        // would otherwise take slot 0 as well and fill both.
        if (std::find(slots.begin(), slots.end(), client_number) != slots.end()) continue;
        // Zero marks a free slot, and the lowest one is taken: with {5, 0}, connection 7 goes into
        // index 1.
        auto free_slot = std::find(slots.begin(), slots.end(), 0u);
        if (free_slot != slots.end()) {
            *free_slot = client_number;
            taken.push_back(&*free_slot);
            const int connection = static_cast<int>(free_slot - slots.begin());
            if (events) {
                xtr_trace(
                    "QKRVLCCD: LcedClient %d, registered as Event Handler for %s, vport = %x, "
                    "connection = %d.",
                    client_number, mtms.c_str(), vport, connection);
            } else {
                xtr_trace(
                    "QKRVLCCD: LcedClient %d, registered as CIM Provider for %s, vport = %x, "
                    "connection = %d.",
                    client_number, mtms.c_str(), vport, connection);
            }
            continue;
        }
        if (events) {
            xtr_trace(
                "QKRVLCCD: LcedClient %d, could not register as Event Handler for %s, all "
                "connections used.",
                client_number, mtms.c_str());
        } else {
            xtr_trace(
                "QKRVLCCD: LcedClient %d, could not register as CIM Provider for %s, all "
                "connections used.",
                client_number, mtms.c_str());
        }
        // Example: the first path holds {0, 0} and the second {5, 6}. Connection 7 takes index 0
        // of the first, finds no room on the second, and the first goes back to {0, 0} before the
        // exception leaves.
        for (unsigned int* slot : taken) *slot = 0;
        if (!taken.empty()) {
            xtr_trace(
                "QKRVLCCD: LcedClient %d, refused registration for %s withdrawn from %d "
                "earlier paths.",
                client_number, mtms.c_str(), static_cast<int>(taken.size()));
        }
        throw RegFailException();
    }
}

// An unknown CEC is only traced here, not refused, and a connection found in no slot is passed
// over silently. Nothing in the walk sends or deletes, so it can use the live vport list rather
// than a copy.
void LcedConfig::resignFromSlots(SlotKind kind, const Mtms& mtms, unsigned int client_number) {
    const bool events = kind == EVENT_HANDLER_SLOTS;
    auto entry = mtms_map.find(mtms);
    if (entry == mtms_map.end()) {
        if (events) {
            xtr_trace("QKRVLCCD: resignEventHandler() could not find mtms %s in mtms_map.",
                      mtms.c_str());
        } else {
            xtr_trace("QKRVLCCD: resignCimProvider() could not find mtms %s in mtms_map.",
                      mtms.c_str());
        }
    } else {
        for (unsigned int vport : entry->second) {
            CspRecord& path = csp_table[tableIndex(vport)];
            auto& slots = events ? path.event_handler : path.cim_provider;
            for (int connection = 0; connection < MAX_CIM_CONNECTIONS; ++connection) {
                if (slots[connection] != client_number) continue;
                slots[connection] = 0;
                if (events) {
                    xtr_trace(
                        "QKRVLCCD: LcedClient %d, Event Handler for %s, vport %x, connection = "
                        "%d, gone offline, removed from csp_table",
                        client_number, mtms.c_str(), vport, connection);
                } else {
                    xtr_trace(
                        "QKRVLCCD: LcedClient %d, CIM Provider for %s, vport %x, connection = "
                        "%d, gone offline, removed from csp_table",
                        client_number, mtms.c_str(), vport, connection);
                }
            }
        }
    }
    // Runs whether or not the CEC is in mtms_map: a CEC without a path can still have this
    // connection in a parked record, which would otherwise bring it back when the CEC returns.
    removeFromOrphanList(client_number, mtms);
}

// ---- VCON windows ----

// An existing window of the partition is disconnected first: its close resigns it while the
// slot still holds its id, so the CEC is sent a close request on every path and the CIM
// client daemons are told before the new window takes the slot.
void LcedConfig::registerVconWindow(const Mtms& mtms, const unsigned int& client_number,
                                    const unsigned char& lpar_id,
                                    const unsigned char& session_number) {
    // Slots are indexed by partition alone, so there is no place to keep a second session of the
    // same partition.
    if (session_number != 1) {
        xtr_trace("QKRVLCCD: Registration request for VCON session_number != 1, unsupported.");
        throw ClientNotFoundException();
    }
    if (mtms_map.find(mtms) == mtms_map.end()) {
        xtr_trace("QKRVLCCD: registerVconWindow() could not find mtms %s in mtms_map.",
                  mtms.c_str());
        throw ClientNotFoundException();
    }
    // One path that takes the window is enough for success, unlike registerInSlots, where every
    // path must have room.
    bool registered = false;
    for (unsigned int vport : pathsOf(mtms)) {
        CspRecord* path = pathRecord(mtms, vport);
        if (path == nullptr) continue;
        // lpar_id is an unsigned char and the array has 256 entries, so every possible value is a
        // valid index.
        const unsigned int previous = path->vcon_session[lpar_id];
        // The same connection registering its partition again keeps it.
        if (previous != 0 && previous != client_number) {
            // The result is not needed: if the client was already gone, its stale id is simply
            // overwritten below. When the deleted window's close runs, it clears the partition on
            // the other paths too, so later rounds usually find the slot empty.
            deleteWindow(previous);
            path = pathRecord(mtms, vport);
            if (path == nullptr) continue;
        }
        path->vcon_session[lpar_id] = client_number;
        registered = true;
        xtr_trace("QKRVLCCD: LcedClient %d, VCON Window for %s, vport %x, lpar %d, come online",
                  client_number, mtms.c_str(), vport, lpar_id);
    }
    // Reached when the vport list was empty or when no path still had a record for this CEC by the
    // time it was visited.
    if (!registered) {
        xtr_trace(
            "QKRVLCCD: LcedClient %d, could not register as VCON Window for %s, "
            "ClientNotFoundException.",
            client_number, mtms.c_str());
        throw ClientNotFoundException();
    }
}

void LcedConfig::resignVconWindow(const Mtms& mtms, const unsigned int& client_number,
                                  const unsigned char& lpar_id,
                                  const unsigned char& session_number) {
    xtr_trace(
        "QKRVLCCD: VCON session close triggered by LcedClient socket close, mtms = %s lpar_id = "
        "%d",
        mtms.c_str(), lpar_id);
    closeVconSession(mtms, lpar_id, session_number);
    // This sweep goes by connection and not by partition, so it clears every orphan slot of the
    // CEC that holds the connection. It is also needed because closeVconSession leaves the orphans
    // alone while the CEC is in mtms_map.
    removeFromOrphanList(client_number, mtms);
}

// The answer to a close request the daemon sent does not close a window registered after that
// request: the request closed its own window already.
void LcedConfig::vconSessionClosed(const Mtms& mtms, const unsigned char& lpar_id,
                                   const unsigned char& session_number) {
    xtr_trace("QKRVLCCD: VCON session close triggered by CSP snooping, mtms = %s lpar_id = %d",
              mtms.c_str(), lpar_id);
    auto pending = pending_vcon_closes.find(VconKey(mtms, lpar_id));
    if (session_number == 1 && pending != pending_vcon_closes.end()) {
        // front() is valid because a list is removed from the map as soon as it becomes empty;
        // code that takes entries out must keep to that.
        const PendingVconClose answered = pending->second.front();
        pending->second.pop_front();
        if (pending->second.empty()) pending_vcon_closes.erase(pending);
        const unsigned int window = currentWindow(mtms, lpar_id);
        // Example: window 12 was closed by a request and 20 registered afterwards. The answer
        // takes the entry for 12, finds 20 in the slot and returns, so 20 stays open. A further
        // report with nothing left in the queue counts as a real close and ends 20. With no window
        // in the slot, the call goes on and the daemons are still notified.
        if (window != 0 && window != answered.window) {
            xtr_trace(
                "QKRVLCCD: VCON session close for %s, lpar %d, answers the close request for "
                "LcedClient %d, LcedClient %d registered since keeps the window.",
                mtms.c_str(), lpar_id, answered.window, window);
            return;
        }
    }
    closeVconSession(mtms, lpar_id, session_number);
}

// A CEC in mtms_map has its path slots closed, otherwise its orphan records are searched. Both
// ways end with the notification to the daemons, even if no window was found; only an invalid
// session number returns without one.
void LcedConfig::closeVconSession(const Mtms& mtms, const unsigned char& lpar_id,
                                  const unsigned char& session_number) {
    if (session_number != 1) {
        xtr_trace("QKRVLCCD: Invalid session_number = %d in closeVconSession.", session_number);
        return;
    }
    if (mtms_map.find(mtms) != mtms_map.end()) {
        for (unsigned int vport : pathsOf(mtms)) {
            CspRecord* path = pathRecord(mtms, vport);
            if (path == nullptr || path->vcon_session[lpar_id] == 0) continue;
            // The slot is emptied before the send and the deletion. When the deleted client's
            // close calls back into this method, it finds 0 here and skips the path, which ends
            // the recursion and avoids a second close request.
            const unsigned int window = std::exchange(path->vcon_session[lpar_id], 0);
            // Copied now because the record may be freed during the send, while the id is still
            // needed for the pending entry.
            const unsigned int csp_client = path->csp_client;
            // Built anew for each path, since the send takes ownership of the message.
            MessagePtr close_request = std::make_unique<Message>();
            close_request->cspCloseVconRequest(lpar_id, session_number);
            try {
                client_manager.sendToClient(std::move(close_request), 0, csp_client);
                // Queued only once the send has returned. If it throws ClientNotFoundException no
                // answer is due, so nothing is recorded, but the window is still deleted below.
                std::list<PendingVconClose>& pending = pending_vcon_closes[VconKey(mtms, lpar_id)];
                pending.push_back({csp_client, window});
                // At the limit of 8, a ninth request pushes out the oldest entry.
                if (pending.size() > MAX_PENDING_VCON_CLOSES) pending.pop_front();
            } catch (ClientNotFoundException&) {
            }
            if (deleteWindow(window)) {
                xtr_trace(
                    "QKRVLCCD: LcedClient %d, VCON Session for %s, lpar %d, closed (vport %x).",
                    window, mtms.c_str(), lpar_id, vport);
            }
        }
    } else {
        // The slots are cleared before anyone is deleted: a deleted window's close edits the
        // orphan list.
        std::vector<unsigned int> windows;
        // No close request is sent in this branch, as the CEC has no path to carry it.
        for (CspRecord& orphan : orphan_list) {
            if (orphan.mtms != mtms || orphan.vcon_session[lpar_id] == 0) continue;
            windows.push_back(std::exchange(orphan.vcon_session[lpar_id], 0));
        }
        for (unsigned int window : windows) {
            if (deleteWindow(window)) {
                xtr_trace("QKRVLCCD: LcedClient %d, VCON Session for %s, lpar %d, closed (orphan).",
                          window, mtms.c_str(), lpar_id);
            }
        }
        // A deletion that failed may not have led to any sweep, so records emptied above are
        // dropped here.
        removeEmptyOrphans(mtms);
    }
    MessagePtr notification = std::make_unique<Message>();
    notification->lcedCloseVconAsync(lpar_id, session_number, mtms);
    try {
        // A missing daemon is only traced: the session is already closed at this point and the
        // callers have nothing to undo.
        sendToCimClientDaemon(std::move(notification));
    } catch (ClientNotFoundException&) {
        xtr_trace("QKRVLCCD: LcedConfig couldn't send a Close Vcon Async to the CimClientDaemon.");
    }
}

bool LcedConfig::deleteWindow(unsigned int window) {
    try {
        client_manager.deleteClient(window);
        return true;
    } catch (ClientNotFoundException&) {
    } catch (ClientDeleteException&) {
    }
    return false;
}

// Returns the first non-zero slot in path order. It reads the records directly, since nothing here
// sends or deletes.
unsigned int LcedConfig::currentWindow(const Mtms& mtms, unsigned char lpar_id) const {
    for (unsigned int vport : pathsOf(mtms)) {
        const CspRecord& path = csp_table[tableIndex(vport)];
        if (path.vcon_session[lpar_id] != 0) return path.vcon_session[lpar_id];
    }
    return 0;
}

// The answers of the partition are taken oldest first whatever path sends them, so when none
// from this path is left awaited, the oldest one awaited stands for it.
void LcedConfig::vconCloseUnanswered(const Mtms& mtms, unsigned char lpar_id,
                                     unsigned int csp_client) {
    auto pending = pending_vcon_closes.find(VconKey(mtms, lpar_id));
    // Nothing is awaited any more, for example because a reported close already took the last
    // entry or the path's entries were forgotten.
    if (pending == pending_vcon_closes.end()) return;
    std::list<PendingVconClose>& closes = pending->second;
    auto close = std::find_if(closes.begin(), closes.end(), [csp_client](const auto& awaited) {
        return awaited.csp_client == csp_client;
    });
    // Example: requests went out on paths A and B, and B's answer came first and took A's entry,
    // the oldest. When A then times out, only B's entry is left, and removing it brings the count
    // of awaited answers to zero. Keeping it would make a later genuine close look like an answer.
    if (close == closes.end()) close = closes.begin();
    xtr_trace(
        "QKRVLCCD: Close request for %s, lpar %d, on CspClient %d went unanswered, answer for "
        "LcedClient %d no longer awaited.",
        mtms.c_str(), lpar_id, csp_client, close->window);
    closes.erase(close);
    if (closes.empty()) pending_vcon_closes.erase(pending);
}

// The answers due on a path that has gone will never come.
void LcedConfig::forgetPendingVconCloses(unsigned int csp_client) {
    for (auto pending = pending_vcon_closes.begin(); pending != pending_vcon_closes.end();) {
        pending->second.remove_if(
            [csp_client](const PendingVconClose& close) { return close.csp_client == csp_client; });
        // Emptied lists are erased here as well, which vconSessionClosed and vconCloseUnanswered
        // depend on when they take the first entry. Both branches yield the next position, so the
        // loop header has no increment.
        pending = pending->second.empty() ? pending_vcon_closes.erase(pending) : std::next(pending);
    }
}

// ---- Orphans ----

void LcedConfig::removeFromOrphanList(const unsigned int& client_number, const Mtms& mtms) {
    // Only slots are cleared during this walk; erasing records is left to removeEmptyOrphans, so
    // the iteration stays valid. The walk does not stop at the first match, because the list may
    // hold several records for one CEC.
    for (CspRecord& orphan : orphan_list) {
        if (orphan.mtms != mtms) continue;
        for (int connection = 0; connection < MAX_CIM_CONNECTIONS; ++connection) {
            if (orphan.event_handler[connection] == client_number) {
                orphan.event_handler[connection] = 0;
                xtr_trace(
                    "QKRVLCCD: LcedClient %d, Event Handler for %s, connection = %d, gone "
                    "offline, removed from orphan_list.",
                    client_number, mtms.c_str(), connection);
            }
            if (orphan.cim_provider[connection] == client_number) {
                orphan.cim_provider[connection] = 0;
                xtr_trace(
                    "QKRVLCCD: LcedClient %d, CIM Provider for %s, connection = %d, gone "
                    "offline, removed from orphan_list.",
                    client_number, mtms.c_str(), connection);
            }
        }
        // The index is the partition id. All entries are checked, since one connection may hold
        // the windows of several partitions.
        for (int lpar = 0; lpar < MAX_VCON_SESSIONS; ++lpar) {
            if (orphan.vcon_session[lpar] != client_number) continue;
            orphan.vcon_session[lpar] = 0;
            xtr_trace(
                "QKRVLCCD: LcedClient %d, VCON Window for %s, lpar_id = %d, gone offline, "
                "removed from orphan_list.",
                client_number, mtms.c_str(), lpar);
        }
    }
    removeEmptyOrphans(mtms);
}

void LcedConfig::removeEmptyOrphans(const Mtms& mtms) {
    // A record is empty only when all three arrays are zero: one remaining handler, such as {0,
    // 7}, keeps it in the list.
    auto holds_nobody = [](const CspRecord& record) {
        auto empty = [](const auto& slots) {
            return std::all_of(slots.begin(), slots.end(), [](unsigned int id) { return id == 0; });
        };
        return empty(record.event_handler) && empty(record.cim_provider) &&
               empty(record.vcon_session);
    };
    for (auto orphan = orphan_list.begin(); orphan != orphan_list.end();) {
        if (orphan->mtms != mtms || !holds_nobody(*orphan)) {
            ++orphan;
            continue;
        }
        xtr_trace("QKRVLCCD: Removing empty orphan record, mtms = %s", mtms.c_str());
        // erase returns the following element, so the iterator is advanced by hand only for
        // records that stay.
        orphan = orphan_list.erase(orphan);
    }
}
