// The exchange with the power controller: detection, polling, accepting pass-through requests
// and reading what the controller sends.

#include <cstring>

#include "core/KvException.h"
#include "core/LineCounters.h"
#include "core/TraceLog.h"
#include "global/GlobalConfig.h"
#include "serial/BpaClient.h"

namespace {

// A line looped back returns the request unchanged, sequence number and all.
bool isEcho(const Message& packet, const Message& request) {
    // Comparing zero bytes always succeeds, so without the first test an empty request would match
    // any packet. The length test keeps the comparison inside the packet but allows extra bytes:
    // an 8-byte request matches a 10-byte packet that begins with the same 8 bytes.
    return request.payload_len > 0 && packet.payload_len >= request.payload_len &&
           std::memcmp(packet.payload, request.payload, request.payload_len) == 0;
}

}  // namespace

// The no-operation request goes out at once, since a new client is AVAILABLE and has nothing
// queued. A response or even a NACK then leads to lineUp(), while silence makes checkTimers()
// throw ClientDownException.
void BpaClient::startBpaDetection() {
    if (!out_msgs.empty()) {
        xtr_trace(
            "QKRVBCLD: BpaClient::startBpaDetection logic error - Q not empty, client_id = %d",
            client_number);
        return;
    }
    auto request = std::make_unique<Message>();
    request->bpaNopRequest();
    // The frame number is not given and stays 0, which marks an entry not yet handed to the line;
    // frontBeingWritten() depends on that.
    out_msgs.push_front({std::move(request), nullptr, DETECTION});
    xtr_trace("QKRVBCLD: BpaClient::startBpaDetection for client_id = %d", client_number);
    sendNextMessage();
}

void BpaClient::sendMessage(MessagePtr request) {
    if (port_state != LINE_UP) {
        xtr_trace("QKRVBCLD: BpaClient::sendMessage bad port_state, client_id = %d", client_number);
        failRequest(std::move(request), KV_BPA_REJECTED_PACKET);
        return;
    }
    // The type fixes how the exchange ends: a data request waits for an ACK and then a response,
    // the other kind is finished by its ACK. It is worked out before the message is moved into the
    // queue.
    const MsgType type =
        request->kvGetMinorOpcode() == BPA_DATA_REQUEST ? DATA_RESPONSE : NO_DATA_RESPONSE;
    out_msgs.push_back({std::move(request), nullptr, type});
    // This writes nothing while another exchange is under way or a NACK pause is running. The
    // request then waits its turn, because each finished exchange calls sendNextMessage() again.
    sendNextMessage();
}

void BpaClient::sendPollRequest() {
    // After a missed answer checkTimers() calls this with requests possibly waiting. The next of
    // them tests the controller as well as a poll would, so no poll is added.
    if (!out_msgs.empty()) {
        // clang-format off
        xtr_trace("QKRVBCLD: BpaClient::sendPollRequest skipping poll because Q not empty, client_id = %d", client_number);
        // clang-format on
        sendNextMessage();
        return;
    }
    auto poll = std::make_unique<Message>();
    poll->bpaNopRequest();
    out_msgs.push_front({std::move(poll), nullptr, POLL_REQUEST});
    xtr_trace("QKRVBCLD: BpaClient::sendPollRequest to client_id = %d", client_number);
    sendNextMessage();
}

