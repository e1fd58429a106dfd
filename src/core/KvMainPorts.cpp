// The serial port table: every usable line is tried as a service processor first and, each
// time its client is deleted, as the other kind of device.

#include <dirent.h>

#include <cerrno>
#include <cstring>

#include "core/KvException.h"
#include "core/KvMain.h"
#include "core/RootPath.h"
#include "core/TraceLog.h"

namespace {

constexpr int MAX_SERIAL_LINES = 511;  // the local part of a vport has 9 bits

}  // namespace

void KvMain::initializePortTable() {
    xtr_trace("QKRVKVMT: -> KvMain::initializePortTable()");
    unsigned int index = 1;
    auto addLine = [this, &index](const std::string& name) {
        if (index > MAX_SERIAL_LINES) return;
        SerialPortRecord record;
        record.vport = global_config.getGlobalVport() | index;
        record.name = name;
        xtr_trace("QKRVKVMD: KvMain adding %s (vport %x) to the list of serial ports.",
                  record.name.c_str(), record.vport);
        port_list.push_back(record);
        ++index;
    };
    DIR* adapter = opendir(RootPath::map(SERIAL_ADAPTER_DIRECTORY).c_str());
    if (adapter == nullptr) {
        xtr_trace("QKRVKVMD: An error occurred in initializePortTable during opendir(), errno = %d",
                  errno);
        xtr_trace("QKRVKVMT: <~ KvMain::initializePortTable()");
        return;
    }
    while (const dirent* entry = readdir(adapter)) {
        if (std::strncmp(entry->d_name, "ttyD", 4) == 0) {
            addLine(std::string(SERIAL_ADAPTER_DIRECTORY) + entry->d_name);
        }
    }
    closedir(adapter);
    addLine("/dev/ttyS0");
    addLine("/dev/ttyS1");
    xtr_trace("QKRVKVMT: <- KvMain::initializePortTable()");
}

// Service-processor detection is not built yet: the line is marked and left unused.
void KvMain::createNewCspClient(SerialPortRecord& record) {
    xtr_trace("QKRVKVMT: -> KvMain::createNewCspClient()");
    record.client_number = 0;
    record.status = CSP_PORT;
    xtr_trace("QKRVKVMT: <~ KvMain::createNewCspClient()");
}

// Power-controller detection is not built yet: the line is marked and left unused.
void KvMain::createNewBpaClient(SerialPortRecord& record) {
    xtr_trace("QKRVKVMT: -> KvMain::createNewBpaClient()");
    record.client_number = 0;
    record.status = BPA_PORT;
    xtr_trace("QKRVKVMT: <~ KvMain::createNewBpaClient()");
}

void KvMain::checkSerialPorts() {
    for (SerialPortRecord& record : port_list) {
        if (record.client_number == 0) {
            if (record.status == CSP_PORT) createNewCspClient(record);
            else if (record.status == BPA_PORT) createNewBpaClient(record);
            continue;
        }
        if (client_manager.isClientAlive(record.client_number)) continue;
        xtr_trace("QKRVKVMD: A Serial port has gone down, redetecting it, client_id = %d",
                  record.client_number);
        if (record.status == CSP_PORT) {
            createNewBpaClient(record);
        } else if (record.status == BPA_PORT) {
            createNewCspClient(record);
        }
    }
}
