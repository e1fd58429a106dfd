// Pass-through requests and the packets of the device: the queue, the window, the numbering
// and the routing of what the device sends.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/KvException.h"
#include "core/LineCounters.h"
#include "core/TraceLog.h"
#include "global/GlobalConfig.h"
#include "local/LcedConfig.h"
#include "serial/CspClient.h"

namespace {

// Offsets in a packet that rejects console data for a partition.
constexpr int DOWNSTREAM_LPAR_ID = 8;
constexpr int DOWNSTREAM_SESSION_NUMBER = 9;
// Offsets in the answer to a close request.
constexpr int VCON_LPAR_ID = 6;
constexpr int VCON_SESSION_NUMBER = 7;

// A request from a console application carries the console header, which begins with the
// begin-of-packet mark; an LCED request does not.
bool fromConsole(const Message& msg) {
    uint32_t mark;
    std::memcpy(&mark, msg.header, sizeof(mark));
    return mark == KV_BOP;
}

}  // namespace

void CspClient::sendMessage(MessagePtr msg) {
    const bool console = fromConsole(*msg);
    if (msg->payload_len > CSP_MTU_SIZE) {
        if (console) {
            xtr_trace("QKRVCCLD: KV_SYNCH_REQUEST packet rejected, %d > MTU of %d.",
                      msg->payload_len, CSP_MTU_SIZE);
            const ClientId requester = msg->getSourceClient();
            msg->kvCspPassThroughFail(KV_INVALID_PAYLOAD);
            ++LineCounters::of(vport_number).requests_failed;
            returnToRequester(std::move(msg), requester);
        } else {
            xtr_trace("QKRVCCLD: LCED_SYNCH_REQUEST packet rejected, %d > MTU of %d.",
                      msg->payload_len, CSP_MTU_SIZE);
        }
        return;
    }
    if (msg->cspIsDownStreamData()) {
        traceWriting();
        try {
            interface.sendMessage(*msg);
        } catch (IoException&) {
            throw IoException(std::move(msg));
        }
        LineCounters::of(vport_number).countFrameOut(msg->payload_len);
        last_data_frame = interface.handedOverFrames();
        return;
    }
    out_msgs.push_back({std::move(msg), nullptr, console ? KV_SYNCH_REQUEST : LCED_SYNCH_REQUEST});
    sendNextMessage();
}

// Requests count against the window from the moment the line has them, written or not.
void CspClient::sendNextMessage() {
    for (MessageInfo& entry : out_msgs) {
        const int length = entry.msg_ptr->payload_len;
        if (entry.frame != 0) {
            if (!allowedToSend(length)) return;
            continue;
        }
        if (!isCounted(entry.msg_type)) continue;
        if (!allowedToSend(length)) return;
        insertSequenceNumber(*entry.msg_ptr);
        traceWriting();
        try {
            interface.sendMessage(*entry.msg_ptr);
            LineCounters::of(vport_number).countFrameOut(length);
        } catch (IoException&) {
            requestNotWritten(entry);
            return;
        }
        incrementMessagesOutstanding();
        incrementBytesOutstanding(length);
        handedToLine(entry, static_cast<int>(MSG_TIME_OUT * messages_outstanding));
    }
}

// The entry keeps its place and is tried again at the next chance; nothing behind it may
// overtake it.
void CspClient::requestNotWritten(const MessageInfo& entry) {
    xtr_trace("QKRVCCLD: CspClient::sendMessage() IoException, client_id = %d", client_number);
    reclaimSequenceNumber(*entry.msg_ptr);
}

bool CspClient::allowedToSend(int bytes) const {
    return messages_outstanding < MAX_MSGS_OUTSTANDING &&
           bytes_outstanding + bytes < CSP_BYTE_WINDOW && !sequenceOverflow();
}

// Polling runs only while no counted request is outstanding.
void CspClient::incrementMessagesOutstanding() {
    if (messages_outstanding == 0) poll_alarm_ptr.reset();
    ++messages_outstanding;
}

void CspClient::decrementMessagesOutstanding() {
    if (messages_outstanding == 1 && !poll_alarm_ptr) {
        poll_alarm_ptr = std::make_unique<Timer>(POLL_TIME_OUT);
    }
    if (messages_outstanding == 0) {
        // clang-format off
        xtr_trace("QKRVCCLL: Logic Error detected in decrementMessagesOutstanding() request to decrement zero.");
        // clang-format on
        return;
    }
    --messages_outstanding;
}

