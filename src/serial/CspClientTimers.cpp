// The client's time-outs: the kill, poll and surveillance alarms, a line that takes nothing,
// and the alarm of every request on the line.

#include "core/KvException.h"
#include "core/LineCounters.h"
#include "core/TraceLog.h"
#include "serial/CspClient.h"

// Judges the line against the given time and either returns with the queue tidied or throws
// ClientDownException, upon which the registry deletes the client. Checks that concern the whole
// line come first: the kill alarm, a stalled write, then polling and surveillance. Only if these
// pass is the queue walked for requests whose own alarm has run out. Expired pass-through requests
// and polls are removed and the client lives on; an expired detection request ends it.
void CspClient::checkTimers(const timeval& current_time) {
    if (kill_alarm_ptr && kill_alarm_ptr->hasTimerExpired(current_time)) {
        kill_alarm_ptr.reset();
        xtr_trace("QKRVCCLD: CspClient port down (kill alarm), client_id = %d", client_number);
        throw ClientDownException();
    }
    // Giving up stalled frames ends the client here only when console data for a partition was
    // among them.
    if (interface.writeStalled(current_time) && failUnwrittenFrames()) throw ClientDownException();
    if (poll_alarm_ptr && poll_alarm_ptr->hasTimerExpired(current_time)) {
        poll_alarm_ptr.reset();
        // Re-armed whenever nothing counted is outstanding, not only when the queue is empty:
        // a poll still waiting for its answer must not end the polling, since no counted
        // request is there to arm the alarm again when it is answered.
        if (messages_outstanding == 0) poll_alarm_ptr = std::make_unique<Timer>(POLL_TIME_OUT);
        // A poll goes out only on an idle queue, so an unanswered poll is never joined by a second
        // one.
        if (out_msgs.empty()) sendPollRequest();
    }
    // Every packet received restarts this alarm, so it expires only after CONN_TIME_OUT of
    // silence.
    if (conn_alarm_ptr && conn_alarm_ptr->hasTimerExpired(current_time)) {
        xtr_trace("QKRVCCLD: CspClient surveillance time out.");
        xtr_trace("QKRVCCLD: CspClient port down (conn alarm), client_id = %d", client_number);
        throw ClientDownException();
    }
    bool any_expired = false;
    auto entry = out_msgs.begin();
    while (entry != out_msgs.end()) {
        // No alarm means the line has not yet taken the frame whole, so the request cannot time
        // out.
        if (!entry->alarm_ptr || !entry->alarm_ptr->hasTimerExpired(current_time)) {
            ++entry;
            continue;
        }
        any_expired = true;
        ++LineCounters::of(vport_number).time_outs;
        // This reference is valid only until clearOutstandingRequest() erases the entry.
        const Message& request = *entry->msg_ptr;
        switch (entry->msg_type) {
            case KV_SYNCH_REQUEST:
                failRequest(request, KV_MSG_TIME_OUT);
                xtr_trace("QKRVCCLD: KV_SYNCH_REQUEST packet timed out, client_id = %d",
                          client_number);
                xtr_dump_bytes("QKRVCCLD:", request.payload, request.payload_len);
                break;
            case LCED_SYNCH_REQUEST:
                xtr_trace("QKRVCCLD: LCED_SYNCH_REQUEST packet timed out, client_id = %d",
                          client_number);
                xtr_dump_bytes("QKRVCCLD:", request.payload, request.payload_len);
                closeRequestUnanswered(request);
                break;
            case POLLING:
                xtr_trace("QKRVCCLD: POLLING packet timed out, client_id = %d", client_number);
                break;
            case ECHO_DETECT:
                xtr_trace("QKRVCCLD: CspClient port down (ECHO_DETECT), client_id = %d",
                          client_number);
                throw ClientDownException();
            case CEC_NAME:
                xtr_trace("QKRVCCLD: CspClient port down (CEC_NAME), client_id = %d",
                          client_number);
                throw ClientDownException();
            case CEC_TYPE:
                xtr_trace("QKRVCCLD: CspClient port down (CEC_TYPE), client_id = %d",
                          client_number);
                throw ClientDownException();
            case SET_POLL:
                xtr_trace("QKRVCCLD: CspClient port down (SET_POLL), client_id = %d",
                          client_number);
                throw ClientDownException();
            default:
                xtr_trace("QKRVCCLD: CspClient invalid Message Type in checkTimers().");
                ++entry;
                continue;
        }
        // Erasing yields the next entry and frees the window and sequence number of a counted
        // request.
        entry = clearOutstandingRequest(entry);
    }
    // With two 700-byte requests out, a third of 200 waits; once one expires, 700 + 200 is below
    // 1500 and it goes.
    if (any_expired) sendNextMessage();
}
