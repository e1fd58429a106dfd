// The serial port table: every usable line is tried as a service processor first and, each
// time its client is deleted, as the other kind of device.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/Clock.h"
#include "core/KvException.h"
#include "core/LineCounters.h"
#include "core/LineDevice.h"
#include "core/LineRetry.h"
#include "core/RootPath.h"
#include "core/TraceLog.h"
#include "daemon/KvMain.h"
#include "serial/BpaClient.h"
#include "serial/CspClient.h"

namespace {

constexpr int MAX_SERIAL_LINES = 511;  // the local part of a vport has 9 bits

// A line that failed itself while its node is still there: hung up, or a read that failed.
constexpr const char* LINE_FAILED = "the line failed (hung up, or a read failed)";

// Builds a device client for the line, opens the line, registers the client and starts its
// detection; the record is marked with `status` and the new client's id, and the line's
// descriptor is returned. A line that cannot be used is marked IGNORE_PORT and IoException
// leaves, the client gone again and `failure` telling why.
template <typename DeviceClient>
int giveLineTo(ClientManager& client_manager, GlobalConfig& global_config, LcedConfig& lced_config,
               IoWatch& io_watch, KvMain::SerialPortRecord& record, KvMain::SerialPortStatus status,
               void (DeviceClient::*startDetection)(), LineObserver* observer,
               std::string& failure) {
    auto client =
        std::make_unique<DeviceClient>(client_manager, global_config, lced_config, record.vport);
    DeviceClient* started = client.get();
    started->observeLine(observer);
    record.client_number = 0;
    record.status = status;
    int fd = -1;
    LineCounters::of(record.vport).line_lost = false;
    try {
        failure.clear();
        try {
            fd = started->openPort(record.name);
        } catch (IoException&) {
            failure = started->openFailure();
            throw;
        }
        // A descriptor the poll set cannot hold would never be read.
        if (io_watch.addReadFd(fd) == -1) {
            failure = "the poll set is full";
            throw IoException();
        }
        record.client_number = client_manager.addClient(std::move(client));
        (started->*startDetection)();
        return fd;
    } catch (IoException&) {
        record.status = KvMain::IGNORE_PORT;
        throw;
    } catch (ClientInsertException&) {
        io_watch.removeFd(fd);
        xtr_trace("QKRVKVMD: KvMain ClientInsertException, fatal error, throwing to restart.");
        throw;
    }
}

}  // namespace

unsigned KvMain::lineIndex(const SerialPortRecord& record) {
    return record.vport & GlobalConfig::GLOBAL_MASK;
}

void KvMain::initializePortTable() {
    xtr_trace("QKRVKVMT: -> KvMain::initializePortTable()");
    std::vector<std::string> adapter_lines;
    // A console without the adapter card still has its two built-in lines.
    if (!LineSources::adapterLines(SERIAL_ADAPTER_DIRECTORY, adapter_lines)) {
        xtr_trace("QKRVKVMD: An error occurred in initializePortTable during opendir(), errno = %d",
                  errno);
    }
    for (const std::string& name : adapter_lines) appendLine(name);
    appendLine("/dev/ttyS0");
    appendLine("/dev/ttyS1");
    xtr_trace("QKRVKVMT: <- KvMain::initializePortTable()");
}

bool KvMain::appendLine(const std::string& name) {
    if (isLineInTable(name)) return false;
    if (port_list.size() >= MAX_SERIAL_LINES) {
        if (!table_full_told) {
            xtr_trace(
                "QKRVKVMD: KvMain the list of serial ports is full (%d lines), %s and any "
                "further line are not added.",
                MAX_SERIAL_LINES, name.c_str());
        }
        table_full_told = true;
        return false;
    }
    SerialPortRecord record;
    // Records are never removed, so the next index is one past the table's length.
    record.vport = global_config.getGlobalVport() | static_cast<unsigned int>(port_list.size() + 1);
    record.name = name;
    xtr_trace("QKRVKVMD: KvMain adding %s (vport %x) to the list of serial ports.",
              record.name.c_str(), record.vport);
    port_list.push_back(record);
    return true;
}

void KvMain::lineOpened(SerialPortRecord& record) {
    record.opened_at = Clock::now().tv_sec;
    record.absent_reason.clear();
    if (!record.absent) return;
    record.absent = false;
    xtr_trace("QKRVKVMD: KvMain serial port %s is back after %lld seconds.", record.name.c_str(),
              static_cast<long long>(Clock::now().tv_sec - record.absent_since));
}

