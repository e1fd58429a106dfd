// Detection of the service processor and polling: the client's own requests, each with its
// fixed sequence number, and what their answers lead to.

#include <algorithm>
#include <cstring>

#include "core/KvException.h"
#include "core/LineCounters.h"
#include "core/TraceLog.h"
#include "serial/CspClient.h"

namespace {

// Offset of the data in the answers to the CEC name and MTMS requests.
constexpr int CEC_DATA_OFFSET = 8;
// The largest surveillance time-out, in seconds, that the set-poll request can carry.
constexpr unsigned int MAX_TIMEOUT_SECONDS = 0xFFFF;

// The NUL-terminated text from payload offset `from`; a text without its NUL ends with the
// payload, so nothing past the received bytes is ever read or written.
std::string textAt(const Message& msg, int from) {
    if (from >= msg.payload_len) return "";
    const char* start = reinterpret_cast<const char*>(msg.payload + from);
    return std::string(start, strnlen(start, msg.payload_len - from));
}

}  // namespace

void CspClient::startCspDetection() {
    conn_alarm_ptr = std::make_unique<Timer>(CONN_TIME_OUT);
    sendEchoDetect();
}

void CspClient::sendOwnRequest(MessagePtr request, MsgType type, unsigned char sequence_number) {
    out_msgs.push_front({std::move(request), nullptr, type});
    MessageInfo& entry = out_msgs.front();
    traceWriting();
    entry.msg_ptr->payload[CSP_SEQ_NUM] = sequence_number;
    try {
        interface.sendMessage(*entry.msg_ptr);
        LineCounters::of(vport_number).countFrameOut(entry.msg_ptr->payload_len);
    } catch (IoException&) {
        // An own request never waits unsent in the queue: the line gets it when it is made or
        // not at all.
        out_msgs.pop_front();
        ownRequestFailed(type);
        return;
    }
    handedToLine(entry, static_cast<int>((messages_outstanding + 1) * MSG_TIME_OUT));
}

void CspClient::ownRequestFailed(MsgType type) {
    switch (type) {
        case ECHO_DETECT:
            xtr_trace("QKRVCCLD: CspClient::sendEchoDetect() IoException, client_id = %d",
                      client_number);
            break;
        case SET_POLL:
            xtr_trace("QKRVCCLD: CspClient::sendSetPollRequest() IoException, client_id = %d",
                      client_number);
            break;
        case CEC_NAME:
            xtr_trace("QKRVCCLD: CspClient::sendCecNameRequest() IoException, client_id = %d",
                      client_number);
            break;
        case CEC_TYPE:
            xtr_trace("QKRVCCLD: CspClient::sendCecTypeRequest() IoException, client_id = %d",
                      client_number);
            break;
        default:
            // A poll that cannot be written is dropped; the surveillance alarm judges the line.
            return;
    }
    kill_alarm_ptr = std::make_unique<Timer>(KILL_TIME_OUT);
}

void CspClient::sendEchoDetect() {
    auto request = std::make_unique<Message>();
    request->cspEchoDetectRequest();
    sendOwnRequest(std::move(request), ECHO_DETECT, ECHO_DETECT_SEQ_NUM);
}

void CspClient::sendSetPollRequest() {
    auto request = std::make_unique<Message>();
    // Capped rather than cut modulo 2^16, which could tell the device a time-out near zero.
    const unsigned int seconds = std::min(CONN_TIME_OUT / 100, MAX_TIMEOUT_SECONDS);
    request->cspSetPollFreqRequest(static_cast<unsigned short>(seconds), REPORT_TIMEOUTS,
                                   CONN_STATUS, TOLM_MTMS);
    sendOwnRequest(std::move(request), SET_POLL, SET_POLL_SEQ_NUM);
}

void CspClient::sendCecNameRequest() {
    auto request = std::make_unique<Message>();
    request->cspCecNameRequest();
    sendOwnRequest(std::move(request), CEC_NAME, CEC_NAME_SEQ_NUM);
}

void CspClient::sendCecTypeRequest() {
    auto request = std::make_unique<Message>();
    request->cspCecMtmsRequest();
    sendOwnRequest(std::move(request), CEC_TYPE, CEC_MTMS_SEQ_NUM);
}

void CspClient::sendPollRequest() {
    auto request = std::make_unique<Message>();
    request->cspPollRequest();
    sendOwnRequest(std::move(request), POLLING, GET_POLL_SEQ_NUM);
}

void CspClient::processDetectionResponse(MessageList::iterator entry, MessagePtr response) {
    switch (entry->msg_type) {
        case ECHO_DETECT: {
            // A line that loops the request back returns it unchanged, sequence number and all.
            const Message& request = *entry->msg_ptr;
            const bool echoed =
                response->payload_len >= request.payload_len &&
                std::memcmp(response->payload, request.payload, request.payload_len) == 0;
            if (echoed) {
                xtr_trace("QKRVCCLD: Detected a serial port echo on port %s.", port_name.c_str());
                xtr_trace("QKRVCCLT: <~ CspClient::processResponseMessage()");
                throw IoException();
            }
            clearOutstandingRequest(entry);
            sendSetPollRequest();
            xtr_trace("QKRVCCLD: CspClient passed echo detection, client_id = %d", client_number);
            break;
        }
        case SET_POLL:
            clearOutstandingRequest(entry);
            sendCecNameRequest();
            xtr_trace("QKRVCCLD: CspClient got a SET POLL FREQ response, client_id = %d",
                      client_number);
            break;
        case CEC_NAME:
            cec_name = textAt(*response, CEC_DATA_OFFSET);
            clearOutstandingRequest(entry);
            sendCecTypeRequest();
            xtr_trace("QKRVCCLD: CspClient got a CEC name response, cec_name = %s, client_id = %d",
                      cec_name.c_str(), client_number);
            break;
        case CEC_TYPE: {
            // Type-model and serial number follow each other, each ended by its NUL.
            const std::string type_model = textAt(*response, CEC_DATA_OFFSET);
            const std::string serial =
                textAt(*response, CEC_DATA_OFFSET + static_cast<int>(type_model.size()) + 1);
            id_string = type_model + "*" + serial;
            clearOutstandingRequest(entry);
            client_status = CLIENT_ACTIVE;
            reportUp();
            if (!poll_alarm_ptr) poll_alarm_ptr = std::make_unique<Timer>(POLL_TIME_OUT);
            xtr_trace("QKRVCCLD: CspClient got a CEC MTMS response, cec_mtms = %s, client_id = %d",
                      id_string.c_str(), client_number);
            break;
        }
        default:
            break;
    }
}
