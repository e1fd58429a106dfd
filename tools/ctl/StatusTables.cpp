#include "ctl/StatusTables.h"

#include <cstdio>
#include <vector>

#include "core/TerminalText.h"
#include "ctl/HexText.h"
#include "ctl/TextFold.h"
#include "ctl/TextTable.h"

namespace ctl {

namespace {

// Works on the integer value, so counts appear without a fraction or grouping.
std::string number(const JsonValue& value) {
    return std::to_string(value.asNumber());
}

// The snapshot holds vports as numbers; korvanctl shows them as everywhere else, 0x0000020A.
std::string hexVport(const JsonValue& value) {
    return HexText::number(static_cast<uint32_t>(value.asNumber()));
}

// Keeps a missing value visible in a table cell or in the daemon line.
std::string orDash(const std::string& text) {
    return text.empty() ? "-" : text;
}

// Both times are in seconds. A time later than now, as after a clock change, shows as 0s because
// duration raises negative spans to zero.
std::string ago(const JsonValue& time, int64_t now) {
    return StatusTables::duration(now - time.asNumber());
}

// "a 1, b 2": the members of an object whose value is not 0, or "none".
std::string nonZero(const JsonValue& counts) {
    std::string out;
    for (const auto& [name, value] : counts.fields()) {
        // With server 2, adapter 0 and client 1 the result is "server 2, client 1"; the order is
        // that of the object's fields.
        if (value.asNumber() == 0) continue;
        out += (out.empty() ? "" : ", ") + name + " " + number(value);
    }
    return out.empty() ? "none" : out;
}

// The snapshot's texts come from the daemon's files and its peers: one line each, whatever they
// hold.
std::string oneLine(const JsonValue& text) {
    return TerminalText::escape(text.asString(), TerminalText::ONE_LINE);
}

// A line of prose, escaped to one line (again: its outside parts already are), folded to
// `width` with its further lines indented.
std::string prose(const std::string& text, size_t width) {
    const std::string shown = TerminalText::escape(text, TerminalText::ONE_LINE);
    if (width == TextTable::UNLIMITED) return shown + "\n";
    return TextFold::lines(shown, width, TextTable::CONTINUATION_INDENT);
}

std::string daemonLine(const JsonValue& daemon, int64_t now) {
    const std::string address = oneLine(daemon["local_address"]);
    const std::string mtms = oneLine(daemon["mtms"]);
    return "korvan " + oneLine(daemon["version"]) + ", pid " + number(daemon["pid"]) + ", up " +
           ago(daemon["started"], now) + "; console " +
           (address.empty() ? std::string("without address (no TolmNetConfig names this machine)")
                            : address) +
           ", MTMS " + orDash(mtms) + "; trace " + (daemon["trace"].asBool() ? "on" : "off");
}

// A snapshot of a daemon without capture has no such object, and no line is printed.
std::string captureLine(const JsonValue& capture) {
    if (capture.type() != JsonValue::Kind::OBJECT) return "";
    std::string text = "capture ";
    if (capture["on"].asBool()) {
        std::string lines;
        for (const JsonValue& line : capture["lines"].elements()) {
            lines += (lines.empty() ? "" : " ") + oneLine(line);
        }
        text += "on, lines " + lines + ", in " + oneLine(capture["file"]);
    } else {
        text += "off";
    }
    const std::string failure = oneLine(capture["failure"]);
    if (!failure.empty()) text += ", stopped: " + failure;
    if (capture["records"].asNumber() > 0) {
        text += "; " + number(capture["records"]) + " records, " + number(capture["bytes"]) +
                " bytes written";
    }
    return text;
}

std::string lineState(const JsonValue& line) {
    const std::string kind = line["kind"].asString();
    const std::string state = line["state"].asString();
    // One order throughout: what is going on, then as which kind of device.
    const std::string reason = line["reason"].asString();
    if (state == "absent" && !reason.empty()) return state + ": " + reason;
    if (kind.empty()) return state;
    if (state == "waiting") return "waiting to probe as " + kind;
    return state + " as " + kind;
}

std::string device(const JsonValue& line) {
    const JsonValue& found = line["device"];
    // A device that is not an object means that none is recorded for the line.
    if (found.type() != JsonValue::Kind::OBJECT) return "-";
    const std::string name = found["name"].asString();
    const std::string mtms = found["mtms"].asString();
    // With both values the cell reads "name (mtms)"; with one it shows that one alone, and with
    // neither a dash.
    if (name.empty()) return orDash(mtms);
    return mtms.empty() ? name : name + " (" + mtms + ")";
}

std::string linesTable(const JsonValue& lines, int64_t now, size_t width) {
    if (lines.elements().empty()) return "no serial lines\n";
    TextTable table({"LINE", "VPORT", "STATE", "SINCE", "DEVICE", "FRAMES IN/OUT", "BYTES IN/OUT",
                     "TIME-OUTS", "FRAMING ERRORS", "FAILED"});
    for (const JsonValue& line : lines.elements()) {
        const JsonValue& counters = line["counters"];
        table.add({line["name"].asString(), hexVport(line["vport"]), lineState(line),
                   ago(line["since"], now), device(line),
                   number(counters["frames_in"]) + "/" + number(counters["frames_out"]),
                   number(counters["bytes_in"]) + "/" + number(counters["bytes_out"]),
                   number(counters["time_outs"]), number(counters["framing_errors"]),
                   number(counters["requests_failed"])});
    }
    return table.render(width);
}

std::string peerDevices(const JsonValue& devices) {
    int csps = 0;
    int bpas = 0;
    // Only the kind "bpa" counts as a bpa; any other value is added to the csps. Devices of kinds
    // csp, bpa and csp give "2 csp, 1 bpa".
    for (const JsonValue& device : devices.elements()) {
        (device["kind"].asString() == "bpa" ? bpas : csps) += 1;
    }
    if (csps == 0 && bpas == 0) return "none";
    return std::to_string(csps) + " csp, " + std::to_string(bpas) + " bpa";
}

std::string lastFailure(const JsonValue& failure, int64_t now) {
    // A peer without a recorded failure has no object here and gets a dash.
    if (failure.type() != JsonValue::Kind::OBJECT) return "-";
    return failure["what"].asString() + ", " + ago(failure["at"], now) + " ago";
}

std::string peerState(const JsonValue& peer) {
    const std::string rival = peer["vport_collision_with"].asString();
    if (rival.empty()) return peer["state"].asString();
    return "vport collision with " + rival;
}

std::string peersTable(const JsonValue& peers, int64_t now, size_t width) {
    if (peers.elements().empty()) return "no peer consoles\n";
    TextTable table(
        {"PEER", "STATE", "SINCE", "MTMS", "DEVICES", "FAILED CONNECTS", "LAST FAILURE"});
    for (const JsonValue& peer : peers.elements()) {
        table.add({peer["address"].asString(), peerState(peer), ago(peer["since"], now),
                   orDash(peer["mtms"].asString()), peerDevices(peer["devices"]),
                   number(peer["failed_connects"]), lastFailure(peer["last_failure"], now)});
    }
    return table.render(width);
}

std::string connectionsText(const JsonValue& connections, size_t width) {
    const JsonValue& queued = connections["queued_bytes"];
    return prose("connections: console " + number(connections["console"]) + ", CIM side " +
                     number(connections["cim"]) + ", peers " + number(connections["peer"]) +
                     "; bytes queued: console " + number(queued["console"]) + ", CIM side " +
                     number(queued["cim"]) + ", peers " + number(queued["peer"]),
                 width) +
           prose("registrations: " + nonZero(connections["registrations"]), width);
}

std::string countersText(const JsonValue& counters, size_t width) {
    return prose("requests: " + nonZero(counters["requests"]), width) +
           prose("failures: " + nonZero(counters["failures"]), width) +
           prose("refused connections: " + nonZero(counters["refused"]), width) +
           prose("dropped connections: " + nonZero(counters["dropped"]), width);
}

}  // namespace

// Shows at most two units and cuts off the rest without rounding: 3725 seconds give 3725 / 3600 =
// 1 hour and 125 / 60 = 2 minutes, so "1h 02m", and the last 5 seconds are dropped. The second
// unit is padded to two digits.
std::string StatusTables::duration(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char text[32];
    // Each limit belongs to the larger unit: 59 gives "59s", 60 gives "1m 00s" and 86400 gives "1d
    // 00h".
    if (seconds < 60) {
        // The casts match the argument to %lld, as int64_t is not long long on every platform.
        std::snprintf(text, sizeof(text), "%llds", static_cast<long long>(seconds));
    } else if (seconds < 3600) {
        std::snprintf(text, sizeof(text), "%lldm %02llds", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    } else if (seconds < 86400) {
        std::snprintf(text, sizeof(text), "%lldh %02lldm", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds % 3600 / 60));
    } else {
        std::snprintf(text, sizeof(text), "%lldd %02lldh", static_cast<long long>(seconds / 86400),
                      static_cast<long long>(seconds % 86400 / 3600));
    }
    return text;
}

std::string StatusTables::text(const JsonValue& snapshot, int64_t now, size_t width) {
    const std::string capture = captureLine(snapshot["capture"]);
    return prose(daemonLine(snapshot["daemon"], now), width) +
           (capture.empty() ? "" : prose(capture, width)) + "\n" +
           linesTable(snapshot["lines"], now, width) + "\n" +
           peersTable(snapshot["peers"], now, width) + "\n" +
           connectionsText(snapshot["connections"], width) +
           countersText(snapshot["counters"], width);
}

}  // namespace ctl
