#include "core/ClientManager.h"

#include "core/Clock.h"
#include "core/DaemonCounters.h"
#include "core/KvException.h"
#include "core/TraceLog.h"

ClientManager::ClientManager(IoWatch& io_watch) : io_watch(io_watch), max_value(MIN_KEY_VALUE) {}

ClientManager::~ClientManager() {
    xtr_trace("QKRVCLMT: -> ClientManager::~ClientManager()");
    xtr_trace("QKRVCLMT: <- ClientManager::~ClientManager()");
}

ClientId ClientManager::addClient(std::unique_ptr<Client> client) {
    // An id still in use is skipped; neither MIN_KEY_VALUE nor MAX_KEY_VALUE is handed out.
    while (true) {
        // The wrap comes before the step, so after MAX_KEY_VALUE - 1 the next id tried is
        // MIN_KEY_VALUE + 1. Ids only move forward until then, so the id of a deleted client is
        // not given out again before a wrap.
        if (max_value == MAX_KEY_VALUE - 1) max_value = MIN_KEY_VALUE;
        ++max_value;
        if (client_map.find(max_value) == client_map.end()) break;
    }
    Client* added = client.get();
    added->setClientNumber(max_value);
    client_map.emplace(max_value, std::move(client));
    xtr_trace("QKRVCLMD: Client %d added with fd %d and vport %x.", max_value, added->getFd(),
              added->getVportNumber());
    return max_value;
}

// Runs the operation with `id` marked busy, so that deleteClient(id) called from inside it only
// leaves a note. True means that such a note was left and the caller has to do the deletion. There
// is a single busy slot, so runs must not be nested: the inner one would clear the outer mark. An
// exception frees the slot and passes on to the caller.
template <typename Operation>
bool ClientManager::runGuarded(ClientId id, Operation operation) {
    busy_client = id;
    busy_client_doomed = false;
    bool failed = false;
    try {
        operation();
    } catch (...) {
        busy_client = 0;
        throw;
    }
    failed = busy_client_doomed;
    busy_client = 0;
    busy_client_doomed = false;
    return failed;
}

// True means that the deletion of this client was asked for during the operation and is now left
// to the caller.
bool ClientManager::runForClient(ClientId id, const std::function<void()>& operation) {
    const bool failed = runGuarded(id, operation);
    watchOutput(id);
    return failed;
}

// Adds or removes the write watch only when the queue has changed between empty and not empty;
// output_watched remembers the last state. It must run after anything that may fill or drain the
// queue, or poll would miss queued bytes or keep waking for an empty queue.
void ClientManager::watchOutput(ClientId id) {
    auto position = client_map.find(id);
    if (position == client_map.end()) {
        output_watched.erase(id);
        return;
    }
    // Whatever a client did may have drained its queue.
    releaseHeldBy(id, false);
    const Client& client = *position->second;
    const bool queued = client.queuedOutputBytes() > 0;
    const bool watched = output_watched.count(id) != 0;
    if (queued && !watched) {
        io_watch.addWriteFd(client.getFd());
        output_watched.insert(id);
    } else if (!queued && watched) {
        io_watch.removeWriteFd(client.getFd());
        output_watched.erase(id);
    }
}

void ClientManager::deleteClient(ClientId id) {
    // The client's own method is still on the call stack here, and destroying the object would
    // pull it from under that method. Id 0 is left out because it marks the busy slot as free.
    if (id != 0 && id == busy_client && client_map.count(id) != 0) {
        busy_client_doomed = true;
        return;
    }
    auto position = client_map.find(id);
    if (position == client_map.end()) {
        xtr_trace(
            "QKRVCLMD: ClientManager got a request to delete a Client it couldn't find, "
            "client_id = %d",
            id);
        throw ClientNotFoundException();
    }
    deleteClient(position);
}

