// Life of a service-processor client: construction, the line, the device's announcement and
// withdrawal, and the vport change.

#include "serial/CspClient.h"

#include "core/ClientManager.h"
#include "core/KvException.h"
#include "core/LineCounters.h"
#include "core/TraceLog.h"
#include "global/GlobalConfig.h"
#include "local/LcedConfig.h"

unsigned int CspClient::MSG_TIME_OUT = 6000;
unsigned int CspClient::POLL_TIME_OUT = 6000;
unsigned int CspClient::CONN_TIME_OUT = 18000;
std::string CspClient::TOLM_MTMS = "uninittialized";

CspClient::CspClient(ClientManager& client_manager, GlobalConfig& global_config,
                     LcedConfig& lced_config, unsigned int vport)
    : CspClient(client_manager, global_config, lced_config, vport, -1) {}

CspClient::CspClient(ClientManager& client_manager, GlobalConfig& global_config,
                     LcedConfig& lced_config, unsigned int vport, int descriptor)
    : Client(CSP_CLIENT),
      interface(descriptor),
      client_manager(client_manager),
      global_config(global_config),
      lced_config(lced_config) {
    vport_number = vport;
    fd = descriptor;
}

CspClient::~CspClient() {
    xtr_trace("QKRVCCLT: -> CspClient::~CspClient()");
    kill_alarm_ptr.reset();
    poll_alarm_ptr.reset();
    conn_alarm_ptr.reset();
    // The device is gone: a console waiting for an answer learns it, everything else that
    // was queued goes unanswered.
    while (!out_msgs.empty()) {
        const MessageInfo& entry = out_msgs.front();
        if (entry.msg_type == KV_SYNCH_REQUEST) failRequest(*entry.msg_ptr, KV_BAD_VPORT);
        out_msgs.pop_front();
    }
    if (client_status == CLIENT_ACTIVE) reportDown();
    xtr_trace("QKRVCCLT: <- CspClient::~CspClient()");
}

int CspClient::openPort(const std::string& name) {
    xtr_trace("QKRVCCLT: -> CspClient::openPort()");
    port_name = name;
    try {
        fd = interface.openFd(name);
    } catch (IoException&) {
        xtr_trace("QKRVCCLD: CspClient::openPort %s IoException, client_id = %d", name.c_str(),
                  client_number);
        xtr_trace("QKRVCCLT: <~ CspClient::openPort()");
        throw;
    }
    xtr_trace("QKRVCCLD: CspClient::openPort %s fd = %d, client_id = %d", name.c_str(), fd,
              client_number);
    xtr_trace("QKRVCCLT: <- CspClient::openPort()");
    return fd;
}

void CspClient::reportUp() {
    global_config.localVportUp(client_number, vport_number, CSP_CLIENT, port_name);
    lced_config.cspClientUp(id_string, client_number, vport_number);
}

void CspClient::reportDown() {
    global_config.localVportDown(client_number, vport_number, CSP_CLIENT, port_name);
    lced_config.cspClientDown(id_string, client_number, vport_number);
}

bool CspClient::returnToRequester(MessagePtr answer, ClientId requester) {
    try {
        global_config.sendToClient(answer, client_number, requester);
        return true;
    } catch (ClientNotFoundException&) {
        xtr_trace("QKRVCCLD: CspClient(id = %d) dropped a Message to a missing Client(id = %d).",
                  client_number, requester);
        return false;
    }
}

void CspClient::failRequest(const Message& request, unsigned int error) {
    auto failure = std::make_unique<Message>(request);
    failure->kvCspPassThroughFail(error);
    ++LineCounters::of(vport_number).requests_failed;
    returnToRequester(std::move(failure), request.getSourceClient());
}

void CspClient::traceWriting() const {
    xtr_trace("QKRVCCLL: Writing %s, fd = %d, client_id = %d, vport = %x", port_name.c_str(), fd,
              client_number, vport_number);
}

void CspClient::globalVportUpdate(unsigned int global_vport, unsigned int global_mask) {
    const unsigned int old_vport = vport_number;
    const unsigned int new_vport = (vport_number & global_mask) | global_vport;
    xtr_trace("QKRVCCLD: CspClient::globalVportUpdate, old vport = %x, new vport = %x.", old_vport,
              new_vport);
    if (client_status != CLIENT_ACTIVE) {
        // clang-format off
        xtr_trace("QKRVCCLD: CspClient::globalVportUpdate, Client is not ACTIVE, update internal state only.");
        // clang-format on
        vport_number = new_vport;
        return;
    }
    // clang-format off
    xtr_trace("QKRVCCLD: CspClient::globalVportUpdate, Client is ACTIVE, update internal and global_config state.");
    // clang-format on
    global_config.localVportDown(client_number, old_vport, CSP_CLIENT, port_name);
    lced_config.cspClientVportUpdate(old_vport, new_vport);
    vport_number = new_vport;
    global_config.localVportUp(client_number, new_vport, CSP_CLIENT, port_name);
}
