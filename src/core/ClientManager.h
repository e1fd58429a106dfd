#pragma once

#include <sys/time.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/Client.h"
#include "core/IoWatch.h"

// Owns every client under an id it hands out, drives their input and timers once per loop
// pass, deletes them when they fail and delivers messages to them by id. Walks go in
// ascending id order; a deletion restarts the walk from the lowest id.
class ClientManager {
  public:
    static constexpr ClientId MIN_KEY_VALUE = 16;
    static constexpr ClientId MAX_KEY_VALUE = 4026531839u;

    using ClientMap = std::map<ClientId, std::unique_ptr<Client>>;

    explicit ClientManager(IoWatch& io_watch);
    ~ClientManager();
    ClientManager(const ClientManager&) = delete;
    ClientManager& operator=(const ClientManager&) = delete;

    // Takes ownership of `client` and returns its new id.
    ClientId addClient(std::unique_ptr<Client> client);
    // Deletes client `id` at once, except while one of that client's own operations runs (its
    // input, its writing, its timers, or an operation given to runForClient): its code is still
    // on the stack then, so the call only marks it, returns, and the registry deletes it once
    // the operation has returned, as after a failure of that operation. A failed send of a
    // client to itself ends that way. ClientNotFoundException when no client has the id.
    void deleteClient(ClientId id);
    void deleteAllClients();
    void checkFds();
    void checkTimers(const timeval& current_time);
    // Runs `operation` for client `id` as its own input is run: a deletion of that client asked
    // for meanwhile (a failed send to it) waits until the operation has returned. True when the
    // client has to go.
    bool runForClient(ClientId id, const std::function<void()>& operation);
    // On return the target owns `msg`. ClientNotFoundException when the target is missing or
    // its send failed (it is then deleted); the exception carries the message back.
    void sendToClient(MessagePtr msg, ClientId source, ClientId target);
    bool isClientAlive(ClientId id) const;
    Client* getClientPtr(ClientId id) const;
    ClientId findClientByMtms(const std::string& mtms) const;
    ClientId findNextClientByType(ClientId after, ClientType type) const;
    std::string getClientMtms(ClientId id) const;
    void changeClientStatus(ClientId id, ClientStatus_t status);
    void globalVportUpdate(unsigned int global_vport, unsigned int global_mask);

    // Connections released from a hold with messages still in their buffers: the loop does not
    // wait in poll while there are any, since poll need not report them readable.
    bool hasPendingInput() const { return !pending_input.empty(); }
    // The client whose full queue holds `sender`'s reading, 0 when it is read.
    ClientId holderOf(ClientId sender) const;

    size_t size() const { return client_map.size(); }
    // Every client, in id order, for reading (the status snapshot).
    const ClientMap& clients() const { return client_map; }
    void setMaxValueForTest(ClientId value) { max_value = value; }

  private:
    void deleteClient(ClientMap::iterator position);
    // Asks poll for writability of client `id` while it has output queued, and stops asking
    // once the queue is empty. A client that is gone is forgotten.
    void watchOutput(ClientId id);
    // Writes what client `id` has queued and then reads its input, as poll reported; true when
    // the client failed.
    bool serveDescriptor(ClientId id, Client& client);
    // At a full queue a request is refused (true, counted) when a peer relays it, since one
    // line must never stop a peer link that carries many applications' requests, and when the
    // queue is one that holds no sender.
    bool refuseAtFullQueue(ClientId source, Client& target);
    // After a delivery that left the target's queue over its high mark, a console or CIM
    // connection that sent it is not read until that queue is below its low mark.
    void holdIfOver(ClientId source, ClientId target, Client& target_client);
    // Reads again the connections `target` holds, once its queue is below its low mark or
    // whatever its state when `force`.
    void releaseHeldBy(ClientId target, bool force);
    // Deletes every client for which `doomed` holds, restarting after each deletion.
    template <typename Predicate>
    int deleteWhere(Predicate doomed);

    // Runs one of the client's own operations; a deletion of that client asked for meanwhile
    // (for instance a failed send to itself) is deferred until the operation has returned.
    // True when the client has to go.
    template <typename Operation>
    bool runGuarded(ClientId id, Operation operation);

    IoWatch& io_watch;
    ClientMap client_map;
    ClientId max_value;
    ClientId busy_client = 0;
    bool busy_client_doomed = false;
    // Clients whose descriptor the registry put in the write set for their queued output (a
    // pending connect is in the write set too, but not through the registry).
    std::set<ClientId> output_watched;
    // Held connections and the client whose full queue holds each.
    std::map<ClientId, ClientId> held_senders;
    std::set<ClientId> pending_input;
};
