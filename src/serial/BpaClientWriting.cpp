// Writing the front request on the line: handed over when the exchange is free, its alarm once
// the line has taken it whole, and a line that fails the write or takes nothing for too long.

#include "core/KvException.h"
#include "core/LineCounters.h"
#include "core/TraceLog.h"
#include "serial/BpaClient.h"

void BpaClient::sendNextMessage() {
    if (send_delay_ptr) {
        xtr_trace("QKRVBCLD: BpaClient::sendNextMessage, delaying send due to previous BPC Nack.");
        return;
    }
    if (kill_alarm_ptr) {
        // The line failed a write and is about to be given up: nothing more is handed to it.
        purgeQueue(KV_BPA_REJECTED_PACKET);
        return;
    }
    if (bpa_state == AVAILABLE && !out_msgs.empty()) {
        MessageInfo& entry = out_msgs.front();
        entry.msg_ptr->payload[BPA_SEQUENCE_NO] = static_cast<unsigned char>(sosi_sequence);
        if (++sosi_sequence > MAX_SEQUENCE) sosi_sequence = MIN_SEQUENCE;
        xtr_trace("QKRVBCLL: Writing %s, fd = %d, client_id = %d, vport = %x", port_name.c_str(),
                  fd, client_number, vport_number);
        try {
            interface.sendMessage(*entry.msg_ptr);
            LineCounters::of(vport_number).countFrameOut(entry.msg_ptr->payload_len);
        } catch (IoException&) {
            writeFailed();
            return;
        }
        // A request written again after a NACK gets a fresh alarm once this copy is out.
        entry.frame = interface.handedOverFrames();
        entry.alarm_ptr.reset();
        armWrittenFront();
        switch (entry.msg_type) {
            case NO_DATA_RESPONSE:
                bpa_state = ACK_ONLY_PENDING;
                break;
            case DATA_RESPONSE:
            case DETECTION:
            case POLL_REQUEST:
                bpa_state = ACK_AND_RESP_PENDING;
                break;
            default:
                xtr_trace("QKRVBCLD: BpaClient::sendNextMessage() logic error - bad msg_type: %d",
                          entry.msg_type);
        }
        return;
    }
    if (out_msgs.empty() && !poll_alarm_ptr) {
        xtr_trace("QKRVBCLD: BpaClient setting poll timer, client_id = %d", client_number);
        poll_alarm_ptr = std::make_unique<Timer>(POLL_TIME_OUT);
    }
}

bool BpaClient::frontBeingWritten() const {
    if (out_msgs.empty()) return false;
    const MessageInfo& front = out_msgs.front();
    return front.frame != 0 && !front.alarm_ptr;
}

// The acknowledgement and response time starts when the controller can have seen the whole
// request.
void BpaClient::armWrittenFront() {
    if (!frontBeingWritten() || !interface.frameWritten(out_msgs.front().frame)) return;
    out_msgs.front().alarm_ptr = std::make_unique<Timer>(MSG_TIME_OUT);
}

void BpaClient::processWritable() {
    try {
        interface.writeQueued();
    } catch (IoException&) {
        writeFailed();
        return;
    }
    armWrittenFront();
}

// Only the front request is ever with the line, so it is the one that failed; the exchange is
// free again, and nothing more is written while the port waits to be given up.
void BpaClient::writeFailed() {
    xtr_trace("QKRVBCLD: BpaClient::sendNextMessage() IoException, client_id = %d", client_number);
    interface.dropQueued();
    bpa_state = AVAILABLE;
    purgeQueue(KV_BPA_REJECTED_PACKET);
    kill_alarm_ptr = std::make_unique<Timer>(KILL_TIME_OUT);
}
