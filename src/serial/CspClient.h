#pragma once

#include <sys/time.h>

#include <list>
#include <memory>
#include <string>

#include "core/Timer.h"
#include "serial/DeviceClient.h"

// The daemon's end of a serial line that may carry a service processor. It proves by a fixed
// exchange that one answers, learns the CEC's name and MTMS, announces the device, keeps the
// line alive by polling and carries pass-through requests to the device and their answers
// back. When the line shows no working device it throws, and the registry deletes it.
//
// Every request handed to the client is queued until answered, timed out or destroyed; the
// queue is served strictly from the front and never reordered. At most MAX_MSGS_OUTSTANDING
// counted requests, with fewer than CSP_BYTE_WINDOW payload bytes between them, are on the line.
class CspClient : public DeviceClient {
  public:
    enum MsgType {
        LCED_SYNCH_REQUEST = 0,
        KV_SYNCH_REQUEST = 1,
        POLLING = 2,
        ECHO_DETECT = 3,
        SET_POLL = 4,
        CEC_NAME = 5,
        CEC_TYPE = 6,
    };

    // One queued request. Once handed to the line it carries the number of its frame; it gets
    // its alarm when the line has taken that frame whole, and only from then on can it be
    // answered or time out.
    struct MessageInfo {
        MessagePtr msg_ptr;
        std::unique_ptr<Timer> alarm_ptr;
        MsgType msg_type;
        unsigned long frame = 0;  // 0 while not handed to the line
        int alarm_length = 0;     // the alarm it gets once written, fixed when handed over
    };
    using MessageList = std::list<MessageInfo>;

    // Class-wide settings, in hundredths of a second, given by the configuration.
    static unsigned int MSG_TIME_OUT;
    static unsigned int POLL_TIME_OUT;
    static unsigned int CONN_TIME_OUT;
    static std::string TOLM_MTMS;

    static constexpr unsigned char REPORT_TIMEOUTS = 1;
    static constexpr unsigned char CONN_STATUS = 1;
    static constexpr int CSP_BYTE_WINDOW = 1500;
    static constexpr int CSP_MTU_SIZE = 1400;
    static constexpr int MAX_MSGS_OUTSTANDING = 2;
    static constexpr unsigned char ECHO_DETECT_SEQ_NUM = 1;
    static constexpr unsigned char SET_POLL_SEQ_NUM = 2;
    static constexpr unsigned char CEC_NAME_SEQ_NUM = 3;
    static constexpr unsigned char CEC_MTMS_SEQ_NUM = 4;
    static constexpr unsigned char GET_POLL_SEQ_NUM = 5;
    static constexpr unsigned char MIN_SEQ_NUM = 6;
    static constexpr unsigned char MAX_SEQ_NUM = 190;
    // A write of the line that fails arms the kill alarm with this, so that the port goes
    // down at the next timer check.
    static constexpr int KILL_TIME_OUT = 10;

    static void setMsgTimeOut(unsigned int hundredths) { MSG_TIME_OUT = hundredths; }
    static void setPollTimeOut(unsigned int hundredths) { POLL_TIME_OUT = hundredths; }
    static void setConnTimeOut(unsigned int hundredths) { CONN_TIME_OUT = hundredths; }
    static void setTolmMtms(const std::string& mtms) { TOLM_MTMS = mtms; }

    CspClient(ClientManager& client_manager, GlobalConfig& global_config, LcedConfig& lced_config,
              unsigned int vport);
    CspClient(ClientManager& client_manager, GlobalConfig& global_config, LcedConfig& lced_config,
              unsigned int vport, int fd);
    // Fails the queued console requests with KV_BAD_VPORT and, when the device was up,
    // reports it down; the interface then closes the line.
    ~CspClient() override;

    // Called once the client is registered and has its id.
    void startCspDetection();

    // Takes over a pass-through request. Only console data for a partition is handed to the
    // line at once; when the line fails that write, the IoException carries the message back.
    void sendMessage(MessagePtr msg) override;
    void processMessages() override;
    // ClientDownException when the device is to be given up.
    void checkTimers(const timeval& current_time) override;
    // IoException when the line fails a write of console data for a partition.
    void processWritable() override;

    const std::string& getCecName() const { return cec_name; }
    std::string deviceName() const override { return cec_name; }
    int getMessagesOutstanding() const { return messages_outstanding; }
    int getBytesOutstanding() const { return bytes_outstanding; }
    size_t getQueueLength() const { return out_msgs.size(); }
    size_t queuedRequests() const override { return out_msgs.size(); }

  private:
    // Detection and polling: the client's own requests, carrying fixed sequence numbers.
    void sendEchoDetect();
    void sendSetPollRequest();
    void sendCecNameRequest();
    void sendCecTypeRequest();
    void sendPollRequest();
    // Queues the request at the front and hands it to the line; when the line fails it, the
    // entry is taken out again (ownRequestFailed).
    void sendOwnRequest(MessagePtr request, MsgType type, unsigned char sequence_number);
    // An own request the line did not take: a detection request takes the port down at the
    // next timer check, a poll is dropped.
    void ownRequestFailed(MsgType type);
    void processDetectionResponse(MessageList::iterator entry, MessagePtr response);

    // The line's output: requests handed over, armed once written, and given back when the
    // line fails them.
    void handedToLine(MessageInfo& entry, int alarm_length);
    void armWrittenRequests();
    // A counted request the line did not take waits unsent in its place for the next chance.
    void requestNotWritten(const MessageInfo& entry);
    // Every frame the line has not taken is given up, each request as its failed write
    // demands; true when console data for a partition was among them.
    bool failUnwrittenFrames();

    // Pass-through requests and the packets of the device.
    void sendNextMessage();
    bool allowedToSend(int bytes) const;
    void incrementMessagesOutstanding();
    void decrementMessagesOutstanding();
    void incrementBytesOutstanding(int bytes);
    void decrementBytesOutstanding(int bytes);
    void insertSequenceNumber(Message& msg);
    void reclaimSequenceNumber(const Message& msg);
    bool sequenceOverflow() const;
    void processResponseMessage(MessagePtr msg);
    void processSynchResponse(MessagePtr response);
    MessageList::iterator findSentRequest(unsigned char sequence_number);
    MessageList::iterator clearOutstandingRequest(MessageList::iterator entry);

    // The LCED table awaits the answer to each close request of its own (one without a
    // requester); such a request that ends without a close answer is awaited no more.
    void closeRequestUnanswered(const Message& request);
    // Turns a copy of a queued console request into its failure and returns that.
    void failRequest(const Message& request, unsigned int error);
    void lcedDeviceUp() override;
    void lcedDeviceDown() override;
    void renumberActive(unsigned int old_vport, unsigned int new_vport) override;
    void traceOpenPort(CallStage stage) const override;
    void traceVportUpdate(VportUpdate step, unsigned int old_vport,
                          unsigned int new_vport) const override;
    void traceAnswerDropped(ClientId requester) const override;
    void traceWriting() const;
    // Pass-through requests: numbered from MIN_SEQ_NUM and counted against the window.
    static bool isCounted(MsgType type) {
        return type == KV_SYNCH_REQUEST || type == LCED_SYNCH_REQUEST;
    }

    std::unique_ptr<Timer> conn_alarm_ptr;
    int bytes_outstanding = 0;
    int messages_outstanding = 0;
    MessageList out_msgs;
    std::string cec_name;
    unsigned char seq_num = MIN_SEQ_NUM;
    std::list<unsigned char> outstanding_seq_list;
    // The line's number of the last frame of console data for a partition.
    unsigned long last_data_frame = 0;
};