void ClientManager::deleteClient(ClientMap::iterator position) {
    xtr_trace("QKRVCLMT: -> ClientManager::deleteClient(list_itr)");
    const ClientId id = position->first;
    // Released while the client is still in the map, so that releaseHeldBy can report each freed
    // sender to it. Force is needed because its queue may still be above the low mark.
    releaseHeldBy(id, true);
    held_senders.erase(id);
    pending_input.erase(id);
    output_watched.erase(id);
    io_watch.removeFd(position->second->getFd());
    // The entry leaves the map before the destructor runs, so a destructor that calls back into
    // the manager no longer finds this client.
    std::unique_ptr<Client> doomed = std::move(position->second);
    client_map.erase(position);
    doomed.reset();
    xtr_trace("QKRVCLMT: <- ClientManager::deleteClient()");
}

// Starts again from the beginning after each deletion, because a destructor may change the map and
// no iterator is kept across it. Returns how many deletions went through without an exception.
template <typename Predicate>
int ClientManager::deleteWhere(Predicate doomed) {
    int deleted = 0;
    auto position = client_map.begin();
    while (position != client_map.end()) {
        if (!doomed(*position->second)) {
            ++position;
            continue;
        }
        try {
            deleteClient(position);
            ++deleted;
        } catch (KvException&) {
        }
        position = client_map.begin();
    }
    return deleted;
}

void ClientManager::deleteAllClients() {
    xtr_trace("QKRVCLMD: deleteAllClients() needs to delete %d clients.",
              static_cast<int>(client_map.size()));
    int deleted = deleteWhere([](Client& c) { return c.getClientType() == GLOBAL_PEER; });
    deleted += deleteWhere([](Client& c) {
        return c.getClientType() == CSP_CLIENT || c.getClientType() == BPA_CLIENT;
    });
    deleted += deleteWhere([](Client&) { return true; });
    xtr_trace("QKRVCLMD: deleteAllClients() deleted %d clients.", deleted);
}

// Returns true when the client has to go; the deletion itself is left to checkFds. Queued output
// is written before input is read, and input is skipped when the write has already doomed the
// client.
bool ClientManager::serveDescriptor(ClientId id, Client& client) {
    const int fd = client.getFd();
    if (io_watch.isErrorSet(fd)) {
        io_watch.clearReadFd(fd);
        client.descriptorFailed();
        return true;
    }
    const bool writable = output_watched.count(id) != 0 && io_watch.isWriteFdSet(fd);
    // The mark set by releaseHeldBy has the client read once even if its descriptor shows nothing
    // new. It is spent even when the client is held again by now, since the next release sets a
    // new one.
    const bool pending = pending_input.erase(id) != 0;
    const bool readable = !client.readingHeld() && (pending || io_watch.isReadFdSet(fd));
    if (!writable && !readable) return false;
    // Cleared before the handlers run, so that a walk which starts over after a deletion does not
    // read this descriptor a second time.
    io_watch.clearReadFd(fd);
    bool failed = false;
    try {
        if (writable) failed = runGuarded(id, [&client] { client.processWritable(); });
        if (!failed && readable) failed = runGuarded(id, [&client] { client.processMessages(); });
    } catch (IoException&) {
        failed = true;
    }
    if (!failed) watchOutput(id);
    return failed;
}

void ClientManager::checkFds() {
    auto position = client_map.begin();
    while (position != client_map.end()) {
        const ClientId id = position->first;
        if (!serveDescriptor(id, *position->second)) {
            // Served input may have deleted other clients; the walk goes on from this id.
            position = client_map.upper_bound(id);
            continue;
        }
        xtr_trace("QKRVCLMD: ClientManager::checkFds() got an IoException");
        xtr_trace("QKRVCLMD: ClientManager deleting Client = %d", id);
        // Looked up again: the failed input may have deleted clients, this one among them.
        auto still_there = client_map.find(id);
        if (still_there != client_map.end()) deleteClient(still_there);
        position = client_map.begin();
    }
}