void CspClient::incrementBytesOutstanding(int bytes) {
    xtr_trace("QKRVCCLL: Incrementing bytes_outstanding %d + %d", bytes_outstanding, bytes);
    bytes_outstanding += bytes;
}

void CspClient::decrementBytesOutstanding(int bytes) {
    xtr_trace("QKRVCCLL: Decrementing bytes_outstanding %d - %d", bytes_outstanding, bytes);
    if (bytes > bytes_outstanding) {
        // clang-format off
        xtr_trace("QKRVCCLL: Logic Error detected in decrementBytesOutstanding() bytes_reclaimed (%d) > bytes_outstanding (%d).", bytes, bytes_outstanding);
        // clang-format on
        bytes_outstanding = 0;
        return;
    }
    bytes_outstanding -= bytes;
}

// Counted requests carry 6 to 189; 190 is never given.
void CspClient::insertSequenceNumber(Message& msg) {
    if (seq_num >= MAX_SEQ_NUM) seq_num = MIN_SEQ_NUM;
    msg.payload[CSP_SEQ_NUM] = seq_num;
    outstanding_seq_list.push_back(seq_num);
    ++seq_num;
}

void CspClient::reclaimSequenceNumber(const Message& msg) {
    const unsigned char number = msg.payload[CSP_SEQ_NUM];
    if (number < MIN_SEQ_NUM || number > MAX_SEQ_NUM) return;
    auto found = std::find(outstanding_seq_list.begin(), outstanding_seq_list.end(), number);
    if (found == outstanding_seq_list.end()) {
        // clang-format off
        xtr_trace("QKRVCCLL: Could not find sequence number %d in the\n\t\t\tlist of outstanding sequence numbers.", number);
        // clang-format on
        return;
    }
    outstanding_seq_list.erase(found);
}

// The next number must not catch up with the oldest one still on the line.
bool CspClient::sequenceOverflow() const {
    if (outstanding_seq_list.empty()) return false;
    const unsigned char next = seq_num >= MAX_SEQ_NUM ? MIN_SEQ_NUM : seq_num;
    return next == outstanding_seq_list.front();
}

void CspClient::processMessages() {
    try {
        while (true) {
            xtr_trace("QKRVCCLL: Reading %s, fd = %d, client_id = %d, vport = %x",
                      port_name.c_str(), fd, client_number, vport_number);
            MessagePtr msg = interface.getMessage();
            if (!msg) break;
            LineCounters::of(vport_number).countFrameIn(msg->payload_len);
            msg->setSourceClient(client_number);
            processResponseMessage(std::move(msg));
        }
        sendNextMessage();
    } catch (IoException&) {
        xtr_trace("QKRVCCLD: CspClient::processMessages IoException client_id = %d", client_number);
        ++LineCounters::of(vport_number).framing_errors;
        throw;
    }
}

// No packet is read past its end: one too short to carry its status byte is taken for an
// answer, and one too short to carry a sequence number answers nothing.
void CspClient::processResponseMessage(MessagePtr msg) {
    xtr_trace("QKRVCCLT: -> CspClient::processResponseMessage()");
    conn_alarm_ptr = std::make_unique<Timer>(CONN_TIME_OUT);
    const bool has_status = msg->payload_len > STATUS_BYTE;
    if (has_status && msg->cspIsAsync()) {
        xtr_trace("QKRVCCLD: CspClient received a CSP async, client_id = %d", client_number);
        if (msg->cspIsZorAsync()) {
            xtr_trace("QKRVCCLD: CspClient got an ZOR async, client_id = %d", client_number);
            auto event = std::make_unique<Message>(*msg);
            event->kvCspAsync(vport_number);
            global_config.sendAsyncToGlobalList(std::move(event), KV_ADAPTER);
        }
        msg->lcedPassThroughHeader();
        lced_config.sendToEventHandler(std::move(msg), vport_number);
    } else if (has_status && msg->cspIsUpStreamData()) {
        xtr_trace("QKRVCCLD: CspClient received VCON upstream data, client_id = %d", client_number);
        msg->lcedPassThroughHeader();
        lced_config.upstreamVconData(std::move(msg), vport_number, client_number);
    } else if (msg->cspIsDownStreamData()) {
        xtr_trace("QKRVCCLD: CspClient had a VCON downstream data failure, client_id = %d",
                  client_number);
        if (msg->payload[STATUS_BYTE] == INVALID_COMMAND_SEQUENCE &&
            msg->payload_len > DOWNSTREAM_SESSION_NUMBER) {
            lced_config.vconSessionClosed(id_string, msg->payload[DOWNSTREAM_LPAR_ID],
                                          msg->payload[DOWNSTREAM_SESSION_NUMBER]);
        } else {
            msg->lcedPassThroughHeader();
            lced_config.upstreamVconData(std::move(msg), vport_number, client_number);
        }
    } else {
        processSynchResponse(std::move(msg));
        xtr_trace("QKRVCCLT: <- CspClient::processResponseMessage(), client_id = %d",
                  client_number);
        return;
    }
    xtr_trace("QKRVCCLT: <- CspClient::processResponseMessage()");
}

