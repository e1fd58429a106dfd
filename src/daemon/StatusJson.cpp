/*
 * Walks a StatusReport once and writes it as a single JSON document through one JsonWriter.
 * render() opens the outer object and hands the same writer to a helper per section, so the
 * members appear in the order of the calls. Every helper closes what it opened before it returns;
 * one missing end call would nest all later sections inside the wrong object. The report is only
 * read, and the member names are literals here apart from the registration classes and the names
 * taken from StatusNames, so renaming one changes what readers of the snapshot find.
 */
#include "daemon/StatusJson.h"

#include "daemon/JsonWriter.h"
#include "daemon/StatusNames.h"

namespace {

// The report also carries daemon.written, which the metrics print. It is left out here because it
// would make two otherwise equal snapshots differ.
void writeDaemon(JsonWriter& json, const StatusReport::Daemon& daemon) {
    json.beginObject("daemon");
    json.field("version", daemon.version);
    json.field("pid", daemon.pid);
    json.field("started", daemon.started);
    json.optionalField("local_address", daemon.local_address);
    json.optionalField("mtms", daemon.mtms);
    json.field("trace", daemon.trace);
    json.field("up", daemon.up);
    json.endObject();
}

void writeCapture(JsonWriter& json, const StatusReport::Capture& capture) {
    json.beginObject("capture");
    json.field("on", capture.on);
    json.field("file", capture.file);
    json.beginArray("lines");
    // Array elements have no name, hence the null pointer in its place.
    for (const std::string& line : capture.lines) json.field(nullptr, line);
    json.endArray();
    json.field("records", capture.records);
    json.field("bytes", capture.bytes);
    // The member is present in both cases, as null when there was no failure, so a reader need not
    // tell a missing member from an empty one.
    if (capture.failure.empty()) {
        json.nullField("failure");
    } else {
        json.field("failure", capture.failure);
    }
    json.endObject();
}

void writeLineCounters(JsonWriter& json, const LineCounters& counters) {
    json.beginObject("counters");
    json.field("frames_in", counters.frames_in);
    json.field("frames_out", counters.frames_out);
    json.field("bytes_in", counters.bytes_in);
    json.field("bytes_out", counters.bytes_out);
    json.field("time_outs", counters.time_outs);
    json.field("framing_errors", counters.framing_errors);
    json.field("requests_failed", counters.requests_failed);
    json.field("senders_slowed", counters.senders_slowed);
    // Stays in milliseconds here, as the name says, while the metrics divide the same figure by
    // 1000 and report seconds.
    json.field("slowed_ms", counters.slowed_ms);
    json.field("requests_refused", counters.requests_refused);
    json.endObject();
}

void writeLine(JsonWriter& json, const StatusReport::Line& line) {
    json.beginObject();
    json.field("name", line.name);
    // Widened to 64 bits and passed as a number; the metrics show the same vport as hexadecimal
    // text.
    json.field("vport", static_cast<uint64_t>(line.vport));
    json.field("state", line.state);
    json.optionalField("kind", line.kind);
    json.field("since", line.since);
    json.optionalField("reason", line.reason);
    // The device becomes null only when both its name and its MTMS are empty. If one is known, the
    // object is written and the other goes through optionalField().
    if (line.device_name.empty() && line.device_mtms.empty()) {
        json.nullField("device");
    } else {
        json.beginObject("device");
        json.optionalField("name", line.device_name);
        json.optionalField("mtms", line.device_mtms);
        json.endObject();
    }
    json.beginObject("queue");
    json.field("queued_bytes", line.queued_bytes);
    json.field("queued_requests", line.queued_requests);
    json.field("held_bytes", line.held_bytes);
    json.endObject();
    writeLineCounters(json, line.counters);
    json.endObject();
}

void writePeer(JsonWriter& json, const StatusReport::Peer& peer) {
    json.beginObject();
    json.field("address", peer.address);
    json.field("state", peer.state);
    // The flag is written beside the state text, so a reader can tell whether the link works
    // without knowing the state names.
    json.field("up", peer.up);
    json.field("since", peer.since);
    json.optionalField("mtms", peer.mtms);
    json.beginArray("devices");
    for (const StatusReport::PeerDevice& device : peer.devices) {
        json.beginObject();
        json.field("vport", static_cast<uint64_t>(device.vport));
        json.field("kind", device.kind);
        json.endObject();
    }
    json.endArray();
    json.optionalField("vport_collision_with", peer.vport_collision_with);
    json.field("links_refused", peer.links_refused);
    json.field("failed_connects", peer.failed_connects);
    // Reason and time go together in one object, so the time of a failure is not shown when there
    // is no failure to explain it.
    if (peer.last_failure.empty()) {
        json.nullField("last_failure");
    } else {
        json.beginObject("last_failure");
        json.field("what", peer.last_failure);
        json.field("at", peer.last_failure_time);
        json.endObject();
    }
    json.endObject();
}

void writeConnections(JsonWriter& json, const StatusReport::Connections& connections) {
    json.beginObject("connections");
    json.field("console", connections.console);
    json.field("cim", connections.cim);
    json.field("peer", connections.peer);
    // Totals by kind, using the same three keys as the connection counts above. The list further
    // down gives the figures for single connections.
    json.beginObject("queued_bytes");
    json.field("console", connections.console_queued_bytes);
    json.field("cim", connections.cim_queued_bytes);
    json.field("peer", connections.peer_queued_bytes);
    json.endObject();
    json.beginObject("registrations");
    for (const StatusReport::Registration& registration : connections.registrations) {
        // The class name itself is the key, so two entries of the same class in the report would
        // produce the same key twice in this object.
        json.field(registration.class_name.c_str(), registration.count);
    }
    json.endObject();
    json.beginArray("list");
    for (const StatusReport::Connection& connection : connections.list) {
        json.beginObject();
        json.field("client", connection.client);
        json.field("kind", connection.kind);
        json.field("queued_bytes", connection.queued_bytes);
        json.field("held_bytes", connection.held_bytes);
        // Written for every connection whatever its kind, as is requests_refused, whereas the
        // metrics give these two for peer links alone.
        json.field("waiting_requests", connection.waiting_requests);
        json.field("slowed", connection.slowed);
        json.field("times_slowed", connection.times_slowed);
        json.field("slowed_ms", connection.slowed_ms);
        json.field("requests_refused", connection.requests_refused);
        json.endObject();
    }
    json.endArray();
    json.endObject();
}

void writeCounters(JsonWriter& json, const DaemonCounters& counters) {
    json.beginObject("counters");
    json.beginObject("requests");
    // The enum value doubles as the index into counters.requests, so the kinds have to run from 0
    // without gaps, and StatusNames needs a distinct name for each or keys would repeat.
    for (int kind = 0; kind < DaemonCounters::REQUEST_KINDS; ++kind) {
        json.field(StatusNames::requestKind(static_cast<DaemonCounters::RequestKind>(kind)),
                   counters.requests[kind]);
    }
    json.endObject();
    json.beginObject("failures");
    // The array starts at FIRST_ERROR_CODE: entry 0 is that code, entry 3 is that code plus 3. The
    // single "other" figure follows as a separate member.
    for (unsigned int i = 0; i < DaemonCounters::ERROR_CODES; ++i) {
        json.field(StatusNames::errorCode(DaemonCounters::FIRST_ERROR_CODE + i),
                   counters.failures[i]);
    }
    json.field("other", counters.failures_other);
    json.endObject();
    json.beginObject("refused");
    json.field("allow_list", counters.refused_allow_list);
    json.field("poll_set_full", counters.refused_poll_set_full);
    json.endObject();
    // Counts requests turned away, while "refused" above and "dropped" below count connections.
    json.beginObject("refused_requests");
    json.field("full_queue", counters.refused_full_queue);
    json.endObject();
    json.beginObject("dropped");
    json.field("bad_header", counters.dropped_bad_header);
    json.field("full_queue", counters.dropped_full_queue);
    json.endObject();
    json.endObject();
}

}  // namespace

std::string StatusJson::render(const StatusReport& report) {
    JsonWriter json;
    json.beginObject();
    writeDaemon(json, report.daemon);
    writeCapture(json, report.capture);
    json.beginArray("lines");
    // An empty list still yields an empty array, so "lines" and "peers" are present in every
    // snapshot.
    for (const StatusReport::Line& line : report.lines) writeLine(json, line);
    json.endArray();
    json.beginArray("peers");
    for (const StatusReport::Peer& peer : report.peers) writePeer(json, peer);
    json.endArray();
    writeConnections(json, report.connections);
    writeCounters(json, report.counters);
    json.endObject();
    return json.text();
}
