#pragma once

#include <sys/time.h>

#include <list>
#include <memory>
#include <string>

#include "core/Timer.h"
#include "serial/DeviceClient.h"

// The daemon's end of a serial line that may carry a bulk power assembly controller. It
// proves with a no-operation request that one answers, announces the device, polls it while
// idle and carries pass-through requests from console applications to it, strictly one at a
// time: every request is acknowledged (ACK) or refused (NACK) first, and a request that expects
// data is then answered by a response. When the line shows no working controller it throws,
// and the registry deletes it.
//
// Every request handed to the client is queued until answered, failed or destroyed; the front
// entry is the one on the line, and only it ever has an alarm, from the moment the line has
// taken its frame whole.
class BpaClient : public DeviceClient {
  public:
    enum PortState {
        START_UP = 0,
        LINE_UP = 1,
        LINE_DOWN = 2,  // treated as START_UP; nothing enters it
    };
    enum BpaState {
        AVAILABLE = 7,
        ACK_ONLY_PENDING = 8,
        ACK_AND_RESP_PENDING = 9,
        RESPONSE_PENDING = 10,
    };
    enum MsgType {
        DATA_RESPONSE = 7,     // a console request that expects data
        NO_DATA_RESPONSE = 8,  // a console request answered by the acknowledgement alone
        DETECTION = 9,
        POLL_REQUEST = 10,
    };
    enum processAck_rcs {
        BPA_ACK_OK = 7,
        BPA_NACK_NEEDS_RETRY = 8,
        BPA_NACK_ERROR = 9,
        BPA_ACK_BAD = 10,
        BPA_RESP_OK = 11,
    };

    struct MessageInfo {
        MessagePtr msg_ptr;
        std::unique_ptr<Timer> alarm_ptr;
        MsgType msg_type;
        unsigned long frame = 0;  // the line's number of the frame last written for it
    };
    using MessageList = std::list<MessageInfo>;

    // Times in hundredths of a second.
    static constexpr int MSG_TIME_OUT = 1500;
    static constexpr int POLL_TIME_OUT = 1250;
    static constexpr int SEND_WAIT_TIME = 83;
    static constexpr int MISSED_ACK_LIMIT = 3;
    static constexpr int MISSED_RESP_LIMIT = 3;
    static constexpr int NACK_RETRY_LIMIT = 5;
    // A write of the line that fails arms the kill alarm with this, so that the port goes
    // down at the next timer check.
    static constexpr int KILL_TIME_OUT = 10;
    // Requests carry the sequence numbers from MIN_SEQUENCE to MAX_SEQUENCE in turn.
    static constexpr int MIN_SEQUENCE = 3;
    static constexpr int MAX_SEQUENCE = 240;

    BpaClient(ClientManager& client_manager, GlobalConfig& global_config, LcedConfig& lced_config,
              unsigned int vport);
    BpaClient(ClientManager& client_manager, GlobalConfig& global_config, LcedConfig& lced_config,
              unsigned int vport, int fd);
    // Reports the device down when it was up and fails the console requests still queued with
    // KV_BAD_VPORT; the interface then closes the line.
    ~BpaClient() override;

    // Called once the client is registered and has its id.
    void startBpaDetection();

    // Takes over a pass-through request; it never throws. Before the line is up the request is
    // answered at once with KV_BPA_REJECTED_PACKET.
    void sendMessage(MessagePtr request) override;
    void processMessages() override;
    // ClientDownException when the device is to be given up.
    void checkTimers(const timeval& current_time) override;
    // Never throws: a line that fails the write takes the port down at the next timer check.
    void processWritable() override;

    PortState getPortState() const { return port_state; }
    BpaState getBpaState() const { return bpa_state; }
    size_t getQueueLength() const { return out_msgs.size(); }
    size_t queuedRequests() const override { return out_msgs.size(); }

  private:
    void sendNextMessage();
    // The front entry has been handed to the line, which has not taken all of it yet.
    bool frontBeingWritten() const;
    // Gives the front entry its alarm once the line has taken its frame whole.
    void armWrittenFront();
    // The line did not take the request: every queued request is refused and the port goes
    // down at the next timer check.
    void writeFailed();
    void sendPollRequest();
    processAck_rcs processAck(MessagePtr msg);
    processAck_rcs processResponse(MessagePtr msg);
    void processSynchResponse(MessagePtr msg);
    // Hands the controller's packet to the requester of the front entry as the response.
    // False when the requester has gone; the packet is then dropped.
    bool forwardToRequester(MessagePtr packet);
    [[noreturn]] void lineEchoes();
    MessageList::iterator clearOutstandingRequest(MessageList::iterator entry);
    void purgeQueue(unsigned int error);
    // Answers a console's request with `error` and counts it against the line; false when the
    // requester is gone.
    bool failRequest(MessagePtr request, unsigned int error);

    void lineUp();
    void portOpened() override { bpa_state = AVAILABLE; }
    void lcedDeviceUp() override;
    void lcedDeviceDown() override;
    // The LCED table sees the device go under its old vport and come under the new one.
    void renumberActive(unsigned int old_vport, unsigned int new_vport) override;
    void traceOpenPort(CallStage stage) const override;
    void traceVportUpdate(VportUpdate step, unsigned int old_vport,
                          unsigned int new_vport) const override;
    static bool isConsoleRequest(MsgType type) {
        return type == DATA_RESPONSE || type == NO_DATA_RESPONSE;
    }

    std::unique_ptr<Timer> send_delay_ptr;
    PortState port_state = START_UP;
    BpaState bpa_state = AVAILABLE;
    int missing_acks = 0;
    int missing_resps = 0;
    int sosi_sequence = MIN_SEQUENCE;
    int nack_retries = 0;
    MessageList out_msgs;
};
