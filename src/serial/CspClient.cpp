// Life of a service-processor client: construction, the line, the device's announcement and
// withdrawal, and the vport change.

#include "serial/CspClient.h"

#include "core/ClientManager.h"
#include "core/KvException.h"
#include "core/LineCounters.h"
#include "core/TraceLog.h"
#include "global/GlobalConfig.h"
#include "local/LcedConfig.h"
#include "serial/SlipInterface.h"

// These are shared by all clients of this class and are not constant, so a change to one reaches
// every client that reads it afterwards. The connection time is three times either of the others.
unsigned int CspClient::MSG_TIME_OUT = 6000;
unsigned int CspClient::POLL_TIME_OUT = 6000;
unsigned int CspClient::CONN_TIME_OUT = 18000;
std::string CspClient::TOLM_MTMS = "uninittialized";

// Without a descriptor the client starts on -1, which no open file ever has.
CspClient::CspClient(ClientManager& client_manager, GlobalConfig& global_config,
                     LcedConfig& lced_config, unsigned int vport)
    : CspClient(client_manager, global_config, lced_config, vport, -1) {}

// The same descriptor goes to the SLIP interface, which the base class takes ownership of, and to
// the base class itself.
CspClient::CspClient(ClientManager& client_manager, GlobalConfig& global_config,
                     LcedConfig& lced_config, unsigned int vport, int descriptor)
    : DeviceClient(CSP_CLIENT, std::make_unique<SlipInterface>(descriptor), client_manager,
                   global_config, lced_config, vport, descriptor) {}

CspClient::~CspClient() {
    xtr_trace("QKRVCCLT: -> CspClient::~CspClient()");
    kill_alarm_ptr.reset();
    poll_alarm_ptr.reset();
    conn_alarm_ptr.reset();
    // The device is gone: a console waiting for an answer learns it, everything else that
    // was queued goes unanswered.
    while (!out_msgs.empty()) {
        const MessageInfo& entry = out_msgs.front();
        // Only a KV_SYNCH_REQUEST has a console waiting behind it. The entry is popped after the
        // call, not before, because failRequest() reads the message the entry still owns.
        if (entry.msg_type == KV_SYNCH_REQUEST) failRequest(*entry.msg_ptr, KV_BAD_VPORT);
        out_msgs.pop_front();
    }
    // The withdrawal has to be made in this destructor: once it has finished, virtual calls no
    // longer reach overrides of this class such as lcedDeviceDown(). Here it follows the answers
    // to the consoles, while BpaClient withdraws its device first.
    if (client_status == CLIENT_ACTIVE) reportDown();
    xtr_trace("QKRVCCLT: <- CspClient::~CspClient()");
}

void CspClient::traceOpenPort(CallStage stage) const {
    switch (stage) {
        case CALL_ENTERED:
            xtr_trace("QKRVCCLT: -> CspClient::openPort()");
            break;
        case CALL_FAILED:
            xtr_trace("QKRVCCLD: CspClient::openPort %s IoException, client_id = %d",
                      port_name.c_str(), client_number);
            xtr_trace("QKRVCCLT: <~ CspClient::openPort()");
            break;
        case CALL_LEFT:
            xtr_trace("QKRVCCLD: CspClient::openPort %s fd = %d, client_id = %d", port_name.c_str(),
                      fd, client_number);
            xtr_trace("QKRVCCLT: <- CspClient::openPort()");
            break;
    }
}

void CspClient::lcedDeviceUp() {
    // The table is given the id string and client number along with the vport, and
    // lcedDeviceDown() passes the same three. All are read from the members at the time of the
    // call, so they must be current by then.
    lced_config.cspClientUp(id_string, client_number, vport_number);
}

void CspClient::lcedDeviceDown() {
    lced_config.cspClientDown(id_string, client_number, vport_number);
}

void CspClient::traceAnswerDropped(ClientId requester) const {
    xtr_trace("QKRVCCLD: CspClient(id = %d) dropped a Message to a missing Client(id = %d).",
              client_number, requester);
}

void CspClient::failRequest(const Message& request, unsigned int error) {
    // The failure is built on a copy, so the caller's request stays whole and remains the caller's
    // to release. BpaClient instead takes the request over and turns it into the answer.
    auto failure = std::make_unique<Message>(request);
    failure->kvCspPassThroughFail(error);
    ++LineCounters::of(vport_number).requests_failed;
    // The requester is taken from the original, which the conversion has not touched. The result
    // is ignored: a requester that has gone changes nothing here, and the failure has already been
    // counted.
    returnToRequester(std::move(failure), request.getSourceClient());
}

void CspClient::traceWriting() const {
    xtr_trace("QKRVCCLL: Writing %s, fd = %d, client_id = %d, vport = %x", port_name.c_str(), fd,
              client_number, vport_number);
}

void CspClient::traceVportUpdate(VportUpdate step, unsigned int old_vport,
                                 unsigned int new_vport) const {
    switch (step) {
        case VPORT_CHANGING:
            xtr_trace("QKRVCCLD: CspClient::globalVportUpdate, old vport = %x, new vport = %x.",
                      old_vport, new_vport);
            break;
        case VPORT_OF_INACTIVE:
            // clang-format off
            xtr_trace("QKRVCCLD: CspClient::globalVportUpdate, Client is not ACTIVE, update internal state only.");
            // clang-format on
            break;
        case VPORT_OF_ACTIVE:
            // clang-format off
            xtr_trace("QKRVCCLD: CspClient::globalVportUpdate, Client is ACTIVE, update internal and global_config state.");
            // clang-format on
            break;
    }
}

// The LCED table renumbers its entries itself rather than seeing the device go and come.
void CspClient::renumberActive(unsigned int old_vport, unsigned int new_vport) {
    // The old vport is withdrawn before the new one is announced, so the global configuration is
    // never told of this client under both. Both numbers are passed explicitly, so these calls do
    // not depend on when vport_number changes. client_status is not touched: the client stays
    // active throughout.
    global_config.localVportDown(client_number, old_vport, CSP_CLIENT, port_name);
    lced_config.cspClientVportUpdate(old_vport, new_vport);
    // Later reports, counters and traces read this member, so it has to follow the tables; the
    // destructor would otherwise withdraw the device under its old number.
    vport_number = new_vport;
    global_config.localVportUp(client_number, new_vport, CSP_CLIENT, port_name);
}