void BpaClient::processMessages() {
    try {
        while (true) {
            xtr_trace("QKRVBCLL: Reading %s, fd = %d, client_id = %d, vport_number = %x",
                      port_name.c_str(), fd, client_number, vport_number);
            // One call handles message after message until the interface has none left to give.
            MessagePtr msg = interface.getMessage();
            if (!msg) return;
            LineCounters::of(vport_number).countFrameIn(msg->payload_len);
            msg->setSourceClient(client_number);
            // Events are routed whatever the exchange on the line is waiting for.
            if (msg->bpaIsBpaAsync()) {
                msg->kvBpaAsync(vport_number);
                // Both kinds of event are converted the same way for the current vport; only the
                // list they go to differs, KV_BPA here and KV_SWITCH below.
                global_config.sendAsyncToGlobalList(std::move(msg), KV_BPA);
                continue;
            }
            if (msg->bpaIsDcaAsync()) {
                msg->kvBpaAsync(vport_number);
                global_config.sendAsyncToGlobalList(std::move(msg), KV_SWITCH);
                continue;
            }
            // The controller cannot answer a request it has not seen whole: until the line has
            // taken it, what the controller sends is unexpected.
            switch (frontBeingWritten() ? AVAILABLE : bpa_state) {
                case ACK_ONLY_PENDING:
                    // The result is not needed, because both outcomes continue alike. A finished
                    // request has left the queue and the next one is written; one to be retried is
                    // still at the front, and sendNextMessage() holds it until the pause ends. The
                    // state must be AVAILABLE before that call or nothing would be written.
                    processAck(std::move(msg));
                    bpa_state = AVAILABLE;
                    sendNextMessage();
                    break;
                case ACK_AND_RESP_PENDING:
                    if (processAck(std::move(msg)) == BPA_ACK_OK) {
                        // The entry stays at the front with the alarm it got when written. The ACK
                        // does not restart it, so the 1500 hundredths, 15 seconds, cover the ACK
                        // and the response together.
                        bpa_state = RESPONSE_PENDING;
                    } else {
                        bpa_state = AVAILABLE;
                        sendNextMessage();
                    }
                    break;
                case RESPONSE_PENDING:
                    // After a stray NACK the state stays RESPONSE_PENDING, and the response is
                    // still awaited under the same alarm.
                    if (processResponse(std::move(msg)) == BPA_RESP_OK) {
                        bpa_state = AVAILABLE;
                        sendNextMessage();
                    }
                    break;
                default:
                    xtr_trace("QKRVBCLD: BpaClient received an unexpected message");
                    break;
            }
        }
    } catch (IoException&) {
        // An echo found by processAck() also arrives here as an IoException, so it is counted
        // among the framing errors before the exception goes on to the caller.
        xtr_trace("QKRVBCLD: BpaClient::processMessages IoException client_id = %d", client_number);
        ++LineCounters::of(vport_number).framing_errors;
        throw;
    }
}

bool BpaClient::forwardToRequester(MessagePtr packet) {
    // The request is only read and stays in the queue, so the queue must not be empty, and callers
    // clear the entry after this call, not before.
    const Message& request = *out_msgs.front().msg_ptr;
    packet->kvBpaDataPassThroughResponse(request);
    return returnToRequester(std::move(packet), request.getSourceClient());
}

void BpaClient::lineEchoes() {
    xtr_trace("QKRVBCLD: BpaClient detected a serial port echo on port %s.", port_name.c_str());
    // Waiting consoles are answered before the exception leaves the exchange.
    purgeQueue(KV_BAD_VPORT);
    throw IoException();
}

BpaClient::processAck_rcs BpaClient::processAck(MessagePtr msg) {
    xtr_trace("QKRVBCLT: -> BpaClient::processAck()");
    // A front entry without an alarm has not been written whole, so this packet cannot be its
    // answer and the entry is kept.
    if (out_msgs.empty() || !out_msgs.front().alarm_ptr) {
        xtr_trace("QKRVBCLD: BpaClient logic error - Ack but no request waiting, client_id = %d",
                  client_number);
        return BPA_NACK_ERROR;
    }
    const MessageInfo& entry = out_msgs.front();
    // A requester that has gone is only traced: the controller did answer, and the exchange has to
    // move on to the next request.
    auto forward = [this](MessagePtr packet) {
        if (forwardToRequester(std::move(packet))) return;
        xtr_trace("QKRVBCLD: BpaClient::processAck got a ClientNotFoundException, client_id = %d",
                  client_number);
    };
    if (msg->bpaIsAck()) {
        missing_acks = 0;
        nack_retries = 0;
        xtr_trace("QKRVBCLD: BpaClient received a good ACK, client_id = %d", client_number);
        // Here the ACK itself is the answer the console gets. For the other types the entry stays
        // queued until processResponse() sees what follows.
        if (entry.msg_type == NO_DATA_RESPONSE) {
            xtr_trace("QKRVBCLD: BpaClient - Responding to a NO_DATA request, client_id = %d",
                      client_number);
            forward(std::move(msg));
            clearOutstandingRequest(out_msgs.begin());
        }
        return BPA_ACK_OK;
    }
    xtr_trace("QKRVBCLD: BpaClient - message received is not the expected ACK, client_id = %d",
              client_number);
    // This is worked out now because msg may be moved away below, but it is acted on only once a
    // NACK has been ruled out.
    const bool echo = isEcho(*msg, *entry.msg_ptr);
    switch (entry.msg_type) {
        case DATA_RESPONSE:
        case NO_DATA_RESPONSE:
            if (msg->bpaIsNack()) {
                ++nack_retries;
                // With a limit of 5, the first four NACKs in a row each lead to another write and
                // the fifth is handed to the console as the answer.
                if (nack_retries < NACK_RETRY_LIMIT) {
                    // clang-format off
                    xtr_trace("QKRVBCLD: BpaClient::processAck got a NACK response to a data request - will retry, client_id = %d", client_number);
                    // clang-format on
                    if (!send_delay_ptr) {
                        xtr_trace("QKRVBCLD: Got a nack, halting sends for %d milliseconds",
                                  SEND_WAIT_TIME * 10);
                        // The pause is 83 hundredths of a second, 830 milliseconds. It holds back
                        // the whole queue, not just this request, and checkTimers() ends it. A
                        // pause already running is not extended.
                        send_delay_ptr = std::make_unique<Timer>(SEND_WAIT_TIME);
                    }
                    return BPA_NACK_NEEDS_RETRY;
                }
                xtr_trace("QKRVBCLD: BpaClient::processAck NACK_RETRY_LIMITreached, client_id = %d",
                          client_number);
                xtr_trace("QKRVBCLD: BpaClient forwarding a NACK code from the BPA, client_id = %d",
                          client_number);
                forward(std::move(msg));
                clearOutstandingRequest(out_msgs.begin());
                return BPA_NACK_ERROR;
            }
            if (echo) lineEchoes();
            // clang-format off
            xtr_trace("QKRVBCLD: BpaClient::processAck forwarding a message that isn't an ack, nack, or echo.");
            // clang-format on
            forward(std::move(msg));
            clearOutstandingRequest(out_msgs.begin());
            return BPA_NACK_ERROR;
        case DETECTION:
        case POLL_REQUEST:
            if (msg->bpaIsNack()) {
                // A refusal still proves that a controller is there, so it brings the line up just
                // as a response does. The probe is dropped, not retried.
                if (port_state != LINE_UP) {
                    // clang-format off
                    xtr_trace("QKRVBCLD: BpaClient::processAck got a NACK to poll. Setting LINE_UP & CLIENT_ACTIVE, client_id = %d", client_number);
                    // clang-format on
                    lineUp();
                }
                clearOutstandingRequest(out_msgs.begin());
                return BPA_NACK_ERROR;
            }
            if (echo) lineEchoes();
            xtr_trace("QKRVBCLD: BpaClient deleting a messagethat isn't an ack, nack, or echo.");
            // Once the queue is empty, the sendNextMessage() that follows sees to it that the poll
            // alarm is running, so the controller is probed again after at most 12.5 seconds.
            clearOutstandingRequest(out_msgs.begin());
            return BPA_NACK_ERROR;
    }
    xtr_trace("QKRVBCLD: BpaClient logic error - NACK to an unknown msg_type, client_id = %d",
              client_number);
    clearOutstandingRequest(out_msgs.begin());
    return BPA_NACK_ERROR;
}