void KvMain::lineAbsent(SerialPortRecord& record, int64_t since, const std::string& reason) {
    // A device lost on the line is no longer looked for: the line itself is away.
    LineDevice::of(record.vport).forget();
    if (!record.absent) {
        record.absent = true;
        record.absent_since = since;
        xtr_trace("QKRVKVMD: KvMain serial port %s is absent, trying it again every %d seconds.",
                  record.name.c_str(), LineRetry::current().seconds);
    }
    lineAbsentBecause(record, reason);
}

// Told when the reason changes, not at every retry: a node that comes back with the wrong
// owner shows as soon as it is seen.
void KvMain::lineAbsentBecause(SerialPortRecord& record, const std::string& reason) {
    if (reason.empty() || reason == record.absent_reason) return;
    record.absent_reason = reason;
    xtr_trace("QKRVKVMF: KvMain serial port %s cannot be used: %s.", record.name.c_str(),
              reason.c_str());
}

// An absent line is opened again only once its node is there, is a device and may be opened:
// a missing node (or one the daemon may not use) costs a stat, and a trace line only when the
// reason changes, however long the adapter stays away.
std::string KvMain::lineNodeProblem(const std::string& name) {
    const std::string path = RootPath::map(name);
    struct stat node = {};
    if (stat(path.c_str(), &node) != 0) return std::strerror(errno);
    if (!S_ISCHR(node.st_mode)) return "not a character device";
    if (access(path.c_str(), R_OK | W_OK) != 0) return std::strerror(errno);
    return "";
}

// A line that failed itself (its node gone, as when an adapter is unplugged) is not tried as
// the other kind of device: it is absent, and detected from the start, service processor
// first, once its node is back. A line that had worked for a retry period is tried at once if
// its node is there already (an adapter reset); one that fails again sooner waits a period, so
// that a line that fails for ever costs one attempt a period.
void KvMain::lineLost(SerialPortRecord& record) {
    record.status = IGNORE_PORT;
    record.client_number = 0;
    const std::string problem = lineNodeProblem(record.name);
    // Away since its client ended on the failure, not since this pass noticed it.
    lineAbsent(record, LineCounters::of(record.vport).line_lost_at,
               problem.empty() ? LINE_FAILED : problem);
    const bool worked_a_period =
        Clock::now().tv_sec - record.opened_at >= LineRetry::current().seconds;
    if (worked_a_period && problem.empty()) createNewCspClient(record);
}

bool KvMain::lostItsLine(const SerialPortRecord& record) {
    return record.client_number != 0 && !client_manager.isClientAlive(record.client_number) &&
           LineCounters::of(record.vport).line_lost;
}

// At most one attempt a line in a pass: a line found lost here was tried in lineLost already,
// or waits for the next pass.
void KvMain::retryAbsentLines() {
    for (SerialPortRecord& record : port_list) {
        if (lostItsLine(record)) {
            lineLost(record);
        } else if (record.status == IGNORE_PORT && record.absent) {
            const std::string problem = lineNodeProblem(record.name);
            if (problem.empty()) {
                createNewCspClient(record);
            } else {
                lineAbsentBecause(record, problem);
            }
        }
    }
}

void KvMain::startNewLine(SerialPortRecord& record) {
    if (record.name == tarvik_line) {
        xtr_trace("QKRVKVMD: KvMain new serial port %s is reserved for Tarvik.",
                  record.name.c_str());
        record.status = TARVIK;
        tarvik_status = true;
    } else if (std::find(excluded_lines.begin(), excluded_lines.end(), record.name) !=
               excluded_lines.end()) {
        xtr_trace("QKRVKVMD: KvMain new serial port %s is excluded by the configuration.",
                  record.name.c_str());
        record.status = IGNORE_PORT;
        tty_config_status = true;
    } else {
        createNewCspClient(record);
    }
}

void KvMain::takeNewLines() {
    // Records are never removed: a full table takes nothing more, and a long lines file costs
    // no look at every pass.
    if (port_list.size() >= MAX_SERIAL_LINES) return;
    std::vector<std::string> names;
    LineSources::adapterLines(SERIAL_ADAPTER_DIRECTORY, names);
    for (const std::string& name : line_sources.listedLines()) names.push_back(name);
    for (const std::string& name : names) {
        if (isLineInTable(name) || isDeviceInTable(name)) continue;
        if (appendLine(name)) startNewLine(port_list.back());
    }
}

