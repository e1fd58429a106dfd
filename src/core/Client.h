#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/SenderFlow.h"
#include "messages/Message.h"

using ClientId = uint32_t;

enum ClientType {
    UNASSIGNED_CLIENT = 0,
    LCED_CLIENT = 1,
    CSP_CLIENT = 2,
    KV_CLIENT = 3,
    BPA_CLIENT = 4,
    GLOBAL_PEER = 5,
};

enum ClientStatus_t {
    CLIENT_INACTIVE = 0,
    CLIENT_ACTIVE = 1,
};

// Every endpoint the daemon talks to: a device line, a console or LCED connection, a peer.
// The registry owns every client; other tables hold client ids only.
class Client {
  public:
    explicit Client(ClientType type) : client_type(type) {}
    virtual ~Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Takes the message over: it is sent now or queued and freed later. Throws IoException when
    // it cannot send; the exception then carries the message back.
    virtual void sendMessage(MessagePtr msg) = 0;
    // The descriptor is readable: read and handle what arrived; IoException when unusable.
    virtual void processMessages() = 0;
    // Time-outs; ClientDownException when the client has to go.
    virtual void checkTimers(const timeval& current_time) {}
    // The daemon's global vport part changed; device clients renumber their vport.
    virtual void globalVportUpdate(unsigned int global_vport, unsigned int global_mask) {}
    // Bytes accepted for sending that the descriptor has not taken yet. The registry asks poll
    // for writability exactly while this is above 0, so nothing ever waits for a slow reader.
    virtual size_t queuedOutputBytes() const { return 0; }
    // The memory that queued output holds, which may be more than its bytes.
    virtual size_t heldOutputBytes() const { return queuedOutputBytes(); }
    // The descriptor is writable: write what is queued, as far as it is taken now;
    // IoException when the connection or line is unusable.
    virtual void processWritable() {}
    // The descriptor reported an error or a hang-up; the registry deletes the client next.
    virtual void descriptorFailed() {}

    // Flow control of the queues that grow with what others hand this client. Over its high
    // mark, the registry stops reading a console or CIM connection that hands it more (or, for
    // a client that holds no sender, refuses it), and refuses what a peer relays; below its
    // low mark, the connections it held are read again.
    virtual bool overHighMark() const { return false; }
    virtual bool belowLowMark() const { return true; }
    virtual bool holdsSenders() const { return true; }
    // Past what senders not yet held may add over the high mark: every sender is refused
    // then, for a new connection could otherwise add one more each and the queue grow for ever.
    virtual bool atHardLimit() const { return false; }
    // A sender this client held, or a request it refused, for the counters of its queue.
    virtual void senderHeld() {}
    virtual void senderReleased(uint64_t held_ms) {}
    virtual void requestRefused() {}
    // While the registry holds this client's reading, its read loop stops after the message
    // it is at; the rest of what arrived waits in its buffer.
    bool readingHeld() const { return sender_flow.held; }
    SenderFlow& senderFlow() { return sender_flow; }
    const SenderFlow& senderFlow() const { return sender_flow; }

    void setClientNumber(ClientId id) { client_number = id; }
    ClientId getClientNumber() const { return client_number; }
    void setIdString(const std::string& id) { id_string = id; }
    const std::string& getIdString() const { return id_string; }
    void setClientType(ClientType type) { client_type = type; }
    ClientType getClientType() const { return client_type; }
    void setStatus(ClientStatus_t status) { client_status = status; }
    ClientStatus_t getStatus() const { return client_status; }
    void setVportNumber(unsigned int vport) { vport_number = vport; }
    unsigned int getVportNumber() const { return vport_number; }
    int getFd() const { return fd; }

  protected:
    ClientStatus_t client_status = CLIENT_INACTIVE;
    ClientId client_number = 0;
    unsigned int vport_number = 0;
    ClientType client_type;
    std::string id_string;
    int fd = 0;
    SenderFlow sender_flow;
};
