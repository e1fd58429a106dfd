/*
 * Gathers the daemon's lines, peers, connections and counters into one StatusReport, renders it as
 * JSON and as metrics, and replaces the two files when there is reason to. A look runs through
 * gather, shownState and write; the stop takes the same path without the time checks. Comparing
 * the text from shownState with the one last written decides between writing at once and the
 * slower pace for counters. The object also remembers when each line and peer entered its state,
 * so gather changes that memory even when no file is written.
 */
#include "daemon/StatusSnapshot.h"

#include <unistd.h>

#include "core/ClientManager.h"
#include "core/CommandLine.h"
#include "core/LineDevice.h"
#include "core/PeerCounters.h"
#include "core/RootPath.h"
#include "daemon/AtomicFile.h"
#include "daemon/CaptureFile.h"
#include "daemon/KvMain.h"
#include "daemon/StatusJson.h"
#include "daemon/StatusMetrics.h"
#include "global/GlobalConfig.h"
#include "global/GlobalPeer.h"
#include "messages/KvMessage.h"
#include "serial/CspClient.h"

#ifndef KORVAN_VERSION
// A build that defines no KORVAN_VERSION still compiles and reports this word as its version.
#define KORVAN_VERSION "unknown"
#endif

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new state; a value outside the list ends at the return below it.
const char* peerStateName(GlobalConfig::GlobalPeerState state) {
    switch (state) {
        case GlobalConfig::LOCAL_PEER:
            return "local";
        case GlobalConfig::WAITING_TO_CONNECT:
            return "waiting to connect";
        case GlobalConfig::OUTBOUND_CONNECTION:
            return "up outbound";
        case GlobalConfig::WAITING_FOR_CONNECT:
            return "waiting for connect";
        case GlobalConfig::INBOUND_CONNECTION:
            return "up inbound";
        case GlobalConfig::CONNECTION_PENDING:
            return "connecting";
    }
    return "unknown";
}

struct RegistrationClass {
    const char* name;
    unsigned int bit;
};

// The report lists its counts in this order, and shownState writes them without names, so there a
// count is told from its neighbours by position alone.
constexpr RegistrationClass REGISTRATION_CLASSES[] = {
    {"switch", KV_SWITCH},
    {"adapter", KV_ADAPTER},
    {"bpa", KV_BPA},
    {"csp", KV_CSP},
    {"server", KV_SERVER},
    {"zor-master", KV_ZOR_MASTER},
    {"zor-listen", KV_ZOR_LISTEN},
    {"el-master", KV_EL_MASTER},
    {"el-listen", KV_EL_LISTEN},
};

bool notBefore(const timeval& now, const timeval& due) {
    // Equal times count as come. Microseconds matter only when the seconds are equal: 7 s 100000
    // us is not before 6 s 900000 us.
    return now.tv_sec > due.tv_sec || (now.tv_sec == due.tv_sec && now.tv_usec >= due.tv_usec);
}

timeval later(const timeval& time, long microseconds) {
    timeval result = time;
    result.tv_usec += microseconds;
    // The carry is taken before the remainder is cut: 5 s 950000 us plus 100000 us gives 1050000
    // us, hence 6 s 50000 us. The added time may exceed a second but must not be negative, or
    // tv_usec could end below zero.
    result.tv_sec += result.tv_usec / 1000000;
    result.tv_usec %= 1000000;
    return result;
}

// A line whose device stopped answering shows it, lost, while the line is probed again.
void showLostDevice(unsigned int vport, StatusReport::Line& line) {
    const LineDevice& device = LineDevice::of(vport);
    // Without a lost device the state the caller found stays. Otherwise the kind is replaced as
    // well, so that probes alternating between csp and bpa do not look like a change of the line
    // at each attempt.
    if (!device.lost) return;
    line.state = "lost";
    line.kind = device.kind == BPA_CLIENT ? "bpa" : "csp";
    line.device_name = device.name;
    line.device_mtms = device.mtms;
}

// `due` was set `period` after some moment: it has come, or the wall clock was set back past
// that moment, which would otherwise hold the files back for as long as it went back.
bool hasCome(const timeval& now, const timeval& due, long period) {
    // With a period of 100000 us and `due` at 100.1 s, a clock at 100.05 s gives 100.15 s, not
    // before `due`, so the wait goes on. A clock set back to 50 s gives 50.1 s, earlier than
    // `due`, and the time counts as come.
    return notBefore(now, due) || !notBefore(later(now, period), due);
}

}  // namespace