BpaClient::processAck_rcs BpaClient::processResponse(MessagePtr msg) {
    if (msg->bpaIsNack()) {
        // clang-format off
        xtr_trace("QKRVBCLD: BpaClient::processResponseMessage discarding a spurious NACK. client_id = %d", client_number);
        // clang-format on
        return BPA_NACK_NEEDS_RETRY;
    }
    processSynchResponse(std::move(msg));
    return BPA_RESP_OK;
}

void BpaClient::processSynchResponse(MessagePtr msg) {
    // A request still waiting to be written keeps its place: only the one on the line can
    // have been answered.
    if (out_msgs.empty() || !out_msgs.front().alarm_ptr) {
        // clang-format off
        xtr_trace("QKRVBCLD: BpaClient logic error - resp pending but no req queued, client_id = %d", client_number);
        // clang-format on
        return;
    }
    missing_resps = 0;
    switch (out_msgs.front().msg_type) {
        case DATA_RESPONSE:
            // Good or negative, the response goes to the console; the test only chooses the trace.
            if (msg->bpaIsGoodResponse()) {
                xtr_trace("QKRVBCLD: BpaClient forwarding a data response, client_id = %d",
                          client_number);
            } else {
                xtr_trace("QKRVBCLD: BpaClient returning a negative response, client_id = %d",
                          client_number);
            }
            if (!forwardToRequester(std::move(msg))) {
                // clang-format off
                xtr_trace("QKRVBCLD: BpaClient::processSynchResponse got a ClientNotFoundException, client_id = %d", client_number);
                // clang-format on
            }
            break;
        case DETECTION:
        case POLL_REQUEST:
            // Normally the detection request gets here first, but a later poll can bring the line
            // up as well if detection ended without doing so.
            if (port_state != LINE_UP) {
                // clang-format off
                xtr_trace("QKRVBCLD: POLL response. Setting LINE_UP & CLIENT_ACTIVE, client_id = %d", client_number);
                // clang-format on
                lineUp();
            }
            break;
        default:
            // clang-format off
            xtr_trace("QKRVBCLD: BpaClient::processSynchResponse got an unexpected response, client_id = %d", client_number);
            // clang-format on
            break;
    }
    // This comes last because forwardToRequester() reads the request from the front entry.
    clearOutstandingRequest(out_msgs.begin());
}
