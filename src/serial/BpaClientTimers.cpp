// The client's time-outs: the kill alarm, a line that takes nothing, the pause after a NACK, the
// poll alarm and the alarm of the request on the line.

#include "core/KvException.h"
#include "core/LineCounters.h"
#include "core/TraceLog.h"
#include "serial/BpaClient.h"

void BpaClient::checkTimers(const timeval& current_time) {
    // Checked before anything else, so a line that has failed a write is given up without further
    // work on it.
    if (kill_alarm_ptr && kill_alarm_ptr->hasTimerExpired(current_time)) {
        kill_alarm_ptr.reset();
        xtr_trace("QKRVBCLD: BpaClient port down (kill alarm), client_id = %d", client_number);
        throw ClientDownException();
    }
    // writeFailed() empties the queue and arms the kill alarm, so the exception comes from a later
    // call, when that alarm has run out.
    if (interface.writeStalled(current_time)) writeFailed();
    if (send_delay_ptr && send_delay_ptr->hasTimerExpired(current_time)) {
        // The pause must be cleared first, since sendNextMessage() writes nothing while it exists.
        send_delay_ptr.reset();
        xtr_trace("QKRVBCLD: Send channel ready to send, retrying last message.");
        sendNextMessage();
    }
    if (poll_alarm_ptr && poll_alarm_ptr->hasTimerExpired(current_time)) {
        poll_alarm_ptr.reset();
        // With requests queued no poll is needed. The alarm is gone either way, and
        // sendNextMessage() sets a new one when it finds the queue empty.
        if (out_msgs.empty()) sendPollRequest();
    }
    if (out_msgs.empty()) return;
    MessageInfo& entry = out_msgs.front();
    if (!entry.alarm_ptr || !entry.alarm_ptr->hasTimerExpired(current_time)) return;
    xtr_trace("QKRVBCLD: BpaClient::checkTimers - response timeout, client_id = %d", client_number);
    entry.alarm_ptr.reset();
    ++LineCounters::of(vport_number).time_outs;
    switch (entry.msg_type) {
        case DETECTION:
            xtr_trace("QKRVBCLD: BpaClient::checkTimers - timeout during detection, client_id = %d",
                      client_number);
            clearOutstandingRequest(out_msgs.begin());
            // Detection gets a single try: one silence of 15 seconds gives the device up.
            throw ClientDownException();
        case DATA_RESPONSE:
        case NO_DATA_RESPONSE: {
            // The message is taken out first because clearing destroys the entry, and `entry` with
            // it.
            MessagePtr request = std::move(entry.msg_ptr);
            clearOutstandingRequest(out_msgs.begin());
            if (!failRequest(std::move(request), KV_MSG_TIME_OUT)) {
                // clang-format off
                xtr_trace("QKRVBCLD: BpaClient::checkTimers - response got ClientNotFoundException, client_id = %d", client_number);
                // clang-format on
            }
            break;
        }
        case POLL_REQUEST:
            clearOutstandingRequest(out_msgs.begin());
            break;
    }
    switch (bpa_state) {
        case ACK_ONLY_PENDING:
        case ACK_AND_RESP_PENDING:
            bpa_state = AVAILABLE;
            // The state tells which answer was missing, and each kind has its own count. With a
            // limit of 3, the first two time-outs send something new and the third takes the port
            // down; an ACK in between sets this count back to 0.
            if (++missing_acks < MISSED_ACK_LIMIT) {
                sendPollRequest();  // the next request, if any, goes first
                return;
            }
            xtr_trace("QKRVBCLD: BpaClient::checkTimers port down (missing acks), client_id = %d",
                      client_number);
            break;
        case RESPONSE_PENDING:
            bpa_state = AVAILABLE;
            if (++missing_resps < MISSED_RESP_LIMIT) {
                sendPollRequest();
                return;
            }
            xtr_trace("QKRVBCLD: BpaClient port down (missing responses), client_id = %d",
                      client_number);
            break;
        default:
            xtr_trace("QKRVBCLD: BpaClient port down (bpa_state logic error),  client_id = %d",
                      client_number);
            break;
    }
    // Consoles still queued are told KV_MSG_TIME_OUT here; left to the destructor, they would get
    // KV_BAD_VPORT.
    purgeQueue(KV_MSG_TIME_OUT);
    throw ClientDownException();
}
