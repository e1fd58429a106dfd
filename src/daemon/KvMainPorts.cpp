// The serial port table: every usable line is tried as a service processor first and, each
// time its client is deleted, as the other kind of device.

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/KvException.h"
#include "core/LineCounters.h"
#include "core/RootPath.h"
#include "core/TraceLog.h"
#include "daemon/KvMain.h"
#include "serial/BpaClient.h"
#include "serial/CspClient.h"

namespace {

constexpr int MAX_SERIAL_LINES = 511;  // the local part of a vport has 9 bits

// Builds a device client for the line, opens the line, registers the client and starts its
// detection; the record is marked with `status` and the new client's id, and the line's
// descriptor is returned. A line that cannot be used is marked IGNORE_PORT and IoException
// leaves, the client gone again.
template <typename DeviceClient>
int giveLineTo(ClientManager& client_manager, GlobalConfig& global_config, LcedConfig& lced_config,
               IoWatch& io_watch, KvMain::SerialPortRecord& record, KvMain::SerialPortStatus status,
               void (DeviceClient::*startDetection)()) {
    auto client =
        std::make_unique<DeviceClient>(client_manager, global_config, lced_config, record.vport);
    DeviceClient* started = client.get();
    record.client_number = 0;
    record.status = status;
    int fd = -1;
    LineCounters::of(record.vport).open_failed = false;
    try {
        fd = started->openPort(record.name);
        // A descriptor the poll set cannot hold would never be read.
        if (io_watch.addReadFd(fd) == -1) throw IoException();
        record.client_number = client_manager.addClient(std::move(client));
        (started->*startDetection)();
        return fd;
    } catch (IoException&) {
        record.status = KvMain::IGNORE_PORT;
        LineCounters::of(record.vport).open_failed = true;
        throw;
    } catch (ClientInsertException&) {
        io_watch.removeFd(fd);
        xtr_trace("QKRVKVMD: KvMain ClientInsertException, fatal error, throwing to restart.");
        throw;
    }
}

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
    // A console without the adapter card still has its two built-in lines.
    DIR* adapter = opendir(RootPath::map(SERIAL_ADAPTER_DIRECTORY).c_str());
    if (adapter == nullptr) {
        xtr_trace("QKRVKVMD: An error occurred in initializePortTable during opendir(), errno = %d",
                  errno);
    } else {
        while (const dirent* entry = readdir(adapter)) {
            if (std::strncmp(entry->d_name, "ttyD", 4) == 0) {
                addLine(std::string(SERIAL_ADAPTER_DIRECTORY) + entry->d_name);
            }
        }
        closedir(adapter);
    }
    addLine("/dev/ttyS0");
    addLine("/dev/ttyS1");
    xtr_trace("QKRVKVMT: <- KvMain::initializePortTable()");
}

void KvMain::createNewCspClient(SerialPortRecord& record) {
    xtr_trace("QKRVKVMT: -> KvMain::createNewCspClient()");
    try {
        const int fd = giveLineTo(client_manager, global_config, lced_config, io_watch, record,
                                  CSP_PORT, &CspClient::startCspDetection);
        xtr_trace("QKRVKVMD: KvMain added new CspClient, client_id = %d, vport = %x, fd = %d",
                  record.client_number, record.vport, fd);
    } catch (KvException&) {
        xtr_trace("QKRVKVMT: <~ KvMain::createNewCspClient()");
        // A line that cannot be opened is left alone; a failed registration is fatal.
        if (record.status != IGNORE_PORT) throw;
        return;
    }
    xtr_trace("QKRVKVMT: <- KvMain::createNewCspClient()");
}

void KvMain::createNewBpaClient(SerialPortRecord& record) {
    xtr_trace("QKRVKVMT: -> KvMain::createNewBpaClient()");
    try {
        const int fd = giveLineTo(client_manager, global_config, lced_config, io_watch, record,
                                  BPA_PORT, &BpaClient::startBpaDetection);
        xtr_trace("QKRVKVMD: KvMain added new BpaClient, client_id = %d, vport = %x, fd = %d",
                  record.client_number, record.vport, fd);
    } catch (KvException&) {
        xtr_trace("QKRVKVMT: <~ KvMain::createNewBpaClient()");
        if (record.status != IGNORE_PORT) throw;
        return;
    }
    xtr_trace("QKRVKVMT: <- KvMain::createNewBpaClient()");
}

void KvMain::checkSerialPorts() {
    for (SerialPortRecord& record : port_list) {
        if (record.client_number == 0) {
            if (record.status == CSP_PORT)
                createNewCspClient(record);
            else if (record.status == BPA_PORT)
                createNewBpaClient(record);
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
