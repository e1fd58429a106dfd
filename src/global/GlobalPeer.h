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
    // The link's queues that grow with what local applications send: output the socket has
    // not taken, and requests waiting for the peer's answer. Over either high mark, a console
    // connection that hands the link more is no longer read, until both are below their low
    // marks. The output mark sits well below the connection's output limit, at which the link
    // fails, since the daemon's own announcements share the queue; 512 waiting requests are
    // more than a peer's lines keep in their queues together before they refuse.
    static constexpr size_t OUTPUT_HIGH_MARK_BYTES = 256 * 1024;
    static constexpr size_t OUTPUT_LOW_MARK_BYTES = 64 * 1024;
    static constexpr size_t WAITING_HIGH_MARK = 512;
    static constexpr size_t WAITING_LOW_MARK = 384;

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
    bool overHighMark() const override {
        return interface.heldOutputBytes() >= OUTPUT_HIGH_MARK_BYTES ||
               request_list.size() >= WAITING_HIGH_MARK;
    }
    bool belowLowMark() const override {
        return interface.heldOutputBytes() < OUTPUT_LOW_MARK_BYTES &&
               request_list.size() < WAITING_LOW_MARK;
    }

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
