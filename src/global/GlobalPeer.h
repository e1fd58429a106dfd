#pragma once

#include <list>
#include <memory>
#include <string>

#include "core/Client.h"
#include "core/Timer.h"
#include "global/GlobalConfig.h"
#include "global/PeerInterface.h"

class ClientManager;
class KvSysEvent;

// The connection to one peer daemon: forwards console requests for the peer's devices and
// keeps them until answered, answers what the peer forwards for local devices, and applies
// the peer's announcements to the local tables.
class GlobalPeer : public Client {
  public:
    static constexpr unsigned int SEQUENCE_MIN = 16;
    static constexpr unsigned int SEQUENCE_MAX = 0xEFFFFFF0;
    // Requests the link keeps until the peer answers them (about 2 KiB each). A peer that stops
    // reading is found by its connection's output limit, at which the link fails and every
    // waiting request is answered with 1011; that limit comes first for requests of 500 bytes
    // and more. A peer that reads but does not answer would make the list grow, so a request
    // beyond this is refused at once, as one for a peer that is not up (1003). The lines of one
    // console keep far fewer requests than this before they refuse.
    static constexpr size_t WAITING_LIMIT = 2048;

    using RequestList_t = std::list<MessagePtr>;

    GlobalPeer(ClientManager& client_manager, GlobalConfig& global_config, KvSysEvent& sys_event);
    // `first_seq_num` numbers the first request forwarded to the peer.
    GlobalPeer(ClientManager& client_manager, GlobalConfig& global_config, KvSysEvent& sys_event,
               int fd, unsigned int first_seq_num = SEQUENCE_MIN);
    ~GlobalPeer() override;

    int acceptConnection(int server_fd);
    int connectToPeer(unsigned int ip_address, int port_number);
    void startAcceptPeer() {}
    void connectionUp(GlobalConfig::GlobalPeerState status);
    void connectionDown();
    void sendMessage(MessagePtr msg_ptr) override;
    void processMessages() override;
    // An outbound connection that is not up within the connect bound (no answer to the
    // connect, or no connection-up message from the peer) counts as a failed connect and goes.
    void checkTimers(const timeval& current_time) override;
    size_t queuedOutputBytes() const override { return interface.queuedBytes(); }
    void processWritable() override;
    void closeFd();
    void purgeQueue(unsigned int return_code);

    size_t waitingRequests() const { return request_list.size(); }
    size_t heldOutputBytes() const override { return interface.heldOutputBytes(); }
    // No console connection is held for a peer link: one silent peer would hold its other
    // traffic too.
    bool overHighMark() const override { return request_list.size() >= WAITING_LIMIT; }
    bool holdsSenders() const override { return false; }

  private:
    void processGlobalRequest(MessagePtr msg_ptr);
    void processGlobalResponse(MessagePtr msg_ptr);
    void processGlobalAsync(MessagePtr msg_ptr);
    void processKvQuery(MessagePtr msg_ptr);
    void processKvRegister(MessagePtr msg_ptr);
    void processCspPassThrough(MessagePtr msg_ptr);
    void processBpaPassThrough(MessagePtr msg_ptr);
    void passThrough(MessagePtr msg_ptr, ClientType device_type);
    void badMajorOpcodeHandler(MessagePtr msg_ptr);
    void badMinorOpcodeHandler(MessagePtr msg_ptr);
    void badVportHandler(MessagePtr msg_ptr);
    void sendConfigMismatch();
    void sendConnectionUp();
    void sendControlAsync(unsigned char minor);
    // Writes an answer built in place back to the peer.
    void reply(MessagePtr msg_ptr);
    void setPeerAddress(unsigned int address);

    // Armed while an outbound connection is on its way up.
    std::unique_ptr<Timer> connect_alarm;
    RequestList_t request_list;
    unsigned int seq_num;
    PeerInterface interface;
    // Held for the life of the connection, as every client holds the registry.
    [[maybe_unused]] ClientManager& client_manager;
    GlobalConfig& global_config;
    KvSysEvent& sys_event;
    unsigned int peer_address = 0;
    std::string ip_string;
};