// Only a request on the line can be answered; one still waiting in the queue carries
// whatever its sender put in the sequence number byte.
CspClient::MessageList::iterator CspClient::findSentRequest(unsigned char sequence_number) {
    return std::find_if(out_msgs.begin(), out_msgs.end(), [sequence_number](const MessageInfo& e) {
        return e.alarm_ptr && e.msg_ptr->payload[CSP_SEQ_NUM] == sequence_number;
    });
}

void CspClient::processSynchResponse(MessagePtr response) {
    auto entry = out_msgs.end();
    if (response->payload_len > CSP_SEQ_NUM)
        entry = findSentRequest(response->payload[CSP_SEQ_NUM]);
    if (entry == out_msgs.end()) {
        // clang-format off
        xtr_trace("QKRVCCLD: CspClient::processMessages dropped a response that had no request, client_id = %d", client_number);
        // clang-format on
        xtr_dump_bytes("QKRVCCLD:", response->payload, response->payload_len);
        return;
    }
    const ClientId requester = entry->msg_ptr->getSourceClient();
    switch (entry->msg_type) {
        case ECHO_DETECT:
        case SET_POLL:
        case CEC_NAME:
        case CEC_TYPE:
            processDetectionResponse(entry, std::move(response));
            return;
        case POLLING:
            response.reset();
            clearOutstandingRequest(entry);
            xtr_trace("QKRVCCLD: CspClient got a POLL response, client_id = %d", client_number);
            return;
        case LCED_SYNCH_REQUEST:
            if (response->cspIsCloseVconResponse()) {
                lced_config.vconSessionClosed(id_string, response->payload[VCON_LPAR_ID],
                                              response->payload[VCON_SESSION_NUMBER]);
            } else {
                closeRequestUnanswered(*entry->msg_ptr);
            }
            response->lcedPassThroughHeader();
            if (returnToRequester(std::move(response), requester)) {
                // clang-format off
                xtr_trace("QKRVCCLD: CspClient passed through a lced synch response, CspClient id = %d to id %d", client_number, requester);
                // clang-format on
            }
            clearOutstandingRequest(entry);
            return;
        case KV_SYNCH_REQUEST:
            response->kvCspPassThroughResponse(*entry->msg_ptr);
            if (returnToRequester(std::move(response), requester)) {
                // clang-format off
                xtr_trace("QKRVCCLD: CspClient passed through a kv synch response, CspClient id = %d to id %d", client_number, requester);
                // clang-format on
            }
            clearOutstandingRequest(entry);
            return;
    }
    xtr_trace("QKRVCCLD: unknown request type in processSynchResponse, msg_type = %d",
              entry->msg_type);
    xtr_dump_bytes("QKRVCCLD:", response->payload, response->payload_len);
    clearOutstandingRequest(entry);
}

// A close request carries the opcode of its answer, in the same place.
void CspClient::closeRequestUnanswered(const Message& request) {
    if (request.getSourceClient() != 0 || !request.cspIsCloseVconResponse()) return;
    lced_config.vconCloseUnanswered(id_string, request.payload[VCON_LPAR_ID], client_number);
}

CspClient::MessageList::iterator CspClient::clearOutstandingRequest(MessageList::iterator entry) {
    const bool counted = isCounted(entry->msg_type) && entry->frame != 0;
    entry->alarm_ptr.reset();
    if (counted) {
        decrementBytesOutstanding(entry->msg_ptr->payload_len);
        decrementMessagesOutstanding();
        reclaimSequenceNumber(*entry->msg_ptr);
    }
    return out_msgs.erase(entry);
}
