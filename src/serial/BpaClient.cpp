// Life of a power-controller client: construction and destruction, the line, the device's
// announcement and withdrawal, the vport change, and the answers to requesters.

#include "serial/BpaClient.h"

#include "core/ClientManager.h"
#include "core/KvException.h"
#include "core/LineCounters.h"
#include "core/TraceLog.h"
#include "global/GlobalConfig.h"
#include "local/LcedConfig.h"
#include "serial/SosiInterface.h"

// A client built without a descriptor starts on -1, which no open file ever has, and is otherwise
// the same as one given its descriptor.
BpaClient::BpaClient(ClientManager& client_manager, GlobalConfig& global_config,
                     LcedConfig& lced_config, unsigned int vport)
    : BpaClient(client_manager, global_config, lced_config, vport, -1) {}

BpaClient::BpaClient(ClientManager& client_manager, GlobalConfig& global_config,
                     LcedConfig& lced_config, unsigned int vport, int descriptor)
    : DeviceClient(BPA_CLIENT, std::make_unique<SosiInterface>(descriptor), client_manager,
                   global_config, lced_config, vport, descriptor) {}

BpaClient::~BpaClient() {
    xtr_trace("QKRVBCLT: -> BpaClient::~BpaClient()");
    // This has to happen here and not in the base destructor: once ~BpaClient() has finished,
    // virtual calls no longer reach overrides of this class such as lcedDeviceDown().
    // CLIENT_ACTIVE is set by lineUp(), so a controller that never proved itself is not withdrawn.
    if (client_status == CLIENT_ACTIVE) reportDown();
    kill_alarm_ptr.reset();
    poll_alarm_ptr.reset();
    send_delay_ptr.reset();
    // The device is gone: a console waiting for an answer learns it, the client's own
    // requests go unanswered.
    while (!out_msgs.empty()) {
        // The entry leaves the queue before its request is answered, so the queue never holds an
        // entry whose message has been moved away. Its alarm goes with it at the end of the pass.
        MessageInfo entry = std::move(out_msgs.front());
        out_msgs.pop_front();
        if (!isConsoleRequest(entry.msg_type)) continue;
        failRequest(std::move(entry.msg_ptr), KV_BAD_VPORT);
    }
    xtr_trace("QKRVBCLT: <- BpaClient::~BpaClient()");
}

void BpaClient::traceOpenPort(CallStage stage) const {
    switch (stage) {
        case CALL_ENTERED:
            xtr_trace("QKRVBCLT: -> BpaClient::openPort()");
            break;
        case CALL_FAILED:
            xtr_trace("QKRVBCLD: BpaClient::openPort IoException, client_id = %d", client_number);
            xtr_trace("QKRVBCLT: <~ BpaClient::openPort()");
            break;
        case CALL_LEFT:
            xtr_trace("QKRVBCLD: BpaClient::openPort fd = %d, client_id = %d", fd, client_number);
            xtr_trace("QKRVBCLT: <- BpaClient::openPort()");
            break;
    }
}

// Callers check that port_state is not yet LINE_UP, so a later poll answer does not announce the
// device again. From here on sendMessage() queues requests instead of rejecting them.
void BpaClient::lineUp() {
    port_state = LINE_UP;
    client_status = CLIENT_ACTIVE;
    reportUp();
}

void BpaClient::lcedDeviceUp() {
    lced_config.bpaClientUp(vport_number);
}

void BpaClient::lcedDeviceDown() {
    lced_config.bpaClientDown(vport_number);
}

void BpaClient::traceVportUpdate(VportUpdate step, unsigned int old_vport,
                                 unsigned int new_vport) const {
    switch (step) {
        case VPORT_CHANGING:
            xtr_trace("QKRVBCLD: BpaClient::globalVportUpdate, old vport = %x, new vport = %x.",
                      old_vport, new_vport);
            break;
        case VPORT_OF_INACTIVE:
            // clang-format off
            xtr_trace("QKRVBCLD: BpaClient::globalVportUpdate, Client is not ACTIVE, update internal state only.");
            // clang-format on
            break;
        case VPORT_OF_ACTIVE:
            // clang-format off
            xtr_trace("QKRVBCLD: BpaClient::globalVportUpdate, Client is ACTIVE, update internal, global_config, and lced_config state.");
            // clang-format on
            break;
    }
}

// The order carries the change: lcedDeviceDown() and lcedDeviceUp() read vport_number rather than
// take it as an argument, so it must still hold the old number at the first call and the new one
// at the second.
void BpaClient::renumberActive(unsigned int old_vport, unsigned int new_vport) {
    reportDown();
    vport_number = new_vport;
    reportUp();
}

BpaClient::MessageList::iterator BpaClient::clearOutstandingRequest(MessageList::iterator entry) {
    // NACKs are counted for the request on the line, so the next one starts afresh.
    if (entry == out_msgs.begin()) nack_retries = 0;
    entry->alarm_ptr.reset();
    // Erasing destroys the entry and whatever message it still owns, so a reference to it is dead
    // afterwards. Callers forward or move out the request first.
    return out_msgs.erase(entry);
}

bool BpaClient::failRequest(MessagePtr request, unsigned int error) {
    // The requester is read first because the message is then turned into its own failure answer
    // and given away by the move below.
    const ClientId requester = request->getSourceClient();
    request->kvBpaDataPassThroughFail(error);
    ++LineCounters::of(vport_number).requests_failed;
    return returnToRequester(std::move(request), requester);
}

void BpaClient::purgeQueue(unsigned int error) {
    // Entries are popped here without clearOutstandingRequest(), so the NACK count of the front
    // request has to be cleared separately. bpa_state is left alone. With a poll and two console
    // requests queued, the poll vanishes and both consoles get the error; a requester that has
    // gone does not stop the rest from being answered.
    nack_retries = 0;
    while (!out_msgs.empty()) {
        MessageInfo entry = std::move(out_msgs.front());
        out_msgs.pop_front();
        if (!isConsoleRequest(entry.msg_type)) continue;  // the client's own, nobody waits
        if (!failRequest(std::move(entry.msg_ptr), error)) {
            xtr_trace(
                "QKRVBCLD: BpaClient::purgeQueue got a ClientNotFoundException, client_id = %d",
                client_number);
        }
    }
}