void ClientManager::checkTimers(const timeval& current_time) {
    auto position = client_map.begin();
    while (position != client_map.end()) {
        const ClientId id = position->first;
        Client& client = *position->second;
        bool down = false;
        try {
            down = runGuarded(id, [&client, &current_time] { client.checkTimers(current_time); });
        } catch (ClientDownException&) {
            down = true;
        }
        if (!down) {
            watchOutput(id);
            position = client_map.upper_bound(id);
            continue;
        }
        xtr_trace("QKRVCCMD: Caught a ClientDownException during checkTimers.");
        auto still_there = client_map.find(id);
        if (still_there != client_map.end()) deleteClient(still_there);
        // Starting over runs the timers of earlier clients again with the same time: with ids 2, 5
        // and 9, when 5 goes down, 2 is checked twice. A client's checkTimers must therefore stand
        // being repeated.
        position = client_map.begin();
    }
}

// A missing target, a refusal and a failed send all end in a ClientNotFoundException that carries
// the message back, so the caller can still answer it.
void ClientManager::sendToClient(MessagePtr msg, ClientId source, ClientId target) {
    auto position = client_map.find(target);
    if (position == client_map.end()) throw ClientNotFoundException(std::move(msg));
    Client& client = *position->second;
    // The request is answered as one for a device or peer that is not there: a peer link
    // carries on, and the console that asked learns at once that the request did not go out.
    if (client.overHighMark() && refuseAtFullQueue(source, client)) {
        throw ClientNotFoundException(std::move(msg));
    }
    msg->setSourceClient(source);
    msg->setTargetClient(target);
    try {
        client.sendMessage(std::move(msg));
        watchOutput(target);
        // Tested after the send: the message that takes the queue over its mark is still accepted,
        // and only further reading from its sender stops.
        holdIfOver(source, target, client);
    } catch (IoException& failure) {
        xtr_trace("QKRVCLMD: ClientManager::sendToClient() caught an IoException");
        try {
            // Deleted by id and not by iterator, so a target that is busy in its own handler is
            // only marked.
            deleteClient(target);
        } catch (ClientNotFoundException&) {
            xtr_trace("QKRVCLMD: ClientManager::sendToClient() caught a ClientNotFoundException");
        } catch (ClientDeleteException&) {
            xtr_trace("QKRVCLMD: ClientManager::sendToClient() caught a ClientNotFoundException");
        }
        throw ClientNotFoundException(failure.takeMessage());
    }
}

bool ClientManager::isClientAlive(ClientId id) const {
    return client_map.count(id) != 0;
}

Client* ClientManager::getClientPtr(ClientId id) const {
    auto position = client_map.find(id);
    if (position == client_map.end()) throw ClientNotFoundException();
    return position->second.get();
}

// Status is not looked at, so an inactive CSP client is found as well, whereas getClientMtms
// accepts active ones only.
ClientId ClientManager::findClientByMtms(const std::string& mtms) const {
    for (const auto& [id, client] : client_map) {
        if (client->getClientType() == CSP_CLIENT && client->getIdString() == mtms) return id;
    }
    throw ClientNotFoundException();
}

// Takes the lowest matching id above `after`. Passing each result back in walks through all
// matches until the exception ends it, and the client named by `after` may be gone by then.
ClientId ClientManager::findNextClientByType(ClientId after, ClientType type) const {
    for (auto position = client_map.upper_bound(after); position != client_map.end(); ++position) {
        const Client& client = *position->second;
        if (client.getClientType() == type && client.getStatus() == CLIENT_ACTIVE) {
            return position->first;
        }
    }
    throw ClientNotFoundException();
}

std::string ClientManager::getClientMtms(ClientId id) const {
    const Client* client = getClientPtr(id);
    if (client->getClientType() != CSP_CLIENT || client->getStatus() != CLIENT_ACTIVE) {
        throw ClientNotFoundException();
    }
    return client->getIdString();
}

void ClientManager::changeClientStatus(ClientId id, ClientStatus_t status) {
    getClientPtr(id)->setStatus(status);
}