// The KvMain is kept by reference and must outlive this object. The due times start at zero, so
// the first update looks and writes without waiting.
StatusSnapshot::StatusSnapshot(KvMain& main, const timeval& started, int rewrite_seconds)
    : main(main), started(started.tv_sec), rewrite_us(rewrite_seconds * 1000000L) {}

void StatusSnapshot::update(const timeval& now) {
    if (!hasCome(now, next_look, LOOK_INTERVAL_US)) return;
    // Set before the work, so a look that ends early or fails to write is still followed by a full
    // interval.
    next_look = later(now, LOOK_INTERVAL_US);
    StatusReport report = gather(now);
    const std::string state = shownState(report);
    // A rewrite is due a whole period after the last write, so never before the counters are.
    if (state == last_state && !hasCome(now, next_counters_write, COUNTERS_INTERVAL_US)) return;
    // The last argument lets a write through although the JSON is the same as before, once the
    // rewrite period is over.
    write(report, state, now, hasCome(now, next_rewrite, rewrite_us));
}

void StatusSnapshot::writeStopped(const timeval& now) {
    StatusReport report = gather(now);
    // gather leaves `up` at its default of true, so it is cleared here, before either file is
    // rendered.
    report.daemon.up = false;
    write(report, shownState(report), now, true);
}

void StatusSnapshot::write(StatusReport& report, const std::string& state, const timeval& now,
                           bool rewrite) {
    const std::string json = StatusJson::render(report);
    // Nothing is remembered on this return, so once the counters' second is over each further look
    // gathers and renders again, until the JSON differs or a rewrite is due.
    if (json == last_written && !rewrite) return;
    // Set after the JSON is rendered: the write time can then not make two otherwise equal
    // snapshots differ in the comparison above, while the metrics below still get it.
    report.daemon.written = now.tv_sec;
    // The metrics go first: a reader that sees the new snapshot finds metrics as new.
    if (!AtomicFile::write(RootPath::map(METRICS_FILE_PATH), StatusMetrics::render(report))) {
        return;
    }
    if (!AtomicFile::write(RootPath::map(STATUS_FILE_PATH), json)) return;
    // Reached only when both files were replaced. After a failure the old state and due times
    // stand, so the next look tries again instead of taking the change as written.
    last_written = json;
    last_state = state;
    next_counters_write = later(now, COUNTERS_INTERVAL_US);
    next_rewrite = later(now, rewrite_us);
}

// The text serves only for comparison with last_state. A field left out of it, such as a peer's
// failed connects, waits for the counters' pace; one that must show at once has to be added here.
std::string StatusSnapshot::shownState(const StatusReport& report) {
    std::string state = report.daemon.local_address + "\n" + report.daemon.mtms + "\n";
    state += std::string(report.capture.on ? "capture on" : "capture off") + " " +
             report.capture.failure + "\n";
    for (const StatusReport::Line& line : report.lines) {
        state += line.name + " " + line.state + " " + line.kind + " " + line.device_name + " " +
                 line.device_mtms + " " + line.reason + "\n";
    }
    for (const StatusReport::Peer& peer : report.peers) {
        state += peer.address + " " + peer.state + " " + peer.mtms + " " +
                 std::to_string(peer.devices.size()) + "\n";
    }
    const StatusReport::Connections& connections = report.connections;
    state += std::to_string(connections.console) + " " + std::to_string(connections.cim) + " " +
             std::to_string(connections.peer);
    for (const StatusReport::Registration& registration : connections.registrations) {
        state += " " + std::to_string(registration.count);
    }
    // A connection held back at a full queue shows at once.
    for (const StatusReport::Connection& connection : connections.list) {
        // The client number is part of the text, so one connection being released while another is
        // slowed counts as a change even though the number of slowed ones stays the same.
        if (connection.slowed) state += " slowed " + std::to_string(connection.client);
    }
    return state;
}

int64_t StatusSnapshot::since(std::map<std::string, std::pair<std::string, int64_t>>& seen,
                              const std::string& key, const std::string& state, int64_t now) {
    auto found = seen.find(key);
    // Only the latest state of a key is kept, so coming back to an earlier state is dated anew: up
    // at 100, probing at 200 and up again at 300 gives 300.
    if (found == seen.end() || found->second.first != state) {
        seen[key] = {state, now};
        return now;
    }
    return found->second.second;
}

