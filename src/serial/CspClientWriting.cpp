// The line's output: requests handed to the line, their alarms once the line has taken them
// whole, and the frames of a line that fails or takes nothing for too long.

#include "core/KvException.h"
#include "core/TraceLog.h"
#include "serial/CspClient.h"

// The response time starts when the device can have seen the whole request.
void CspClient::handedToLine(MessageInfo& entry, int alarm_length) {
    entry.frame = interface.handedOverFrames();
    entry.alarm_length = alarm_length;
    if (interface.frameWritten(entry.frame))
        entry.alarm_ptr = std::make_unique<Timer>(alarm_length);
}

void CspClient::armWrittenRequests() {
    for (MessageInfo& entry : out_msgs) {
        if (entry.frame == 0 || entry.alarm_ptr || !interface.frameWritten(entry.frame)) continue;
        entry.alarm_ptr = std::make_unique<Timer>(entry.alarm_length);
    }
}

void CspClient::processWritable() {
    try {
        interface.writeQueued();
    } catch (IoException&) {
        armWrittenRequests();
        if (failUnwrittenFrames()) throw;
        return;
    }
    armWrittenRequests();
}

// Each request whose frame the line did not take goes the way of a write that failed at once:
// a counted request is taken off the window and waits unsent, a detection request takes the
// port down, a poll is dropped.
bool CspClient::failUnwrittenFrames() {
    const bool data_lost = !interface.frameWritten(last_data_frame);
    auto entry = out_msgs.begin();
    while (entry != out_msgs.end()) {
        if (entry->frame == 0 || interface.frameWritten(entry->frame)) {
            ++entry;
            continue;
        }
        if (!isCounted(entry->msg_type)) {
            const MsgType type = entry->msg_type;
            entry = out_msgs.erase(entry);
            ownRequestFailed(type);
            continue;
        }
        requestNotWritten(*entry);
        decrementBytesOutstanding(entry->msg_ptr->payload_len);
        decrementMessagesOutstanding();
        entry->frame = 0;
        entry->alarm_length = 0;
        ++entry;
    }
    interface.dropQueued();
    if (data_lost) {
        xtr_trace("QKRVCCLD: CspClient port down (VCON data not written), client_id = %d",
                  client_number);
    }
    return data_lost;
}