void ClientManager::globalVportUpdate(unsigned int global_vport, unsigned int global_mask) {
    // Consoles are dropped first, so the update reaches only the clients that remain. The loop
    // runs on the live map without a guard, so an update must not delete clients.
    deleteWhere([](Client& c) { return c.getClientType() == KV_CLIENT; });
    for (auto& [id, client] : client_map) client->globalVportUpdate(global_vport, global_mask);
}

// ---- Flow control ----

ClientId ClientManager::holderOf(ClientId sender) const {
    auto found = held_senders.find(sender);
    return found == held_senders.end() ? 0 : found->second;
}

bool ClientManager::refuseAtFullQueue(ClientId source, Client& target) {
    auto sender = client_map.find(source);
    if (source == 0 || sender == client_map.end()) return false;
    const ClientType type = sender->second->getClientType();
    const bool local = type == KV_CLIENT || type == LCED_CLIENT;
    if (type != GLOBAL_PEER && !(local && (!target.holdsSenders() || target.atHardLimit()))) {
        return false;
    }
    // clang-format off
    xtr_trace("QKRVCLMD: ClientManager refused a request of client %d, the queue of client %d is full", source, target.getClientNumber());
    // clang-format on
    ++sender->second->senderFlow().requests_refused;
    ++DaemonCounters::get().refused_full_queue;
    target.requestRefused();
    return true;
}

void ClientManager::holdIfOver(ClientId source, ClientId target, Client& target_client) {
    if (source == 0 || source == target || !target_client.overHighMark() ||
        !target_client.holdsSenders()) {
        return;
    }
    auto sender = client_map.find(source);
    if (sender == client_map.end()) return;
    Client& held = *sender->second;
    const ClientType type = held.getClientType();
    // A sender has one holder at a time. If client 7 is already held by 3 and its current message
    // also fills the queue of 4, the entry stays with 3.
    if ((type != KV_CLIENT && type != LCED_CLIENT) || held.readingHeld()) return;
    SenderFlow& flow = held.senderFlow();
    flow.held = true;
    flow.held_since = Clock::now();
    ++flow.times_slowed;
    held_senders[source] = target;
    // Without this, poll would keep reporting input that nobody reads while the sender is held.
    io_watch.removeReadFd(held.getFd());
    target_client.senderHeld();
    xtr_trace("QKRVCLMD: ClientManager stopped reading client %d, the queue of client %d is full",
              source, target);
}

// Waiting for the low mark, and not just for a queue back under the high one, keeps a sender from
// being stopped and started with every message. With `force`, or when the target is gone, its
// senders are released whatever the queue holds.
void ClientManager::releaseHeldBy(ClientId target, bool force) {
    if (held_senders.empty()) return;
    auto holder = client_map.find(target);
    if (!force && holder != client_map.end() && !holder->second->belowLowMark()) return;
    const timeval now = Clock::now();
    for (auto entry = held_senders.begin(); entry != held_senders.end();) {
        if (entry->second != target) {
            ++entry;
            continue;
        }
        const ClientId sender_id = entry->first;
        // Erased before the sender is looked up, so the entry of a sender that no longer exists
        // goes too.
        entry = held_senders.erase(entry);
        auto sender = client_map.find(sender_id);
        if (sender == client_map.end()) continue;
        Client& released = *sender->second;
        SenderFlow& flow = released.senderFlow();
        const uint64_t held_ms = SenderFlow::millisecondsBetween(flow.held_since, now);
        flow.held = false;
        flow.slowed_ms += held_ms;
        if (holder != client_map.end()) holder->second->senderReleased(held_ms);
        io_watch.addReadFd(released.getFd());
        // Input read before the hold may still wait in the sender's own buffer, where poll cannot
        // see it. The mark makes checkFds serve it without new data on the descriptor.
        pending_input.insert(sender_id);
        xtr_trace("QKRVCLMD: ClientManager reads client %d again, client %d has room", sender_id,
                  target);
    }
}