StatusReport StatusSnapshot::gather(const timeval& now) {
    StatusReport report;
    GlobalConfig& global_config = main.getGlobalConfig();
    report.daemon.version = KORVAN_VERSION;
    report.daemon.pid = getpid();
    report.daemon.started = started;
    // The local peer is asked for only once an address is set; until then the report's address
    // stays empty.
    if (global_config.getLocalAddress() != GlobalConfig::NO_LOCAL_ADDRESS) {
        report.daemon.local_address = global_config.getLocalPeer().string_address;
    }
    report.daemon.mtms = GlobalConfig::getLocalTolmMtms();
    report.daemon.trace = TRACE_ON;
    const LineCapture& capture = main.getLineCapture();
    report.capture.on = capture.isOn();
    report.capture.file = RootPath::map(CaptureFile::FILE_PATH);
    // The named lines are shown only while the capture is on, but records, bytes and failure are
    // read either way, so a capture that stopped on a failed write still tells why.
    report.capture.lines = capture.isOn() ? capture.namedLines() : std::vector<std::string>{};
    report.capture.records = capture.captureFile().records();
    report.capture.bytes = capture.captureFile().bytesWritten();
    report.capture.failure = capture.captureFile().failure();
    gatherLines(report, now.tv_sec);
    gatherPeers(report, now.tv_sec);
    gatherConnections(report, now);
    report.counters = DaemonCounters::get();
    return report;
}

void StatusSnapshot::gatherLines(StatusReport& report, int64_t now) {
    ClientManager& client_manager = main.getClientManager();
    const GlobalConfig::VportTable_t& vport_table = main.getGlobalConfig().getVportTable();
    for (const KvMain::SerialPortRecord& record : main.getPortList()) {
        StatusReport::Line line;
        line.name = record.name;
        line.vport = record.vport;
        line.counters = LineCounters::of(record.vport);
        switch (record.status) {
            case KvMain::TARVIK:
                line.state = "reserved";
                break;
            case KvMain::IGNORE_PORT:
                line.state = record.absent ? "absent" : "excluded";
                break;
            case KvMain::CSP_PORT:
            case KvMain::BPA_PORT: {
                line.kind = record.status == KvMain::CSP_PORT ? "csp" : "bpa";
                // The order of these tests matters: a client is looked up by its number only after
                // it is known to be alive, and a dead client whose line failed must be caught
                // before the branch that announces the other kind.
                if (record.client_number == 0) {
                    line.state = "waiting";
                } else if (!client_manager.isClientAlive(record.client_number) &&
                           LineCounters::of(record.vport).line_lost) {
                    // The line itself failed: it is absent from the next look of the table.
                    line.state = "absent";
                    line.kind = "";
                } else if (!client_manager.isClientAlive(record.client_number)) {
                    // Tried as the other kind within six seconds.
                    line.state = "waiting";
                    line.kind = line.kind == "csp" ? "bpa" : "csp";
                } else if (vport_table.size() > (record.vport & GlobalConfig::GLOBAL_MASK) &&
                           vport_table[record.vport & GlobalConfig::GLOBAL_MASK].client_number ==
                               record.client_number) {
                    line.state = "up";
                    const Client* client = client_manager.getClientPtr(record.client_number);
                    // Only a CspClient supplies a device name; for another client the cast gives
                    // null and the name stays empty.
                    if (const auto* csp = dynamic_cast<const CspClient*>(client)) {
                        line.device_name = csp->getCecName();
                    }
                    line.device_mtms = client->getIdString();
                } else {
                    line.state = "probing";
                }
                // Waiting and probing lines may still show a lost device. An up line shows its
                // present device, and an absent one must stay absent whatever was connected
                // before.
                if (line.state != "up" && line.state != "absent") {
                    showLostDevice(record.vport, line);
                }
                break;
            }
            default:
                line.state = "waiting";
        }
        // Asked again for lines of whatever status. Without a live DeviceClient the three queue
        // figures keep their zeros.
        if (record.client_number != 0 && client_manager.isClientAlive(record.client_number)) {
            const auto* device = dynamic_cast<const DeviceClient*>(
                client_manager.getClientPtr(record.client_number));
            if (device != nullptr) {
                line.queued_bytes = device->queuedOutputBytes();
                line.queued_requests = device->queuedRequests();
                line.held_bytes = device->heldQueueBytes();
            }
        }
        // Called even for absent and lost lines, whose result is replaced below, so that the state
        // is recorded. Otherwise a line up at 100, absent at 200 and up again at 300 would still
        // be dated 100.
        line.since = since(line_states, line.name, line.state + "/" + line.kind, now);
        // The tables know to the second since when a line is away or its device lost: the
        // moment its client ended, whenever this look or the housekeeping noticed it.
        if (line.state == "absent") {
            // A record marked absent brings its own time and reason. Where only the client's end
            // has shown the failure so far, the time comes from the line's counters and the reason
            // stays empty.
            line.since =
                record.absent ? record.absent_since : LineCounters::of(record.vport).line_lost_at;
            if (record.absent) line.reason = record.absent_reason;
        } else if (line.state == "lost") {
            line.since = LineDevice::of(record.vport).lost_since;
        }
        report.lines.push_back(std::move(line));
    }
}

