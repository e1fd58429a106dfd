/*
 * Renders a StatusReport in the Prometheus text format. Each append function creates Family
 * objects, feeds them samples from its part of the report, and then has them add their finished
 * text to one output string. Collecting first and appending later keeps the samples of a metric
 * together under its HELP and TYPE lines, even when a loop over lines or peers feeds many metrics
 * in turn. The daemon's up flag travels along as `running` and decides whether gauges are still
 * written after a stop.
 */
#include "daemon/StatusMetrics.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "daemon/StatusNames.h"

namespace {

using Labels = std::vector<std::pair<const char*, std::string>>;

// A label value stands between double quotes on a single line, so a quote, backslash or newline in
// it would break the sample. The three characters a\b come out as the four characters a\\b, and a
// line break as a backslash followed by n. Other bytes pass unchanged.
std::string escaped(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string hexVport(uint32_t vport) {
    // Ten characters and the terminator are needed, so 16 bytes suffice. A vport of 31 gives
    // 0x0000001F.
    char text[16];
    // As korvanctl prints vports, so that a label and a table read alike.
    std::snprintf(text, sizeof(text), "0x%08X", vport);
    return text;
}

// Divides as a double so that fractions survive: 1500 ms gives 1.5, which Family prints as 1.500.
double seconds(uint64_t milliseconds) {
    return static_cast<double>(milliseconds) / 1000.0;
}

// One metric family: its help and type lines, then its samples; nothing without a sample.
class Family {
  public:
    // Keeps the three pointers without copying the text, so they must outlive the object; the
    // callers pass string literals.
    Family(const char* name, const char* type, const char* help)
        : name(name), type(type), help(help) {}

    // The public overloads turn a number into text and pass it to the private one. A plain int
    // would fit all three equally well and not compile, which is why callers write int64_t{1}.
    void sample(const Labels& labels, uint64_t value) { sample(labels, std::to_string(value)); }
    void sample(const Labels& labels, int64_t value) { sample(labels, std::to_string(value)); }
    void sample(const Labels& labels, double value) {
        char text[32];
        // Three decimals keep whole milliseconds exact in normal use. Even the largest 64-bit
        // count of milliseconds needs only 17 digits before the point, so 32 bytes are enough.
        std::snprintf(text, sizeof(text), "%.3f", value);
        sample(labels, std::string(text));
    }

    // A stopped daemon's states are no longer true: `running` false leaves out the gauges and
    // keeps the counters up to the stop.
    void appendTo(std::string& out, bool running = true) const {
        // The type is made a std::string so that its characters are compared; comparing the two
        // pointers would say nothing reliable about the text.
        if (samples.empty() || (!running && std::string(type) != "counter")) return;
        out += std::string("# HELP ") + name + " " + help + "\n";
        out += std::string("# TYPE ") + name + " " + type + "\n";
        out += samples;
    }

  private:
    // Adds one complete line, for example korvan_connections{kind="cim"} 2. Without labels the
    // braces are left out, as in korvan_up 1.
    void sample(const Labels& labels, const std::string& value) {
        samples += name;
        if (!labels.empty()) {
            samples += '{';
            for (size_t i = 0; i < labels.size(); ++i) {
                if (i > 0) samples += ',';
                // Only the value is escaped. The label name goes in as it is and so has to be a
                // valid one already.
                samples += std::string(labels[i].first) + "=\"" + escaped(labels[i].second) + '"';
            }
            samples += '}';
        }
        samples += ' ' + value + '\n';
    }

    const char* name;
    const char* type;
    const char* help;
    // Finished sample lines in the order they were added; still empty means that appendTo() writes
    // no header either.
    std::string samples;
};

// Takes no running flag and lets appendTo() use its default of true. These gauges therefore stay
// in the last file, where korvan_up has to appear with the value 0.
void appendDaemon(std::string& out, const StatusReport::Daemon& daemon) {
    Family info("korvan_info", "gauge",
                "The daemon's version, its console's address and MTMS; always 1.");
    // The facts are in the labels and the value is a constant 1, since a sample can carry only a
    // number as its value. A change in a label starts a new series.
    info.sample({{"version", daemon.version},
                 {"local_address", daemon.local_address},
                 {"mtms", daemon.mtms}},
                int64_t{1});
    info.appendTo(out);
    Family started("korvan_start_time_seconds", "gauge",
                   "When the daemon started, in seconds since the epoch.");
    started.sample({}, daemon.started);
    started.appendTo(out);
    Family trace("korvan_trace_enabled", "gauge",
                 "1 while the daemon writes its trace, 0 when it was started with --trace-off.");
    trace.sample({}, int64_t{daemon.trace ? 1 : 0});
    trace.appendTo(out);
    Family up("korvan_up", "gauge",
              "1 while the daemon runs, 0 in the file it writes last, at an orderly stop.");
    up.sample({}, int64_t{daemon.up ? 1 : 0});
    up.appendTo(out);
    Family written("korvan_metrics_written_seconds", "gauge",
                   "When the daemon wrote this file, in seconds since the epoch; at least every "
                   "15 seconds while it runs, so a value that stops changing means it hangs or "
                   "was killed.");
    // Changes with each report written, unlike the start time, so the two together show how long
    // the daemon had been running at that moment.
    written.sample({}, daemon.written);
    written.appendTo(out);
}

// A stopped daemon captures nothing: its last file has the counters only.
void appendCapture(std::string& out, const StatusReport::Capture& capture, bool running) {
    // Has the same effect as passing `running` to appendTo() for this gauge. The two counters
    // below are written in either case, and as they have no labels they appear even at 0.
    if (running) {
        Family on("korvan_capture_on", "gauge",
                  "1 while serial lines are captured to the capture file, else 0.");
        on.sample({}, int64_t{capture.on ? 1 : 0});
        on.appendTo(out);
    }
    Family records("korvan_capture_records_total", "counter",
                   "Records written to capture files since the capture started.");
    records.sample({}, capture.records);
    records.appendTo(out);
    Family bytes("korvan_capture_written_bytes_total", "counter",
                 "Bytes written to capture files since the capture started.");
    bytes.sample({}, capture.bytes);
    bytes.appendTo(out);
}

// All families are declared before the loop because every line adds a sample to each of them.
// Appending inside the loop would scatter a metric over the output and repeat its headers.
void appendLines(std::string& out, const std::vector<StatusReport::Line>& lines, bool running) {
    Family state("korvan_line_state", "gauge",
                 "1 for the state each serial line is in, with the device kind it concerns.");
    Family since("korvan_line_state_since_seconds", "gauge",
                 "When the serial line entered its state, in seconds since the epoch.");
    Family frames_in("korvan_line_frames_received_total", "counter",
                     "Frames received on the serial line.");
    Family frames_out("korvan_line_frames_sent_total", "counter",
                      "Frames handed to the serial line.");
    Family bytes_in("korvan_line_received_bytes_total", "counter",
                    "Payload bytes of the frames received on the serial line.");
    Family bytes_out("korvan_line_sent_bytes_total", "counter",
                     "Payload bytes of the frames handed to the serial line.");
    Family time_outs("korvan_line_timeouts_total", "counter",
                     "Requests to the line's device that were not answered in time.");
    Family framing("korvan_line_framing_errors_total", "counter",
                   "Times the line's input could not be read as frames.");
    Family failed("korvan_line_failed_requests_total", "counter",
                  "Requests to the line's device answered with an error.");
    Family queued_bytes("korvan_line_queued_bytes", "gauge",
                        "Frame bytes handed to the serial line that it has not taken yet.");
    Family queued_requests("korvan_line_queued_requests", "gauge",
                           "Requests the line's client keeps, waiting for the line or an answer.");
    Family held("korvan_line_queue_held_bytes", "gauge",
                "Memory the line's queue holds, against its high and low marks.");
    Family slowed("korvan_line_senders_slowed_total", "counter",
                  "Times a connection was no longer read because the line's queue was full.");
    Family slowed_seconds(
        "korvan_line_senders_slowed_seconds_total", "counter",
        "Seconds connections waited for the line's queue, counted when read again.");
    Family refused("korvan_line_refused_requests_total", "counter",
                   "Requests refused at the line's full queue: relayed by peers, or from any "
                   "connection past its hard limit.");
    for (const StatusReport::Line& line : lines) {
        // Only the name identifies a line in most of its metrics, so a counter's series carries on
        // when the state or the device kind changes. Two lines of the same name would yield the
        // same series twice.
        const Labels labels = {{"line", line.name}};
        // The state is a label here. When a line changes state, the series with the old label ends
        // and one with the new label begins, again with the value 1.
        state.sample({{"line", line.name},
                      {"vport", hexVport(line.vport)},
                      {"state", line.state},
                      {"kind", line.kind}},
                     int64_t{1});
        since.sample(labels, line.since);
        frames_in.sample(labels, line.counters.frames_in);
        frames_out.sample(labels, line.counters.frames_out);
        bytes_in.sample(labels, line.counters.bytes_in);
        bytes_out.sample(labels, line.counters.bytes_out);
        time_outs.sample(labels, line.counters.time_outs);
        framing.sample(labels, line.counters.framing_errors);
        failed.sample(labels, line.counters.requests_failed);
        queued_bytes.sample(labels, line.queued_bytes);
        queued_requests.sample(labels, line.queued_requests);
        held.sample(labels, line.held_bytes);
        slowed.sample(labels, line.counters.senders_slowed);
        // The counter is kept in milliseconds; the conversion also selects the overload for
        // double, so the figure has three decimals.
        slowed_seconds.sample(labels, seconds(line.counters.slowed_ms));
        refused.sample(labels, line.counters.requests_refused);
    }
    // The order here is the order in the output. A family added above must be listed here as well,
    // or its samples are collected and never written. Pointers are used so that the collected text
    // is not copied into the list.
    for (const Family* family :
         {&state, &since, &frames_in, &frames_out, &bytes_in, &bytes_out, &time_outs, &framing,
          &failed, &queued_bytes, &queued_requests, &held, &slowed, &slowed_seconds, &refused}) {
        family->appendTo(out, running);
    }
}

// Works like appendLines(): one pass over the peers fills the families, which are then appended
// one after another. Without peers no family has a sample and nothing is written.
void appendPeers(std::string& out, const std::vector<StatusReport::Peer>& peers, bool running) {
    Family up("korvan_peer_up", "gauge", "1 while the connection to the peer console is up.");
    Family state("korvan_peer_state", "gauge",
                 "1 for the state of each peer console's connection.");
    Family since("korvan_peer_state_since_seconds", "gauge",
                 "When the peer connection entered its state, in seconds since the epoch.");
    Family devices("korvan_peer_devices", "gauge", "Devices the peer console announced, by kind.");
    Family failed("korvan_peer_failed_connects_total", "counter",
                  "Connections to the peer console that failed before they were up.");
    Family collision("korvan_peer_vport_collision", "gauge",
                     "1 while the peer's vports are those of this console or of a peer that is "
                     "up, so that no link with it is taken.");
    Family refused("korvan_peer_links_refused_total", "counter",
                   "Links with the peer console refused or let go for a vport collision.");
    for (const StatusReport::Peer& peer : peers) {
        const Labels labels = {{"peer", peer.address}};
        up.sample(labels, int64_t{peer.up ? 1 : 0});
        // The state text is a label, so this sample has its own label set. The others use the
        // address alone, or the address with a device kind, and keep their series through a change
        // of state.
        state.sample({{"peer", peer.address}, {"state", peer.state}}, int64_t{1});
        since.sample(labels, peer.since);
        // Both kinds get a sample for each peer, even when the count is 0: a peer with two csp
        // devices and no bpa gives 2 and 0. A device of another kind is counted in neither.
        for (const char* kind : {"csp", "bpa"}) {
            uint64_t count = 0;
            for (const StatusReport::PeerDevice& device : peer.devices) {
                if (device.kind == kind) ++count;
            }
            devices.sample({{"peer", peer.address}, {"kind", kind}}, count);
        }
        failed.sample(labels, peer.failed_connects);
        // Reduces the text to a flag: any entry in vport_collision_with gives 1. The JSON snapshot
        // passes on the text itself.
        collision.sample(labels, int64_t{peer.vport_collision_with.empty() ? 0 : 1});
        refused.sample(labels, peer.links_refused);
    }
    // The five gauges drop out when the daemon has stopped, while the failed connects and refused
    // links remain, because appendTo() decides by type.
    for (const Family* family : {&up, &state, &since, &devices, &failed, &collision, &refused}) {
        family->appendTo(out, running);
    }
}

// Writes totals by kind first, then registrations by class, then figures for single connections.
// The totals are read from the report and not added up from the list, so the two parts do not
// depend on each other here.
void appendConnections(std::string& out, const StatusReport::Connections& connections,
                       bool running) {
    Family open("korvan_connections", "gauge", "Open connections, by kind.");
    open.sample({{"kind", "console"}}, connections.console);
    open.sample({{"kind", "cim"}}, connections.cim);
    open.sample({{"kind", "peer"}}, connections.peer);
    // Three samples were added unconditionally, so while the daemon runs this family is present
    // even if all counts are 0.
    open.appendTo(out, running);
    Family queued("korvan_connection_queued_bytes", "gauge",
                  "Bytes accepted for sending that the sockets have not taken yet, by kind.");
    queued.sample({{"kind", "console"}}, connections.console_queued_bytes);
    queued.sample({{"kind", "cim"}}, connections.cim_queued_bytes);
    queued.sample({{"kind", "peer"}}, connections.peer_queued_bytes);
    queued.appendTo(out, running);
    Family registrations("korvan_registrations", "gauge",
                         "Registrations of this console's applications, by class.");
    // One sample per class in the report. With no entries the family is left out whole, headers
    // included, and a reader sees no metric rather than a 0.
    for (const StatusReport::Registration& registration : connections.registrations) {
        registrations.sample({{"class", registration.class_name}}, registration.count);
    }
    registrations.appendTo(out, running);
    Family held("korvan_connection_held_bytes", "gauge",
                "Memory each connection's queued output holds.");
    Family waiting("korvan_connection_waiting_requests", "gauge",
                   "Requests a peer link keeps until the peer answers them.");
    Family slowed_now("korvan_connection_slowed", "gauge",
                      "1 while the connection is not read because a queue it fed is full.");
    Family slowed("korvan_connection_slowed_total", "counter",
                  "Times the connection was no longer read because a queue it fed was full.");
    Family slowed_seconds("korvan_connection_slowed_seconds_total", "counter",
                          "Seconds the connection was not read for a full queue.");
    Family refused("korvan_connection_refused_requests_total", "counter",
                   "Requests relayed by the peer link that were refused at a full queue.");
    for (const StatusReport::Connection& connection : connections.list) {
        // The client number is turned into text because label values are strings. Kind and client
        // together have to be unique among the listed connections, or their samples would share
        // one series.
        const Labels labels = {{"kind", connection.kind},
                               {"client", std::to_string(connection.client)}};
        held.sample(labels, connection.held_bytes);
        // Other kinds get no sample instead of a 0 that would suggest the figure applies to them.
        // With no peer link in the list, the family does not appear.
        if (connection.kind == "peer") waiting.sample(labels, connection.waiting_requests);
        slowed_now.sample(labels, int64_t{connection.slowed ? 1 : 0});
        slowed.sample(labels, connection.times_slowed);
        slowed_seconds.sample(labels, seconds(connection.slowed_ms));
        // Limited to peer links like the waiting requests above, since the metric speaks of
        // relayed requests.
        if (connection.kind == "peer") refused.sample(labels, connection.requests_refused);
    }
    // When the daemon has stopped, the three counters of the connections still in the report are
    // written and the three gauges are not.
    for (const Family* family :
         {&held, &waiting, &slowed_now, &slowed, &slowed_seconds, &refused}) {
        family->appendTo(out, running);
    }
}

// Needs no running flag, since every family here is a counter and stays valid after the stop. A
// gauge added here would still be written by a stopped daemon.
void appendCounters(std::string& out, const DaemonCounters& counters) {
    Family requests("korvan_requests_total", "counter", "Requests received, by kind.");
    // Every kind is written, also at 0, so its series exists before the first such request
    // arrives.
    for (int kind = 0; kind < DaemonCounters::REQUEST_KINDS; ++kind) {
        requests.sample(
            {{"kind", StatusNames::requestKind(static_cast<DaemonCounters::RequestKind>(kind))}},
            counters.requests[kind]);
    }
    requests.appendTo(out);
    Family failures("korvan_request_failures_total", "counter",
                    "Error answers the daemon built, by error code.");
    for (unsigned int i = 0; i < DaemonCounters::ERROR_CODES; ++i) {
        // The index is turned back into the code it stands for, entry 0 being FIRST_ERROR_CODE.
        // The number and its name both become labels, so a query can use either.
        const unsigned int code = DaemonCounters::FIRST_ERROR_CODE + i;
        failures.sample({{"code", std::to_string(code)}, {"error", StatusNames::errorCode(code)}},
                        counters.failures[i]);
    }
    // Both labels are set here too, so that all samples of the family have the same label names.
    failures.sample({{"code", "other"}, {"error", "other"}}, counters.failures_other);
    failures.appendTo(out);
    Family refused("korvan_connections_refused_total", "counter",
                   "Connections refused when accepted, by reason.");
    refused.sample({{"reason", "allow_list"}}, counters.refused_allow_list);
    refused.sample({{"reason", "poll_set_full"}}, counters.refused_poll_set_full);
    refused.appendTo(out);
    // Counts requests, while the families before and after it count connections. The reason is a
    // label even though there is a single one, so another can be added without changing the
    // metric's name.
    Family refused_requests("korvan_requests_refused_total", "counter",
                            "Requests refused by the daemon, by reason.");
    refused_requests.sample({{"reason", "full_queue"}}, counters.refused_full_queue);
    refused_requests.appendTo(out);
    Family dropped("korvan_connections_dropped_total", "counter",
                   "Connections dropped by the daemon, by reason.");
    // These two reasons concern connections that had been accepted; those turned away on arrival
    // are counted in korvan_connections_refused_total.
    dropped.sample({{"reason", "bad_header"}}, counters.dropped_bad_header);
    dropped.sample({{"reason", "full_queue"}}, counters.dropped_full_queue);
    dropped.appendTo(out);
}

}  // namespace

// Builds the whole text in memory from one report, so all figures come from the same snapshot. The
// up flag goes to the four middle sections, which hold gauges that lose their meaning at a stop.
// The first section must show its gauges even then, and the last has none.
std::string StatusMetrics::render(const StatusReport& report) {
    std::string out;
    appendDaemon(out, report.daemon);
    appendCapture(out, report.capture, report.daemon.up);
    appendLines(out, report.lines, report.daemon.up);
    appendPeers(out, report.peers, report.daemon.up);
    appendConnections(out, report.connections, report.daemon.up);
    appendCounters(out, report.counters);
    return out;
}