void KvMain::parseLinesFile() {
    lines_last_stat = lines_stat;
    line_sources.readLinesFile(config_notes);
    std::vector<std::string> not_terminals;
    const std::vector<std::string> listed = line_sources.listedLines(&not_terminals);
    for (const std::string& name : not_terminals) {
        config_notes.ignored(LineSources::LINES_FILE_NAME, name,
                             "not a terminal: a line is a character device named tty and a "
                             "letter (/dev/ttyUSB0) or a pseudo-terminal, links followed; it is "
                             "not opened");
    }
    std::vector<std::string> beyond_the_table;
    for (const std::string& name : listed) {
        if (port_list.size() >= MAX_SERIAL_LINES) {
            // Told once in the trace by appendLine, and in the notes below.
            if (beyond_the_table.empty()) appendLine(name);
            beyond_the_table.push_back(name);
            continue;
        }
        if (isLineInTable(name) || isDeviceInTable(name)) continue;
        if (!appendLine(name)) beyond_the_table.push_back(name);
    }
    if (!beyond_the_table.empty()) {
        config_notes.ignored(LineSources::LINES_FILE_NAME, beyond_the_table.front(),
                             "the table of serial lines is full (" +
                                 std::to_string(MAX_SERIAL_LINES) + " lines): this line and " +
                                 std::to_string(beyond_the_table.size() - 1) +
                                 " more of this file are not monitored");
    }
}

// One device under a second name (its by-id link beside its own node) would be opened twice.
bool KvMain::isDeviceInTable(const std::string& name) const {
    struct stat node = {};
    if (stat(RootPath::map(name).c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) return false;
    for (const SerialPortRecord& record : port_list) {
        struct stat other = {};
        if (record.name != name && stat(RootPath::map(record.name).c_str(), &other) == 0 &&
            S_ISCHR(other.st_mode) && other.st_rdev == node.st_rdev) {
            return true;
        }
    }
    return false;
}

void KvMain::createNewCspClient(SerialPortRecord& record) {
    xtr_trace("QKRVKVMT: -> KvMain::createNewCspClient()");
    std::string failure;
    try {
        const int fd =
            giveLineTo(client_manager, global_config, lced_config, io_watch, record, CSP_PORT,
                       &CspClient::startCspDetection,
                       line_capture.observerFor(lineIndex(record), record.name, "csp"), failure);
        xtr_trace("QKRVKVMD: KvMain added new CspClient, client_id = %d, vport = %x, fd = %d",
                  record.client_number, record.vport, fd);
        lineOpened(record);
    } catch (KvException&) {
        xtr_trace("QKRVKVMT: <~ KvMain::createNewCspClient()");
        if (record.status == IGNORE_PORT) lineAbsent(record, Clock::now().tv_sec, failure);
        // A line that cannot be opened is left alone; a failed registration is fatal.
        if (record.status != IGNORE_PORT) throw;
        return;
    }
    xtr_trace("QKRVKVMT: <- KvMain::createNewCspClient()");
}

void KvMain::createNewBpaClient(SerialPortRecord& record) {
    xtr_trace("QKRVKVMT: -> KvMain::createNewBpaClient()");
    std::string failure;
    try {
        const int fd =
            giveLineTo(client_manager, global_config, lced_config, io_watch, record, BPA_PORT,
                       &BpaClient::startBpaDetection,
                       line_capture.observerFor(lineIndex(record), record.name, "bpa"), failure);
        xtr_trace("QKRVKVMD: KvMain added new BpaClient, client_id = %d, vport = %x, fd = %d",
                  record.client_number, record.vport, fd);
        lineOpened(record);
    } catch (KvException&) {
        xtr_trace("QKRVKVMT: <~ KvMain::createNewBpaClient()");
        if (record.status == IGNORE_PORT) lineAbsent(record, Clock::now().tv_sec, failure);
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
        if (lostItsLine(record)) {
            lineLost(record);
            continue;
        }
        if (record.status == CSP_PORT) {
            createNewBpaClient(record);
        } else if (record.status == BPA_PORT) {
            createNewCspClient(record);
        }
    }
}
