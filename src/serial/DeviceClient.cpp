// What both device clients do alike: the line, the device's announcement and withdrawal, the
// vport change, and the answers to requesters.

#include "serial/DeviceClient.h"

#include "core/Clock.h"
#include "core/KvException.h"
#include "core/LineCounters.h"
#include "core/LineDevice.h"
#include "global/GlobalConfig.h"

DeviceClient::DeviceClient(ClientType type, std::unique_ptr<SerialLine> owned_line,
                           ClientManager& client_manager, GlobalConfig& global_config,
                           LcedConfig& lced_config, unsigned int vport, int descriptor)
    : Client(type),
      line(std::move(owned_line)),
      interface(*line),
      client_manager(client_manager),
      global_config(global_config),
      lced_config(lced_config) {
    vport_number = vport;
    fd = descriptor;
}

// The port table learns whether the line failed itself, so that a line whose node went away
// waits for it rather than being tried as the other kind of device; a device that was up and
// stopped answering is kept as lost, dated now, for the status to show.
DeviceClient::~DeviceClient() {
    LineCounters& counters = LineCounters::of(vport_number);
    counters.line_lost = interface.lineFailed();
    const int64_t now = Clock::now().tv_sec;
    if (counters.line_lost) {
        counters.line_lost_at = now;
        LineDevice::of(vport_number).forget();
    } else if (client_status == CLIENT_ACTIVE) {
        LineDevice::of(vport_number).deviceLost(now);
    }
}

int DeviceClient::openPort(const std::string& name) {
    traceOpenPort(CALL_ENTERED);
    port_name = name;
    try {
        fd = interface.openFd(name);
    } catch (IoException&) {
        traceOpenPort(CALL_FAILED);
        throw;
    }
    portOpened();
    traceOpenPort(CALL_LEFT);
    return fd;
}

void DeviceClient::reportUp() {
    global_config.localVportUp(client_number, vport_number, client_type, port_name);
    lcedDeviceUp();
    LineDevice::of(vport_number).deviceUp(client_type, deviceName(), id_string);
}

void DeviceClient::reportDown() {
    global_config.localVportDown(client_number, vport_number, client_type, port_name);
    lcedDeviceDown();
}

bool DeviceClient::returnToRequester(MessagePtr answer, ClientId requester) {
    try {
        global_config.sendToClient(std::move(answer), client_number, requester);
        return true;
    } catch (ClientNotFoundException&) {
        traceAnswerDropped(requester);
        return false;
    }
}

void DeviceClient::globalVportUpdate(unsigned int global_vport, unsigned int global_mask) {
    const unsigned int old_vport = vport_number;
    const unsigned int new_vport = (vport_number & global_mask) | global_vport;
    traceVportUpdate(VPORT_CHANGING, old_vport, new_vport);
    if (client_status != CLIENT_ACTIVE) {
        traceVportUpdate(VPORT_OF_INACTIVE, old_vport, new_vport);
        vport_number = new_vport;
        return;
    }
    traceVportUpdate(VPORT_OF_ACTIVE, old_vport, new_vport);
    renumberActive(old_vport, new_vport);
}

void DeviceClient::senderHeld() {
    ++LineCounters::of(vport_number).senders_slowed;
}

void DeviceClient::senderReleased(uint64_t held_ms) {
    LineCounters::of(vport_number).slowed_ms += held_ms;
}

void DeviceClient::requestRefused() {
    ++LineCounters::of(vport_number).requests_refused;
}