void StatusSnapshot::gatherPeers(StatusReport& report, int64_t now) {
    const GlobalConfig& global_config = main.getGlobalConfig();
    for (const GlobalConfig::GlobalPeerRecord& record : main.getGlobalConfig().getGlobalList()) {
        StatusReport::Peer peer;
        peer.address = record.string_address;
        peer.state = peerStateName(record.status);
        // A collision replaces the name of the connection state, while `up` below still follows
        // the record's own status. It comes before the call of since, so the collision gets its
        // own starting time.
        if (const GlobalConfig::GlobalPeerRecord* rival = global_config.vportRival(record)) {
            peer.state = "vport collision";
            peer.vport_collision_with = rival->string_address;
        }
        peer.up = record.status == GlobalConfig::INBOUND_CONNECTION ||
                  record.status == GlobalConfig::OUTBOUND_CONNECTION;
        peer.since = since(peer_states, peer.address, peer.state, now);
        peer.mtms = record.mtms;
        for (const GlobalConfig::VportRecord& device : record.vport_list) {
            peer.devices.push_back(
                {device.vport, device.client_type == BPA_CLIENT ? "bpa" : "csp"});
        }
        const PeerCounters& counters = PeerCounters::of(record.ip_address);
        peer.failed_connects = counters.failed_connects;
        peer.links_refused = counters.links_refused;
        peer.last_failure = counters.last_failure;
        peer.last_failure_time = counters.last_failure_time;
        report.peers.push_back(std::move(peer));
    }
}

void StatusSnapshot::gatherConnections(StatusReport& report, const timeval& now) {
    StatusReport::Connections& connections = report.connections;
    for (const auto& [id, client] : main.getClientManager().clients()) {
        const uint64_t queued = client->queuedOutputBytes();
        StatusReport::Connection connection;
        connection.client = id;
        connection.queued_bytes = queued;
        connection.held_bytes = client->heldOutputBytes();
        switch (client->getClientType()) {
            case KV_CLIENT:
                ++connections.console;
                connections.console_queued_bytes += queued;
                connection.kind = "console";
                break;
            case LCED_CLIENT:
                ++connections.cim;
                connections.cim_queued_bytes += queued;
                connection.kind = "cim";
                break;
            case GLOBAL_PEER: {
                ++connections.peer;
                connections.peer_queued_bytes += queued;
                // The cast is unchecked and relies on the client type: whatever reports
                // GLOBAL_PEER must be a GlobalPeer.
                const auto& peer = static_cast<const GlobalPeer&>(*client);
                connection.kind = "peer";
                connection.waiting_requests = peer.waitingRequests();
                break;
            }
            default:
                // Continues the loop over the clients, not just the switch: a client of another
                // type is neither counted nor listed.
                continue;
        }
        const SenderFlow& flow = client->senderFlow();
        connection.slowed = flow.held;
        connection.times_slowed = flow.times_slowed;
        connection.slowed_ms = flow.slowedMsAt(now);
        connection.requests_refused = flow.requests_refused;
        connections.list.push_back(std::move(connection));
    }
    GlobalConfig& global_config = main.getGlobalConfig();
    for (const RegistrationClass& registration_class : REGISTRATION_CLASSES) {
        uint64_t count = 0;
        for (const RegListRecord& record : global_config.getRegList()) {
            // Only applications registered at this console count. A record with several bits set
            // counts in each matching class, so one with both KV_BPA and KV_CSP raises two counts
            // and the sum may exceed the number of records.
            if (record.kv_address == global_config.getLocalAddress() &&
                (record.reg_mask & registration_class.bit) != 0) {
                ++count;
            }
        }
        // Classes with a count of zero are added too, which keeps the list's length and order the
        // same from one look to the next.
        connections.registrations.push_back({registration_class.name, count});
    }
}
